// A process id that names no running process: the id of a child that was forked and
// has already been waited for, as a writer killed half-way leaves its id in the names
// of its temporary files. Used by the tests of what is cleared after such a writer (the
// settings file, the data directory, the platform's file replacements); POSIX only, the
// Windows tests end a suspended child instead. Test thread only.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace koru::testing {

inline std::string ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child);
}

}  // namespace koru::testing
#endif
