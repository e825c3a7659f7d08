// Typing into a real EDIT control of a window this test opens, through the product's
// text injection with the Windows services: the clipboard, SendInput's Ctrl+V or
// Shift+Insert, Enter, and putting the earlier clipboard text back.
#include "platform/windows/send_input_key_simulator.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "inject/inject.h"
#include "platform/windows/desktop_lock.h"
#include "platform/windows/test_window.h"
#include "platform/windows/utf16.h"

namespace koru::platform {
namespace {

using testing::TestWindow;

// Stands in for the foreground program, so the test chooses by name alone which paste keystroke
// inject_text_with uses.
class NamedForeground final : public ForegroundApp {
public:
    explicit NamedForeground(std::string name) : name_(std::move(name)) {}
    std::string name() override { return name_; }

private:
    std::string name_;
};

class SendInputPasteTest : public ::testing::Test {
protected:
    // Keys go to whichever window has focus, so every test first waits until the test window is in
    // front.
    void SetUp() override { ASSERT_TRUE(window_.wait_until_foreground()); }

    testing::DesktopLock lock_;
    TestWindow window_;
};

TEST_F(SendInputPasteTest, PastesWithEitherKeystrokeAndRestoresTheClipboard) {
    const struct {
        const char* program;  // the foreground program's name the paste is chosen by
        const char* text;
    } cases[] = {
        {"notepad", "日本語で話した内容です😀"},
        {"WindowsTerminal", "端末には Shift+Insert で👍🏽"},  // EDIT pastes on Shift+Insert too
    };
    // Each case starts from an empty EDIT and a known clipboard text, so both the pasted text and
    // the restored clipboard can be compared exactly.
    for (const auto& c : cases) {
        SetWindowTextW(window_.edit(), L"");
        NamedForeground foreground(c.program);
        InjectServices services = system_inject_services();
        // Only the foreground service is replaced; the clipboard and the keystrokes stay the
        // system's.
        services.foreground = &foreground;
        ASSERT_TRUE(services.clipboard->set_text("前の内容"));

        Status st = inject_text_with(services, c.text, /*restore_clipboard=*/true, /*auto_enter=*/false);
        ASSERT_TRUE(st) << st.error();
        // The EDIT holds UTF-16, so the UTF-8 case text is widened before the comparison.
        EXPECT_TRUE(window_.wait_for_text(utf8_to_wide(c.text).value())) << c.program;
        EXPECT_EQ(services.clipboard->read_text().value(), "前の内容") << c.program;
    }
}

TEST_F(SendInputPasteTest, EnterFollowsThePasteAndTheClipboardKeepsTheTextWithoutRestore) {
    SetWindowTextW(window_.edit(), L"");
    Status st = inject_text("一行目", /*restore_clipboard=*/false, /*auto_enter=*/true);
    ASSERT_TRUE(st) << st.error();
    // With auto_enter, the multi-line EDIT receives a line break after the text, which it stores
    // as \r\n.
    EXPECT_TRUE(window_.wait_for_text(L"一行目\r\n"));
    EXPECT_EQ(system_clipboard().read_text().value(), "一行目");
}

TEST(SendInputKeySimulator, SendsTheVirtualKeysOfTheNamedKeys) {
    EXPECT_EQ(SendInputKeySimulator::vk_of(NamedKey::Alt), VK_MENU);
    EXPECT_EQ(SendInputKeySimulator::vk_of(NamedKey::Control), VK_CONTROL);
    EXPECT_EQ(SendInputKeySimulator::vk_of(NamedKey::Shift), VK_SHIFT);
    EXPECT_EQ(SendInputKeySimulator::vk_of(NamedKey::LeftMeta), VK_LWIN);
    EXPECT_EQ(SendInputKeySimulator::vk_of(NamedKey::Insert), VK_INSERT);
    EXPECT_EQ(SendInputKeySimulator::vk_of(NamedKey::Return), VK_RETURN);
}

// This emoji has no key on the current keyboard layout, so character fails with this exact message
// instead of typing anything.
TEST(SendInputKeySimulator, ACharacterWithoutAKeyIsAMappingError) {
    SendInputKeySimulator keys;
    Status st = keys.character(U'😀', koru::KeyAction::Click);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              "error when mapping keycode to keysym: (Could not translate the character to the "
              "corresponding virtual-key code and shift state for the current keyboard)");
}

}  // namespace
}  // namespace koru::platform
