// The Windows clipboard as Unicode text: round trips of Japanese and emoji, no text,
// bad input, and another party holding the clipboard open.
#include "platform/windows/win32_clipboard.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/windows/desktop_lock.h"

namespace koru::platform {
namespace {

// Another party that opens the clipboard with a window of its own (as programs do)
// and keeps it open, on a thread of its own.
class ClipboardHolder {
public:
    // The constructor blocks until the thread reports whether it opened the clipboard. So opened_
    // is set on return, and the thread stops touching the local promise once it has set it.
    explicit ClipboardHolder(std::chrono::milliseconds hold) {
        std::promise<bool> opened;
        auto result = opened.get_future();
        thread_ = std::thread([&opened, hold] {
            // A message-only window gives OpenClipboard an owner, as programs do.
            HWND window = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          GetModuleHandleW(nullptr), nullptr);
            const bool ok = window != nullptr && OpenClipboard(window) != 0;
            opened.set_value(ok);
            if (ok) {
                std::this_thread::sleep_for(hold);
                CloseClipboard();
            }
            if (window != nullptr) DestroyWindow(window);
        });
        opened_ = result.get();
    }
    // Joining waits out the rest of the hold, so the clipboard is free again once the holder is
    // gone.
    ~ClipboardHolder() { thread_.join(); }
    bool opened() const { return opened_; }

private:
    std::thread thread_;
    bool opened_ = false;
};

class Win32ClipboardTest : public ::testing::Test {
protected:
    testing::DesktopLock lock_;
    Win32Clipboard clipboard_;
};

TEST_F(Win32ClipboardTest, TextComesBackAsItWasPut) {
    // Covers CRLF, an empty text, and a text of 100000 bytes plus one kanji, all expected back
    // unchanged.
    const std::string cases[] = {
        "abc",
        "日本語のテキスト、句読点も。",
        "絵文字😀と👍🏽と家族👨‍👩‍👧",
        "二行\r\nの文",
        "",
        std::string(100000, 'x') + "終",
    };
    for (const std::string& text : cases) {
        ASSERT_TRUE(clipboard_.set_text(text)) << text;
        auto back = clipboard_.read_text();
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, text);
    }
}

TEST_F(Win32ClipboardTest, TheTextIsTheSystemsUnicodeText) {
    ASSERT_TRUE(clipboard_.set_text("貼り付け😀"));
    // Reads CF_UNICODETEXT directly through Win32, outside Win32Clipboard, to see what other
    // programs see.
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(data, nullptr);
    const std::wstring seen(static_cast<const wchar_t*>(GlobalLock(data)));
    GlobalUnlock(data);
    CloseClipboard();
    EXPECT_EQ(seen, L"貼り付け\U0001F600");
}

TEST_F(Win32ClipboardTest, AClipboardWithoutTextIsAFailure) {
    // Emptying leaves no text format, so read_text must report an error.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    auto text = clipboard_.read_text();
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().empty());
}

TEST_F(Win32ClipboardTest, InvalidUtf8IsNotPlacedAndTheClipboardKeepsItsText) {
    ASSERT_TRUE(clipboard_.set_text("前のテキスト"));
    // Invalid UTF-8 fails with this message, and the earlier text must still be there afterwards.
    Status st = clipboard_.set_text(std::string("ab\xff\xfe", 4));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
    EXPECT_EQ(clipboard_.read_text().value(), "前のテキスト");
}

TEST_F(Win32ClipboardTest, AClipboardHeldByAnotherPartyIsWaitedForThenGivenUp) {
    ASSERT_TRUE(clipboard_.set_text("before"));
    {
        // Held far longer than the patience: both calls give up with the held text.
        ClipboardHolder holder(kClipboardOpenPatience * 3);
        // The hold lasts three times kClipboardOpenPatience, so set_text and read_text each use up
        // their wait and fail with the held message.
        ASSERT_TRUE(holder.opened());
        const std::string held = "The native clipboard is not accessible due to being held by another party.";
        Status st = clipboard_.set_text("after");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), held);
        auto text = clipboard_.read_text();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), held);
    }
    // By this point the first holder has let go, and the failed set_text has left before in place.
    EXPECT_EQ(clipboard_.read_text().value(), "before");
    {
        // Let go well within the patience: the retry gets through.
        ClipboardHolder holder(kClipboardOpenRetry * 2);
        ASSERT_TRUE(holder.opened());
        EXPECT_TRUE(clipboard_.set_text("after"));
    }
    EXPECT_EQ(clipboard_.read_text().value(), "after");
}

TEST_F(Win32ClipboardTest, SystemClipboardIsOneInstance) {
    // Both calls return the same address, and text set through it is read by the separate
    // clipboard_.
    EXPECT_EQ(&system_clipboard(), &system_clipboard());
    ASSERT_TRUE(system_clipboard().set_text("共有"));
    EXPECT_EQ(clipboard_.read_text().value(), "共有");
}

}  // namespace
}  // namespace koru::platform
