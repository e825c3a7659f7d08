// Environment variables that koru sets for itself and its web processes (which inherit
// the environment), and that the programs it opens for the user, such as the browser
// that xdg-open starts, must not inherit from it.
// set_own_environment_default: first thing in the process, before any other thread
// starts. environment_for_opened_programs: any thread afterwards.
#pragma once

#include <string>
#include <vector>

namespace koru::platform {

// Sets `name` to `value` unless the user's environment already has it; a value koru set
// is left out of environment_for_opened_programs.
void set_own_environment_default(const char* name, const char* value);

// The process's environment ("NAME=value" entries) without the variables koru set
// itself.
std::vector<std::string> environment_for_opened_programs();

}  // namespace koru::platform
