/*
 * Starts a program without waiting for it or keeping a handle to it, and opens web links through
 * rundll32 with url.dll's protocol handler. start_detached refuses arguments holding a NUL,
 * resolves the program to a path, builds the line with command_line and passes both to
 * CreateProcessW.
 */
#include "platform/detached_process.h"

#include <windows.h>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace koru::platform {
namespace {

using windows::last_error_text;
using windows::widen;

std::wstring system_folder() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    // Zero means failure and MAX_PATH or more is the size the folder would need; both give an
    // empty string instead of a cut path.
    return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

// A bare program name is looked up in the system folder, then in PATH; never in the
// current folder, where a planted "rundll32.exe" would otherwise be found first.
Result<std::wstring> resolve_program(const std::string& program) {
    if (program.empty()) return Err(windows::win32_error_text(ERROR_FILE_NOT_FOUND));
    std::wstring name = widen(program);
    // A name with a slash, backslash or colon is taken as a path and used as given, relative ones
    // included.
    if (name.find_first_of(L"/\\:") != std::wstring::npos) return name;
    std::wstring search = system_folder();
    const DWORD path_size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (path_size > 0) {
        std::wstring path(path_size, L'\0');
        const DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), path_size);
        // The first call answers the size with its terminating NUL and the second the length
        // without it, to which the string is cut.
        path.resize(n);
        search += L";" + path;
    }
    wchar_t found[MAX_PATH];
    const DWORD n = SearchPathW(search.c_str(), name.c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) return Err(last_error_text());
    return std::wstring(found, n);
}

}  // namespace

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) return Err(windows::win32_error_text(ERROR_INVALID_PARAMETER));
    }
    auto path = resolve_program(program);
    if (!path) return Err(path.error());
    std::vector<std::wstring> wide_args;
    for (const auto& a : args) wide_args.push_back(widen(a));
    std::wstring line = windows::command_line(*path, wide_args);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle is inherited: the program's standard streams are not ours.
    if (!CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup, &info))
        return Err(last_error_text());
    // Both handles are closed at once: the started process runs on and is never waited for.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
}

Status open_web_link(const std::string& url) {
    return start_detached("rundll32.exe", {"url.dll,FileProtocolHandler", url});
}

}  // namespace koru::platform
