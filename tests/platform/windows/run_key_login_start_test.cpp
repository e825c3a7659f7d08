/*
 * Checks the per-user Run value that starts the program at login: enable writes the quoted program
 * path followed by its arguments, disable removes it, and is_enabled is true only when the stored
 * command names this copy. The helpers read and delete the value directly through the registry, so
 * each test compares against what Windows actually holds. The fixture clears the value before and
 * after every test.
 */
#include "platform/windows/run_key_login_start.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/login_start.h"

namespace koru::platform::windows {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run value `name` as written, or nothing when it is absent.
std::optional<std::wstring> run_value(const std::wstring& name) {
    wchar_t data[2048];
    DWORD bytes = sizeof data;
    DWORD type = 0;
    // Any failure gives nullopt, not only absence, so a value of another type or one longer than
    // 2048 wide characters also reads as absent.
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, &type, data, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(data);
}

// Removing a value that is not there is ignored, so this can run both before and after every test.
void delete_run_value(const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, name.c_str());
        RegCloseKey(key);
    }
}

class RunKey : public ::testing::Test {
protected:
    void SetUp() override { delete_run_value(name); }
    void TearDown() override { delete_run_value(name); }
    // The process id in the name keeps test processes that run at the same time from sharing one
    // value.
    const std::wstring name = L"KORU test " + std::to_wstring(GetCurrentProcessId());
};

TEST_F(RunKey, EnableWritesTheQuotedCommandAndDisableRemovesIt) {
    RunKeyLoginStart start(name, L"C:\\Program Files\\KORU\\koru.exe", {"--autostart"});
    auto before = start.is_enabled();
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(*before);

    ASSERT_TRUE(start.enable());
    EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\KORU\\koru.exe\" --autostart");
    auto after = start.is_enabled();
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after);
    ASSERT_TRUE(start.enable());  // again: still one value, the same
    EXPECT_EQ(run_value(name), L"\"C:\\Program Files\\KORU\\koru.exe\" --autostart");

    ASSERT_TRUE(start.disable());
    EXPECT_FALSE(run_value(name));
    EXPECT_FALSE(*start.is_enabled());
    EXPECT_TRUE(start.disable()) << "removing what is not there succeeds";
}

// A value under our name that points at another install must not count as enabled. enable then
// replaces it with this copy's command.
TEST_F(RunKey, AValueNamingAnotherCopyIsNotOurs) {
    RunKeyLoginStart start(name, L"C:\\Users\\u\\AppData\\Local\\KORU\\koru.exe", {"--autostart"});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring old = L"\"D:\\old place\\koru.exe\" --autostart";
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(old.c_str()),
                   static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    EXPECT_FALSE(*start.is_enabled());
    ASSERT_TRUE(start.enable());
    EXPECT_EQ(run_value(name), L"\"C:\\Users\\u\\AppData\\Local\\KORU\\koru.exe\" --autostart");
}

// An empty path makes RunKeyLoginStart register the running executable, as GetModuleFileNameW
// reports it.
TEST_F(RunKey, TheRunningProgramIsRegisteredWhenNoPathIsGiven) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    RunKeyLoginStart start(name, {}, {"--autostart"});
    ASSERT_TRUE(start.enable());
    EXPECT_EQ(run_value(name), L"\"" + std::wstring(self, n) + L"\" --autostart");
}

TEST(SystemLoginStart, IsTheProductsRunValueWithTheAutostartArgument) {
    LoginStart& start = system_login_start();
    auto* run_key = dynamic_cast<RunKeyLoginStart*>(&start);
    ASSERT_NE(run_key, nullptr);
    auto command = run_key->command();
    ASSERT_TRUE(command) << command.error();
    // Only the ending is checked, a closing quote followed by the argument, because the path
    // depends on where the tests run.
    EXPECT_EQ(command->substr(command->size() - std::wstring(L"\" --autostart").size()), L"\" --autostart");
}

}  // namespace
}  // namespace koru::platform::windows
