// Runs a program for the benchmarks' bare runs (bench/bare_run.h) and reports what that
// program alone used. A child's peak resident memory as the kernel reports it starts
// from the memory of the process it was started from: the new process begins as a
// copy of its parent (or, spawned with vfork, in its parent's memory), and the peak of
// that image is kept across the exec. Started from the benchmark program, curl would
// show the benchmark's own 60 MiB. Started from this small program, it shows its own.
//
// Usage: run_measured PROGRAM [ARGS...], with file descriptor 3 open for the report.
// The program gets this one's folder, standard streams and environment, but not
// descriptor 3. Once it has ended, one line goes to descriptor 3:
//   <wait status> <start ns> <end ns> <user us> <system us> <peak KiB>
// with the monotonic clock just before the spawn and just after the reaped end, and
// the program's own CPU time and peak resident memory. Exits 0 when the line was
// written, 127 when the program could not be started, 126 on any other failure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace {
constexpr int kReportFd = 3;

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long microseconds(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) return 126;
    const long long start = monotonic_ns();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 126;
    }
    const long long end = monotonic_ns();
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%d %lld %lld %lld %lld %ld\n", status, start, end,
                                microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return 126;
    for (int done = 0; done < n;) {
        const ssize_t w = write(kReportFd, line + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 126;
        done += static_cast<int>(w);
    }
    return 0;
}
