// recent_events: the process-wide ring of the last 60 short lines ("area: text")
// that diagnostics and problem reports carry. Any thread may push; the lock is
// held only for one drop and one append, or for the reader's copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace koru {

inline constexpr std::size_t kRecentEventsCapacity = 60;

// Appends a line, dropping the oldest when 60 are held. Never fails; a line pushed
// while the ring's lock is poisoned is dropped silently.
void push_recent_event(std::string line);

// The same for a literal text, which is copied first.
void push_recent_event_text(std::string_view text);

// A copy of every line, oldest first; empty when the ring's lock is poisoned.
std::vector<std::string> recent_events_snapshot();

// For tests of the poisoned paths: marks the ring's lock as poisoned.
void poison_recent_events_for_test();

// For tests that read the ring: empties it (a poisoned ring stays poisoned).
void clear_recent_events_for_test();

}  // namespace koru
