// The CPU time that a program and the processes it started (its web and network
// processes) have used, thread by thread, read from /proc with nanosecond resolution
// (schedstat; the tick counts of /proc/<pid>/stat are 10 ms coarse). The real-program
// benchmark reads it just before a key release and just after the paste, so it can say
// how much of the machine koru itself took while a take was worked on, and which
// threads took it. Benchmark threads only; Linux only.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace koru::bench {

// The process `root` and every process below it, by walking the parent numbers of all
// processes once. Costs a read of every /proc/<pid>/stat: call it outside the figures.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (pid_t child : children[tree[i]]) tree.push_back(child);
    return tree;
}

inline std::string first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// One reading of every live thread of the given processes.
struct TreeCpu {
    struct Thread {
        std::string process;  // the process's name (comm)
        std::string thread;   // the thread's name
        long long ns = 0;     // CPU time used so far
    };
    std::map<pid_t, Thread> threads;  // by thread id

    static TreeCpu read(const std::vector<pid_t>& processes) {
        TreeCpu cpu;
        for (pid_t pid : processes) {
            const std::filesystem::path proc = "/proc/" + std::to_string(pid);
            const std::string process = first_line(proc / "comm");
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
                long long ns = 0;
                if (!(std::istringstream(first_line(task.path() / "schedstat")) >> ns)) continue;
                cpu.threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] =
                    Thread{process, first_line(task.path() / "comm"), ns};
            }
        }
        return cpu;
    }

    // The CPU time used since `earlier`, per "process/thread" name (threads of one name
    // added up; a thread that has ended since is not counted, one that is new counts
    // from zero).
    std::map<std::string, double> since(const TreeCpu& earlier) const {
        std::map<std::string, double> used;
        for (const auto& [tid, t] : threads) {
            const auto before = earlier.threads.find(tid);
            const long long from = before != earlier.threads.end() ? before->second.ns : 0;
            if (t.ns > from) used[t.process + "/" + t.thread] += static_cast<double>(t.ns - from) / 1e6;
        }
        return used;
    }
};

// CPU milliseconds per "process/thread" name over many readings, for the medians.
class ThreadCpuTable {
public:
    void add(const std::map<std::string, double>& used) {
        double total = 0;
        for (const auto& [name, ms] : used) {
            names_.insert(name);
            total += ms;
        }
        takes_.push_back(used);
        totals_.push_back(total);
    }
    const std::vector<double>& totals() const { return totals_; }

    // The median of each name over all readings (0 where a reading lacks it), largest
    // first, as far as `at_least` milliseconds.
    std::vector<std::pair<std::string, double>> medians(double at_least) const {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& name : names_) {
            std::vector<double> v;
            for (const auto& take : takes_) {
                const auto it = take.find(name);
                v.push_back(it != take.end() ? it->second : 0.0);
            }
            std::sort(v.begin(), v.end());
            const std::size_t n = v.size();
            const double m = n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
            if (m >= at_least) out.emplace_back(name, m);
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return out;
    }

private:
    std::set<std::string> names_;
    std::vector<std::map<std::string, double>> takes_;
    std::vector<double> totals_;
};

}  // namespace koru::bench
