// The lock that keeps one koru per data folder, on Windows: another holder refuses it,
// a holder that was ended leaves it free, the restart into an update lets go of it for
// the new program (and keeps it when that program does not start), and a folder in the
// lock file's place is an error.
#include "platform/instance_lock.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/program_image.h"
#include "platform/windows/held_instance_locks.h"
#include "support/env_vars.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using koru::testing::make_temp_dir;

constexpr const char* kHolderLock = "KORU_TEST_HELD_LOCK";
constexpr const wchar_t* kHolderLockWide = L"KORU_TEST_HELD_LOCK";

bool taken(const fs::path& path) {
    Result<InstanceLock> lock = take_instance_lock(path);
    EXPECT_TRUE(lock) << (lock ? "" : lock.error());
    return lock && *lock == InstanceLock::taken;
}

// Run by the test below in a copy of this program: takes the lock named in the
// environment, says so with a file beside it, and waits to be ended.
TEST(WindowsInstanceLock, DISABLED_HolderTakesTheLockAndWaits) {
    const wchar_t* path = _wgetenv(kHolderLockWide);
    ASSERT_NE(path, nullptr);
    ASSERT_TRUE(taken(fs::path(path)));
    koru::testing::write_file_bytes(fs::path(std::wstring(path) + L".held"), "held");
    Sleep(INFINITE);
}

class WindowsInstanceLockTest : public ::testing::Test {
protected:
    void TearDown() override {
        windows::let_go_of_instance_locks();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir = make_temp_dir("koru-instance-lock");
    fs::path path = dir / "koru.lock";
};

TEST_F(WindowsInstanceLockTest, AnotherHolderKeepsItAndOneThatWasEndedLeavesItFree) {
    koru::testing::ScopedEnvVar held(kHolderLock, path);
    wchar_t image[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, image, MAX_PATH), 0u);
    std::wstring line = L"\"" + std::wstring(image) +
                        L"\" --gtest_filter=WindowsInstanceLock.DISABLED_HolderTakesTheLockAndWaits "
                        L"--gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(image, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    const bool came = koru::testing::wait_until([&] { return fs::exists(dir / "koru.lock.held"); }, 60s);
    if (came) {
        Result<InstanceLock> lock = take_instance_lock(path);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_EQ(*lock, InstanceLock::held_elsewhere) << "two processes held the lock at once";
    }
    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_TRUE(came) << "the holder never took the lock";
    // The system lets go of an ended process's locks, not always at the same moment.
    EXPECT_TRUE(koru::testing::wait_until([&] { return taken(path); }, 20s)) << "the lock of an ended process stayed";
}

TEST_F(WindowsInstanceLockTest, ARestartLetsGoOfItForTheNewProgramAndKeepsItWhenThatDoesNotStart) {
    ASSERT_TRUE(taken(path));
    Result<InstanceLock> again = take_instance_lock(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, InstanceLock::held_elsewhere) << "a second holder in the same process";

    // A program that is not there: the restart fails, and this process keeps the lock.
    EXPECT_FALSE(replace_process(dir / "missing.exe", {"missing.exe"}));
    again = take_instance_lock(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, InstanceLock::held_elsewhere) << "the failed restart left the lock free";

    // Right before starting the new program it is free for that one.
    windows::let_go_of_instance_locks();
    EXPECT_TRUE(taken(path));
}

TEST_F(WindowsInstanceLockTest, AFolderInThePlaceOfTheFileIsAnError) {
    fs::create_directory(path);
    Result<InstanceLock> lock = take_instance_lock(path);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().find("(os error "), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace koru::platform
