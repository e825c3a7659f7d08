// The record of key events this process sent through XTest itself, so that its own
// key listener does not take them for the user's keys (our paste releases Alt and
// Control, which could otherwise end or start a take).
//
// The key simulator notes each event just before sending it; the key listener asks
// take_own_synthetic_key once for each raw key event it receives (from the master
// keyboard, or from one slave, never both for one key stroke). A noted event matches
// the first later event with the same keycode and direction and is then used up;
// unmatched notes are forgotten after kSyntheticKeyLifetime, so a lost synthetic
// event can never hide a real key for longer than that.
// Any thread; the record has its own lock, held only for a lookup.
#pragma once

#include <chrono>

namespace koru::platform {

inline constexpr std::chrono::milliseconds kSyntheticKeyLifetime{1000};

// Called by the key simulator right before it sends the event.
void note_synthetic_key(unsigned keycode, bool press);

// Called by the key listener for a raw key event: true when it is one of ours (the
// note is then used up), false for a key of the user.
bool take_own_synthetic_key(unsigned keycode, bool press);

// The same, with the time of the check given, for tests of the lifetime.
bool take_own_synthetic_key_at(unsigned keycode, bool press, std::chrono::steady_clock::time_point now);
void note_synthetic_key_at(unsigned keycode, bool press, std::chrono::steady_clock::time_point now);

}  // namespace koru::platform
