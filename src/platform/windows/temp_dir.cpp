#include "platform/temp_dir.h"

#include <windows.h>

namespace koru::platform {

namespace {

using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W (Windows 11 and later updates of 10) gives SYSTEM processes a private
// folder; older systems and Wine lack it, so it is looked up rather than linked.
GetTempPath2WFn temp_path2() {
    static const GetTempPath2WFn fn = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel == nullptr ? nullptr
                                 : reinterpret_cast<GetTempPath2WFn>(
                                       reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")));
    }();
    return fn;
}

}  // namespace

std::filesystem::path system_temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = 0;
    if (const auto fn = temp_path2()) n = fn(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH + 1) n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    std::wstring path(buffer, n);
    // Drop the trailing separator the call always adds, keeping a drive root whole.
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return std::filesystem::path(path);
}

}  // namespace koru::platform
