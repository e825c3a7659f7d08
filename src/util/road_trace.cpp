#include "util/road_trace.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

namespace koru {
namespace {

const char* trace_path() {
    static const char* path = [] {
        const char* value = std::getenv("KORU_ROAD_TRACE");
        return value != nullptr && *value != '\0' ? value : nullptr;
    }();
    return path;
}

struct Mark {
    const char* name;
    long long ns;
    long long cpu_us;
};

// Room for the marks of a few takes; marks beyond it are dropped.
constexpr std::size_t kMaxMarks = 256;

struct Marks {
    std::mutex mutex;
    std::array<Mark, kMaxMarks> list{};
    std::size_t count = 0;
};

Marks& marks() {
    static Marks m;
    return m;
}

}  // namespace

bool road_trace_on() { return trace_path() != nullptr; }

void road_mark(const char* name) {
    if (!road_trace_on()) return;
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const std::clock_t cpu = std::clock();
    const long long cpu_us =
        cpu == static_cast<std::clock_t>(-1) ? -1 : static_cast<long long>(cpu) * 1000000LL / CLOCKS_PER_SEC;
    Marks& m = marks();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.count < kMaxMarks) m.list[m.count++] = Mark{name, ns, cpu_us};
}

void road_trace_flush() {
    if (!road_trace_on()) return;
    std::string text;
    {
        Marks& m = marks();
        std::lock_guard<std::mutex> lock(m.mutex);
        for (std::size_t i = 0; i < m.count; ++i) {
            text += m.list[i].name;
            text += ' ';
            text += std::to_string(m.list[i].ns);
            text += ' ';
            text += std::to_string(m.list[i].cpu_us);
            text += '\n';
        }
        m.count = 0;
    }
    text += "end\n";
    std::ofstream out(trace_path(), std::ios::app | std::ios::binary);
    out << text;
}

}  // namespace koru
