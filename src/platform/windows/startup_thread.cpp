#include "platform/startup_thread.h"

#include <windows.h>
#include <shellapi.h>
#include <process.h>

#include "platform/windows/wide_text.h"
#include "util/os_error.h"

namespace koru::platform {

namespace {

unsigned __stdcall thread_entry(void* arg) {
    auto* body = static_cast<std::function<void()>*>(arg);
    (*body)();
    return 0;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    // _beginthreadex rather than CreateThread, so the C runtime is set up for the thread;
    // the size is the stack's reservation, not only its first commit.
    const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_entry, &body,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return Err(os_error_text(errno));
    const auto thread = reinterpret_cast<HANDLE>(handle);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

std::vector<std::string> process_arguments() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (argv == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(windows::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace koru::platform
