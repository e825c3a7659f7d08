// Where the running program lives and how to start a program in its place: the
// updater asks for the image to find the install it came from, and the restart after
// an update replaces the process with the program now installed there. Any thread;
// replace_process only from the main thread, as it ends every other thread with it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace koru::platform {

// The file the running process was started from, links resolved.
Result<std::filesystem::path> running_program_image();

// True when the current user may add, remove and rename entries of `folder`.
bool folder_writable(const std::filesystem::path& folder);

// True for a place the system's package manager owns (under /usr, for example), even
// when the current user could write there.
bool in_system_location(const std::filesystem::path& path);

// Replaces the process with `program`, given `args` as its whole argument list (its
// own name first). Returns only on failure, with the system's error text, and then the
// running program is as it was. The processes this one started (the web view's) are
// handed to the new image, which ends them.
Status replace_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// Called first thing at start-up, before the program starts processes of its own: when
// this image replaced one that had started processes, ends them and waits for them on
// a thread of its own, so that none stays behind as a zombie. Nothing otherwise.
void end_inherited_child_processes();

}  // namespace koru::platform

namespace koru::platform {

// The name release feeds give this system's packages, e.g. "linux-x86_64".
std::string release_platform_name();

}  // namespace koru::platform
