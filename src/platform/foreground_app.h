// ForegroundApp: which program owns the window that has the keyboard focus. The key
// listener notes it when a take ends (stored with the history row), and inject_text
// asks it to choose the paste keystroke. Called from the hook thread and from workers.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace koru {

class ForegroundApp {
public:
    virtual ~ForegroundApp() = default;

    // The file name of the program's executable, without folder and without its last
    // extension ("xterm", "WindowsTerminal"); empty when it cannot be determined.
    // Never fails.
    virtual std::string name() = 0;
};

namespace platform {

// The foreground program of this desktop session, one per process.
ForegroundApp& system_foreground_app();

// The lower-case names of this desktop's terminal programs, which paste on Shift+Insert
// rather than Ctrl+V (one of the lists in inject/inject.h). Any thread.
std::span<const std::string_view> terminal_program_names();

}  // namespace platform
}  // namespace koru
