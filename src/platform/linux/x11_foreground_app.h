// X11ForegroundApp: the foreground program of an X11 session: the window the window
// manager names in _NET_ACTIVE_WINDOW, its _NET_WM_PID, and the executable behind
// /proc/PID/exe (or, when that is a Python or Perl interpreter, the script it runs:
// see program_name_from_process). It keeps one XCB connection open (XCB reports an X error such as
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

// The program a process runs, from what /proc tells of it: its executable's path
// (the target of /proc/PID/exe), the kernel's name for it (/proc/PID/comm) and its
// command line (/proc/PID/cmdline, NUL-separated). That is the executable's name as
// program_name_from_path gives it, except where the executable is a Python or Perl
// interpreter (python, python3, python3.11, perl, perl5.36.0: the languages that
// desktop programs, terminator among them, are written in and started from as
// scripts), whose name says nothing about the program. For an interpreter it is:
//   - the script's name, by the same rule ("/usr/bin/terminator" -> "terminator",
//     "tool.py" -> "tool"): the first argument after the interpreter's options;
//   - for `python -m MODULE`, the module's name as written ("http.server");
//   - else (`python -c CODE`, `perl -e CODE`, a script from standard input, a command
//     line the program has rewritten) the kernel's name for the process, when that is
//     not the interpreter's own (a program can name itself; a script started through
//     its #! line is named after the script), by the same rule;
//   - else the interpreter's name.
// Shells, Ruby and Node.js are not looked into: a shell starts the programs that own
// windows as processes of their own, and desktop programs are not run from Ruby or
// Node.js scripts (Electron programs have executables of their own).
std::string program_name_from_process(std::string_view exe_path, std::string_view comm,
                                      std::string_view cmdline);

// The program name of process `pid` as above; empty when its executable cannot be
// read.
std::string program_name_of_process(unsigned pid);

}  // namespace koru::platform
