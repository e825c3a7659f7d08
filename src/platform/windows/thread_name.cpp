#include "platform/thread_name.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace koru::platform {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; looked up so that the program
// still starts where it is missing.
SetThreadDescriptionFn set_description() {
    static const SetThreadDescriptionFn fn = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel == nullptr ? nullptr
                                 : reinterpret_cast<SetThreadDescriptionFn>(
                                       reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    }();
    return fn;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    if (const auto fn = set_description()) fn(GetCurrentThread(), windows::widen(name).c_str());
}

}  // namespace koru::platform
