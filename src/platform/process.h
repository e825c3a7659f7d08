// Running an outside program to its end and collecting what it writes. Used by the
// engine runner for whisper-cli; blocks the calling worker thread for the run, and
// several runs may go on at once from different threads.
//
// The program is started from an argument vector (never through a shell), in its own
// process group, with standard input from the null device and standard output and
// standard error each on a pipe; both pipes are drained together so that neither can
// fill up and stall the program. The environment is inherited.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace koru::platform {

struct ProcessOptions {
    // Folder the program starts in.
    std::filesystem::path working_dir;
    // Run the program below the normal priority of the rest of the system.
    bool below_normal_priority = false;
    // How long the program may run; when it has not ended by then, the program and
    // everything it started in its process group is killed.
    std::chrono::milliseconds time_limit{600'000};
};

struct ProcessOutcome {
    enum class End { exited, killed_by_signal, timed_out };
    End end = End::exited;
    int exit_code = 0;  // valid when end == exited
    int signal = 0;     // valid when end == killed_by_signal
    std::string out;    // standard output, raw bytes
    std::string err;    // standard error, raw bytes
};

// Runs `program` with `args` (not including the program itself; the program's path is
// passed as its own first argument). Fails, with the system's error text, when the
// program cannot be started, its output cannot be read or it cannot be waited for.
// A program that runs past the time limit is not a failure here: the outcome says so.
Result<ProcessOutcome> run_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const ProcessOptions& options);

}  // namespace koru::platform
