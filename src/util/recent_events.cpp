#include "util/recent_events.h"

#include <array>

#include "util/guarded.h"

namespace koru {
namespace {

// Fixed storage for 60 lines; a full ring overwrites its oldest slot, so a push never
// allocates beyond the line its producer made.
struct Ring {
    std::array<std::string, kRecentEventsCapacity> slots;
    std::size_t head = 0;   // index of the oldest line
    std::size_t count = 0;
};

Guarded<Ring>& ring() {
    static Guarded<Ring> instance;  // created once, on first use, thread-safe
    return instance;
}

}  // namespace

void push_recent_event(std::string line) {
    auto guard = ring().lock();
    if (guard.poisoned()) return;
    Ring& r = *guard;
    if (r.count >= kRecentEventsCapacity) {
        r.slots[r.head] = std::move(line);
        r.head = (r.head + 1) % kRecentEventsCapacity;
    } else {
        r.slots[(r.head + r.count) % kRecentEventsCapacity] = std::move(line);
        ++r.count;
    }
}

void push_recent_event_text(std::string_view text) { push_recent_event(std::string(text)); }

std::vector<std::string> recent_events_snapshot() {
    auto guard = ring().lock();
    if (guard.poisoned()) return {};
    const Ring& r = *guard;
    std::vector<std::string> out;
    out.reserve(r.count);
    for (std::size_t i = 0; i < r.count; ++i) out.push_back(r.slots[(r.head + i) % kRecentEventsCapacity]);
    return out;
}

void poison_recent_events_for_test() { ring().poison(); }

void clear_recent_events_for_test() {
    auto guard = ring().lock();
    if (guard.poisoned()) return;
    *guard = Ring{};
}

}  // namespace koru
