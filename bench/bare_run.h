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
// koru runs the engine (spawned from a short-lived thread that lowers its own).
// The program is started through the small launcher of bench/tools/run_measured.cpp,
// which times it from just before its spawn to its reaped end, as koru's own marks do,
// and reports its CPU time and peak memory: the kernel counts a child's peak from the
// image it was started from, so a child of this benchmark program itself would show
// this program's peak.
inline BareRun bare_run(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd, const std::filesystem::path& out = "/dev/null",
                        int niceness = 0) {
    std::string launcher = KORU_BENCH_RUN_MEASURED;
    std::vector<std::string> copies{program.string()};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv{launcher.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    BareRun run;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);

    pid_t pid = -1;
    int rc = 0;
    auto spawn = [&] { rc = posix_spawn(&pid, launcher.c_str(), &actions, nullptr, argv.data(), environ); };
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
    close(report[1]);
    if (rc != 0) {
        close(report[0]);
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
    int program_status = 0;
    long long start_ns = 0, end_ns = 0, user_us = 0, system_us = 0;
    long peak_kib = 0;
    if (!(std::istringstream(line) >> program_status >> start_ns >> end_ns >> user_us >> system_us >> peak_kib))
        return run;
    run.ok = WIFEXITED(program_status) && WEXITSTATUS(program_status) == 0;
    run.seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    run.cpu_seconds = static_cast<double>(user_us + system_us) / 1e6;
    run.peak_rss_kib = peak_kib;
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
