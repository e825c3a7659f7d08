#include "platform/program_image.h"

#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <string>

#include "platform/windows/command_line.h"
#include "platform/windows/held_instance_locks.h"
#include "platform/windows/wide_text.h"

namespace koru::platform {
namespace {

using windows::last_error_text;
using windows::widen;

// The value of the environment variable `name`, or empty.
std::wstring env_value(const wchar_t* name) {
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
}

std::wstring folded(std::wstring text) {
    for (wchar_t& c : text) {
        if (c == L'/') c = L'\\';
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    return text;
}

// True when `path` is `folder` or lies inside it; Windows names ignore case.
bool under(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder.back() == L'\\' || path[folder.size()] == L'\\';
}

}  // namespace

Result<std::filesystem::path> running_program_image() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return Err("実行ファイルの場所が分かりません: " + last_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        if (buffer.size() >= 32768) return Err("実行ファイルの場所が分かりません: " + windows::win32_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(buffer), ec);
    if (ec) return std::filesystem::path(buffer);
    return resolved;
}

// Access lists make a reliable answer from the attributes alone impossible, so the
// folder is asked directly: a file created there (and gone again on closing) says the
// user may add entries, which is what an update in place needs.
bool folder_writable(const std::filesystem::path& folder) {
    std::wstring name = L".koru-write-check-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64());
    const auto probe = folder / name;
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The system's own programs and the installer-owned places: an administrator may
// write there, but updates belong to the installer.
bool in_system_location(const std::filesystem::path& path) {
    const std::wstring text = folded(path.lexically_normal().wstring());
    for (const wchar_t* variable : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"WINDIR"})
        if (under(text, folded(env_value(variable)))) return true;
    return false;
}

// Windows has no exec: the program is started as a new process with the same
// arguments, and this one ends at once when that worked. The new program takes the
// instance lock as it starts, so this one lets go of it first.
Status replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::wstring> wide_args;
    for (std::size_t i = 1; i < args.size(); ++i) wide_args.push_back(widen(args[i]));
    std::wstring line = windows::command_line(program.wstring(), wide_args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::fflush(nullptr);
    windows::let_go_of_instance_locks();
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        const std::string error = last_error_text();
        windows::take_instance_locks_again();
        return Err(error);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    ExitProcess(0);
}

// A new process inherits no children from this one.
void end_inherited_child_processes() {}

std::string release_platform_name() { return "windows-x86_64"; }

}  // namespace koru::platform
