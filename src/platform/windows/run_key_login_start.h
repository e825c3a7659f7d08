// RunKeyLoginStart: login start through a value under the user's Run key
// (HKEY_CURRENT_USER "Software\Microsoft\Windows\CurrentVersion\Run"), whose data is
// the command line Windows runs at login: the program's path in double quotes and its
// arguments quoted by the C runtime's rules. Used on the main thread through LoginStart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/login_start.h"
#include "util/result.h"

namespace koru::platform::windows {

class RunKeyLoginStart : public LoginStart {
public:
    // `value_name` names the Run value ("KORU"); Windows runs `program` with `args`.
    // An empty `program` stands for the running executable.
    RunKeyLoginStart(std::wstring value_name, std::filesystem::path program, std::vector<std::string> args);

    // True when the value holds exactly the command line enable() writes: a value
    // naming another copy of the program (moved or renamed) is written afresh.
    Result<bool> is_enabled() override;
    Status enable() override;
    Status disable() override;

    // The value's data as enable() writes it.
    Result<std::wstring> command() const;

private:
    std::wstring value_name_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

}  // namespace koru::platform::windows
