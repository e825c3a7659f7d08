// XdgAutostart: login start through an XDG autostart entry, the desktop file that the
// session starts at login: "$XDG_CONFIG_HOME/autostart/<name>.desktop", or
// "~/.config/autostart/" when XDG_CONFIG_HOME is unset, empty or not absolute. The folder
// is worked out on every call, so a changed environment is followed.
// Used on the main thread through LoginStart.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_start.h"
#include "util/result.h"

namespace koru::platform {

class XdgAutostart : public LoginStart {
public:
    // `file_name` is the entry's file name ("com.koru.app.desktop"); the session runs
    // `program` with `args`. An empty `program` stands for the running executable.
    XdgAutostart(std::string file_name, std::filesystem::path program, std::vector<std::string> args);

    // True when the entry exists and the desktop has not been told to skip it
    // ("Hidden=true" or "X-GNOME-Autostart-enabled=false").
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;

    Result<std::filesystem::path> entry_path() const;
    // The whole entry as enable() writes it.
    Result<std::string> entry_text() const;

private:
    std::string file_name_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

// The autostart folder of the current environment.
Result<std::filesystem::path> autostart_dir();

// One argument of an Exec line by the Desktop Entry rules: quoted in double quotes (with
// '"', '`', '$' and '\' escaped by a backslash) when it is empty or holds a reserved
// character, "%" doubled, then escaped as a string value ('\' doubled; line feed, tab and
// carriage return as \n, \t, \r).
std::string desktop_exec_argument(std::string_view argument);

// The Exec value: the program and then each argument, separated by single spaces.
std::string desktop_exec_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace koru::platform
