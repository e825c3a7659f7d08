/*
 * Keeps one process-wide queue of notes of the key events this process sends, guarded by its own
 * mutex and kept in arrival order. Noting appends a note and then trims the queue. Taking trims
 * first, then removes the oldest note with the same keycode and direction. The `_at` forms take
 * the time explicitly; the plain forms pass the steady clock's current time.
 */
#include "platform/linux/synthetic_keys.h"

#include <deque>
#include <mutex>

namespace koru::platform {
namespace {

struct Note {
    unsigned keycode;
    bool press;
    std::chrono::steady_clock::time_point sent;
};

// A paste sends about ten events; anything beyond this many pending notes is stale.
constexpr std::size_t kMaxNotes = 256;

// The function-local statics are built on first use, and C++ makes that first use thread-safe.
std::mutex& notes_lock() {
    static std::mutex m;
    return m;
}

std::deque<Note>& notes() {
    static std::deque<Note> d;
    return d;
}

void drop_expired(std::deque<Note>& d, std::chrono::steady_clock::time_point now) {
    // Pops from the front only, so it relies on notes being appended in time order and stops at
    // the first note that is still young. The size rule pops the oldest note when there are 257,
    // leaving 256.
    while (!d.empty() && (now - d.front().sent > kSyntheticKeyLifetime || d.size() > kMaxNotes)) {
        d.pop_front();
    }
}

}  // namespace

void note_synthetic_key_at(unsigned keycode, bool press, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(notes_lock());
    auto& d = notes();
    d.push_back({keycode, press, now});
    // Trimming after the push means a full queue loses its oldest note, never the new one.
    drop_expired(d, now);
}

bool take_own_synthetic_key_at(unsigned keycode, bool press, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(notes_lock());
    auto& d = notes();
    // Trimming first keeps an expired note from matching.
    drop_expired(d, now);
    for (auto it = d.begin(); it != d.end(); ++it) {
        // The first match is the oldest such note, and it is erased, so each note answers one
        // event at most.
        if (it->keycode == keycode && it->press == press) {
            d.erase(it);
            return true;
        }
    }
    return false;
}

void note_synthetic_key(unsigned keycode, bool press) {
    note_synthetic_key_at(keycode, press, std::chrono::steady_clock::now());
}

bool take_own_synthetic_key(unsigned keycode, bool press) {
    return take_own_synthetic_key_at(keycode, press, std::chrono::steady_clock::now());
}

}  // namespace koru::platform
