// The instance locks this process holds (instance_lock.cpp), for the restart into an
// update: Windows has no exec, so the new program starts beside this one while it still
// holds the lock. replace_process lets go of it right before starting that program, and
// takes it again when the start failed and this process goes on. Main thread.
#pragma once

namespace koru::platform::windows {

// Closes the locked files: the lock is free for the program that starts next.
void let_go_of_instance_locks();

// Takes each lock let go of again; one that another process took meanwhile stays theirs.
void take_instance_locks_again();

}  // namespace koru::platform::windows
