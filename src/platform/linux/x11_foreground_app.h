// X11ForegroundApp: the foreground program of an X11 session: the window the window
// manager names in _NET_ACTIVE_WINDOW, its _NET_WM_PID, and the executable behind
// /proc/PID/exe. Each call uses a short-lived XCB connection of its own (XCB reports
// an X error such as "window already gone" to the caller instead of ending the
// process). Any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/foreground_app.h"

namespace koru::platform {

class X11ForegroundApp final : public ForegroundApp {
public:
    std::string name() override;
};

// The program name for an executable path: its last component without its last
// extension ("/usr/bin/xterm" -> "xterm", "a.b.exe" -> "a.b"), invalid UTF-8 replaced.
// The " (deleted)" that Linux appends for a replaced executable is dropped.
std::string program_name_from_path(std::string_view path);

// The executable name of process `pid` as above; empty when it cannot be read.
std::string program_name_of_process(unsigned pid);

}  // namespace koru::platform
