/*
 * Keeps a queue, oldest first, of key events this program is about to send, each stamped with its
 * time; noting appends and then prunes, and claiming prunes and then removes the first note with
 * the same keycode and direction.
 */
#include "platform/linux/own_synthetic_keys.h"

#include <chrono>
#include <deque>
#include <mutex>

namespace koru::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kNoteLifetime = std::chrono::seconds(1);
constexpr std::size_t kMaxNotes = 256;

struct Note {
    unsigned keycode;
    bool press;
    Clock::time_point at;
};

std::mutex notes_mutex;
std::deque<Note> notes;  // oldest first

void forget_old(Clock::time_point now) {
    // Pops from the front while the oldest note is over a second old or more than 256 are kept, so
    // a 257th note drops the oldest even when that one is fresh.
    while (!notes.empty() && (now - notes.front().at > kNoteLifetime || notes.size() > kMaxNotes))
        notes.pop_front();
}

}  // namespace

void note_own_synthetic_key(unsigned keycode, bool press) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(notes_mutex);
    notes.push_back({keycode, press, now});
    forget_old(now);
}

bool claim_own_synthetic_key(unsigned keycode, bool press) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(notes_mutex);
    forget_old(now);
    // The oldest match goes first: two noted presses of one key are claimed one per returning
    // event.
    for (auto it = notes.begin(); it != notes.end(); ++it) {
        if (it->keycode == keycode && it->press == press) {
            notes.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace koru::platform::x11
