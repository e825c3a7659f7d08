// X11ForegroundApp: the foreground program of an X11 session: the window the window
// manager names in _NET_ACTIVE_WINDOW, its _NET_WM_PID, and the executable behind
// /proc/PID/exe. It keeps one XCB connection open (XCB reports an X error such as
// "window already gone" to the caller instead of ending the process), made on first use
// and again after it broke: the key release asks on the way to the engine, and a new
// connection costs more than the two questions. Any thread; one call at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/foreground_app.h"

namespace koru::platform {

class X11ForegroundApp final : public ForegroundApp {
public:
    X11ForegroundApp();
    ~X11ForegroundApp() override;
    X11ForegroundApp(const X11ForegroundApp&) = delete;
    X11ForegroundApp& operator=(const X11ForegroundApp&) = delete;

    std::string name() override;

private:
    struct Session;
    std::mutex mutex_;
    std::unique_ptr<Session> session_;
};

// The program name for an executable path: its last component without its last
// extension ("/usr/bin/xterm" -> "xterm", "a.b.exe" -> "a.b"), invalid UTF-8 replaced.
// The " (deleted)" that Linux appends for a replaced executable is dropped.
std::string program_name_from_path(std::string_view path);

// The executable name of process `pid` as above; empty when it cannot be read.
std::string program_name_of_process(unsigned pid);

}  // namespace koru::platform
