// Marks along a dictation take's road from the key release to the paste keystroke,
// for the real-program benchmark: with KORU_ROAD_TRACE naming a file in the
// environment, road_mark notes the monotonic clock (std::chrono::steady_clock, the
// same clock in every process) and the CPU time the whole process has used so far
// (std::clock: all its threads, not the programs it started; -1 when the C library has
// none) under a fixed name, and road_trace_flush appends the take's marks to that file
// as lines "<name> <ns> <cpu microseconds>" followed by a line "end".
// Without the variable both do nothing but test one flag.
// Called from the key listener's thread and the dictation worker; marks are short
// lock sections that never block on anything else.
#pragma once

namespace koru {

// True when KORU_ROAD_TRACE names a file (read once).
bool road_trace_on();

// Notes the moment under `name`, a text that lives for the whole run (a literal).
void road_mark(const char* name);

// Appends the marks noted so far to the trace file and forgets them.
void road_trace_flush();

}  // namespace koru
