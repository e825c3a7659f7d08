// The foreground program's name: from image paths, and of a window this test opens.
#include "platform/windows/win32_foreground_app.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "inject/inject.h"
#include "platform/windows/desktop_lock.h"
#include "platform/windows/test_window.h"

namespace koru::platform {
namespace {

// The name is the part after the last slash or backslash, minus its last extension, with case
// kept. A name that is only .exe stays whole, and a trailing separator gives an empty name. An
// unpaired surrogate still yields a name, with the three bytes shown in its place.
TEST(ProgramNameFromImagePath, IsTheFileNameWithoutItsLastExtension) {
    const struct {
        std::wstring path;
        std::string name;
    } cases[] = {
        {L"C:\\Program Files\\WindowsApps\\Microsoft.WindowsTerminal\\WindowsTerminal.exe", "WindowsTerminal"},
        {L"C:\\Windows\\System32\\WINDOWSTERMINAL.EXE", "WINDOWSTERMINAL"},
        {L"C:\\tools\\a.b.exe", "a.b"},
        {L"C:/mixed\\slashes/Code.exe", "Code"},
        {L"notepad", "notepad"},
        {L"C:\\Users\\太郎\\メモ帳.exe", "メモ帳"},
        {L"C:\\x\\.exe", ".exe"},
        {L"C:\\folder\\", ""},
        {L"", ""},
        {std::wstring(L"C:\\bad") + wchar_t(0xD800) + L".exe", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_name_from_image_path(c.path), c.name);
}

std::string own_program_name() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // n is the length of the path, so the view leaves out the unused rest of the buffer.
    return program_name_from_image_path(std::wstring_view(path, n));
}

TEST(ProgramNameOfProcess, NamesThisProcessAndNothingForNoProcess) {
    EXPECT_EQ(program_name_of_process(GetCurrentProcessId()), own_program_name());
    EXPECT_FALSE(own_program_name().empty());
    // Process id 0 gives an empty name rather than an error.
    EXPECT_EQ(program_name_of_process(0), "");
}

TEST(TerminalPrograms, AreTheWindowsTerminalsMatchedExactlyWithoutCase) {
    const struct {
        const char* name;
        bool terminal;
    } cases[] = {
        {"WindowsTerminal", true}, {"WINDOWSTERMINAL", true}, {"pwsh", true},  {"pwsh7", false},
        {"cmd", true},             {"Code", false},           {"xterm", false}, {"", false},
    };
    // Matching compares whole names and ignores case, so pwsh7 is not a terminal.
    for (const auto& c : cases) EXPECT_EQ(is_terminal_process(c.name), c.terminal) << c.name;
}

TEST(Win32ForegroundApp, NamesTheProgramOfTheForegroundWindow) {
    testing::DesktopLock lock;
    testing::TestWindow window;
    ASSERT_TRUE(window.wait_until_foreground());
    // The test window belongs to this process, so the foreground name equals this program's own
    // name.
    EXPECT_EQ(system_foreground_app().name(), own_program_name());
}

}  // namespace
}  // namespace koru::platform
