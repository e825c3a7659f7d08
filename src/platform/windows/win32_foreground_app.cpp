#include "platform/windows/win32_foreground_app.h"

#include <windows.h>

#include "inject/inject.h"
#include "platform/windows/wide_text.h"

namespace koru::platform {

std::string program_name_from_image_path(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring_view file = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    if (file.empty() || file == L"." || file == L"..") return {};
    const std::size_t dot = file.rfind(L'.');
    // A name that only starts with a dot (".exe") is all name and no extension.
    const std::wstring_view stem = dot == std::wstring_view::npos || dot == 0 ? file : file.substr(0, dot);
    return windows::narrow(stem);
}

std::string program_name_of_process(unsigned long pid) {
    if (pid == 0) return {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &length);
    CloseHandle(process);
    // A path that does not fit fails the call; a length of 0 names nothing.
    if (!ok || length == 0) return {};
    return program_name_from_image_path(std::wstring_view(path, length));
}

std::string Win32ForegroundApp::name() {
    HWND window = GetForegroundWindow();
    if (window == nullptr) return {};
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return program_name_of_process(pid);
}

ForegroundApp& system_foreground_app() {
    static Win32ForegroundApp app;
    return app;
}

std::span<const std::string_view> terminal_program_names() { return TERMINAL_PROCESSES_WINDOWS; }

}  // namespace koru::platform
