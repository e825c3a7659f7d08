/*
 * Checks the startup helpers: a body run and awaited on a thread with a chosen stack size, the
 * process arguments, and a thread name read back from the system.
 */
#include "platform/startup_thread.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/thread_name.h"

namespace koru::platform {
namespace {

// Uses about `bytes` of the stack, so a stack smaller than that would fault.
__attribute__((noinline)) unsigned deep(std::size_t bytes) {
    volatile char block[4096];
    std::memset(const_cast<char*>(block), 1, sizeof block);
    // Each frame holds 4096 bytes. For 8 MiB that makes 2048 frames, each adding 1, so the result
    // is 2048.
    return bytes <= sizeof block ? block[0] : block[1] + deep(bytes - sizeof block);
}

TEST(WindowsStartupThread, RunsTheBodyOnABigStackAndWaitsForIt) {
    std::atomic<unsigned> result{0};
    DWORD body_thread = 0;
    // The body recurses through 8 MiB, which needs the 16 MiB stack. body_thread is read only
    // after the call has returned.
    ASSERT_TRUE(run_on_thread_with_stack(16 * 1024 * 1024, [&] {
        body_thread = GetCurrentThreadId();
        result = deep(8 * 1024 * 1024);
    }));
    EXPECT_GT(result.load(), 0u);
    EXPECT_NE(body_thread, GetCurrentThreadId());
}

TEST(WindowsStartupThread, ArgumentsStartWithTheProgram) {
    const auto args = process_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("koru_platform_windows_tests"), std::string::npos) << args[0];
}

TEST(WindowsThreadName, IsWhatTheSystemShows) {
    using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // The function is looked up at run time, since older systems lack GetThreadDescription.
    const auto get = reinterpret_cast<GetFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    set_current_thread_name("koru-hotkey-日本");  // never fails, with or without the call
    if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    PWSTR name = nullptr;
    ASSERT_TRUE(SUCCEEDED(get(GetCurrentThread(), &name)));
    EXPECT_EQ(std::wstring(name), L"koru-hotkey-日本");
    // The system allocates the returned string, and LocalFree releases it.
    LocalFree(name);
}

}  // namespace
}  // namespace koru::platform
