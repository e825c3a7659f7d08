/*
 * Writes a start-up mark with the monotonic time in nanoseconds to standard error, only when the
 * variable is exactly "1". The variable is read once, at the first mark.
 */
#include "shell/startup_trace.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace koru::shell {

void startup_trace(std::string_view mark) {
    static const bool enabled = [] {
        const char* value = std::getenv("KORU_STARTUP_TRACE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    if (!enabled) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 3 s and 5 ns give 3000000005.
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::fprintf(stderr, "[startup-trace] %.*s %lld\n", static_cast<int>(mark.size()), mark.data(), ns);
    std::fflush(stderr);
}

}  // namespace koru::shell
