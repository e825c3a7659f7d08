// UTF-8 <-> UTF-16 for the Win32 calls: exact both ways, bad input refused or
// replaced as each function promises.
#include "platform/windows/utf16.h"

#include <gtest/gtest.h>

namespace koru::platform {
namespace {

// One case includes an embedded NUL, so the conversions must go by length, not by terminator.
TEST(Utf16, ValidTextConvertsExactlyBothWays) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"日本語", L"\u65e5\u672c\u8a9e"},
        {"😀", L"\U0001F600"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_wide(c.utf8), c.wide);
        EXPECT_EQ(wide_to_utf8(c.wide), c.utf8);
    }
}

TEST(Utf16, InvalidUtf8IsRefused) {
    // Each of these byte strings is invalid UTF-8, and utf8_to_wide refuses it whole instead of
    // replacing bytes.
    for (const std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_EQ(utf8_to_wide(bad), std::nullopt) << bad;
    }
}

TEST(Utf16, AnUnpairedSurrogateIsRefused) {
    // Both cases must make wide_to_utf8 return nothing: a high surrogate with no low one after it,
    // and a low one standing alone.
    const std::wstring lone_high = std::wstring(L"a") + wchar_t(0xD83D) + L"b";
    const std::wstring lone_low = std::wstring(1, wchar_t(0xDE00));
    EXPECT_EQ(wide_to_utf8(lone_high), std::nullopt);
    EXPECT_EQ(wide_to_utf8(lone_low), std::nullopt);
}

}  // namespace
}  // namespace koru::platform
