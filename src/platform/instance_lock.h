// The lock that keeps one koru per user and data folder, whether or not a session bus
// is there to hand a second launch over: an advisory lock on a file in the data folder,
// taken at start-up and held by the process for the rest of its life. The system lets go
// of it when the process ends, however it ends, so a koru that was killed never keeps
// the next one from starting. The restart into an update (replace_process) does not
// take it along: the program that starts in this one's place takes it anew.
// Called once, on the main thread, at start-up.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace koru::platform {

enum class InstanceLock {
    taken,           // this process holds it now, for the rest of its life
    held_elsewhere,  // another process holds it
};

// Takes the lock on the file `path`, creating the file (mode 0600, never through a
// link) when it is missing; its folder must exist. Never waits for another holder. The
// system's error text when the file cannot be opened or locked (a folder in its place,
// a file system without locks).
Result<InstanceLock> take_instance_lock(const std::filesystem::path& path);

}  // namespace koru::platform
