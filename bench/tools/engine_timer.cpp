// Stands in for whisper-cli in the real-program benchmark: runs the real engine (named
// in KORU_BENCH_REAL_ENGINE) with the same arguments, folder and standard streams, and
// appends the monotonic clock at its own start and after the engine's end, in
// nanoseconds, to the file named in KORU_BENCH_ENGINE_TIMES. The benchmark takes the
// span between the two as the engine's own run inside that very take.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {
long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int, char** argv) {
    const long long start = monotonic_ns();
    const char* engine = std::getenv("KORU_BENCH_REAL_ENGINE");
    const char* times = std::getenv("KORU_BENCH_ENGINE_TIMES");
    if (engine == nullptr || times == nullptr) return 125;
    argv[0] = const_cast<char*>(engine);
    pid_t pid = -1;
    if (posix_spawn(&pid, engine, nullptr, nullptr, argv, environ) != 0) return 126;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 126;
    }
    const long long end = monotonic_ns();
    if (FILE* f = std::fopen(times, "a")) {
        std::fprintf(f, "%lld %lld\n", start, end);
        std::fclose(f);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
