// The program's start-up routine and its set-up step: builds the shared state, the
// application context and the desktop shell, and hands the main thread to the shell's
// event loop. The one composition root of the program; called by main() alone.
#pragma once

#include <string>
#include <vector>

#include "state/app_state.h"
#include "util/result.h"

namespace koru {

// Runs the program; answers the process's exit code (0 after "quit", 101 after a
// fatal start-up error, 0 for a second launch that handed over).
int run();

// Set-up pieces that need no window (each writes its own log lines).

// Deletes the legacy "account.json" from the data directory when it is there.
void remove_legacy_account_file();

// True when one argument (after the program name) is exactly "--autostart".
bool started_at_login(const std::vector<std::string>& args);

// Body of "koru-whisper-check": one look for the engine and the model, one log line.
void engine_check_thread(std::string model);

}  // namespace koru
