// Start-up helpers that need the operating system: running one body on a thread with
// a stack of a given size and waiting for it, and reading the process's own argument
// list. Called by the start-up routine on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace koru::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and joins it. Fails with
// the system's error text when the thread cannot be created (the body then never runs).
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

// The arguments the process was started with, the program name first.
std::vector<std::string> process_arguments();

}  // namespace koru::platform
