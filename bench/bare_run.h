// Running an outside program as a shell would, with nothing of koru around it: the
// reference that the benchmarks hold koru's own figures against (the bare engine, curl).
// Also the small statistics the paired benchmarks report. Benchmark threads only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace koru::bench {

struct BareRun {
    bool ok = false;        // started and exited with status 0
    double seconds = 0;     // from just before the spawn to the reaped end
    double cpu_seconds = 0; // the program's own user and system time
    long peak_rss_kib = 0;  // the program's own peak resident memory
};

// Runs `program` with `args` in `cwd`, standard output into `out` (created or
// truncated), standard error to the null device, and waits for its end. With a
// `niceness` above 0 the program runs that many steps below the caller's priority, as
// koru runs the engine (spawned from a short-lived thread that lowers its own; the
// clock starts in that thread, just before the spawn, as koru's own mark does).
inline BareRun bare_run(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd, const std::filesystem::path& out = "/dev/null",
                        int niceness = 0) {
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    BareRun run;
    std::chrono::steady_clock::time_point start;
    pid_t pid = -1;
    int rc = 0;
    auto spawn = [&] {
        start = std::chrono::steady_clock::now();
        rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
    };
    if (niceness > 0) {
        const int lowered = std::min(getpriority(PRIO_PROCESS, 0) + niceness, 19);
        std::thread([&] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), lowered);
            spawn();
        }).join();
    } else {
        spawn();
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peak_rss_kib = usage.ru_maxrss;
    auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    return run;
}

// The engine's own span in the latest take, as bench/tools/engine_timer.cpp appended it
// to `times` (monotonic nanoseconds, the clock of std::chrono::steady_clock here).
inline std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
last_engine_span(const std::filesystem::path& times) {
    std::ifstream in(times);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    long long start = 0, end = 0;
    if (!(std::istringstream(last) >> start >> end)) return std::nullopt;
    return std::make_pair(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start)),
                          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace koru::bench
