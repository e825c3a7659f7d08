// Start-up marks for the start-up benchmark: when KORU_STARTUP_TRACE=1 is in the
// environment, each mark writes one line "[startup-trace] <mark> <ns>" to standard
// error, <ns> being CLOCK_MONOTONIC in nanoseconds (the same clock in every process, so
// the benchmark can subtract the moment it started the program). Without the variable
// a mark does nothing. Called from the main thread by the start-up routine and the shell.
#pragma once

#include <string_view>

namespace koru::shell {

void startup_trace(std::string_view mark);

}  // namespace koru::shell
