#include "util/unicode.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

TEST(UnicodeTrim, RemovesEveryWhiteSpaceKindAtBothEnds) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n\r\v\fword\t ", "word"},
        {"\u3000ノーション\u3000", "ノーション"},
        {"\u00A0a b\u00A0", "a b"},
        {"\u2003\u205F\u202Fx\u2028\u2029\u0085", "x"},
        {"中\u3000間", "中\u3000間"},          // inner spaces stay
        {"\u200Bzero-width\u200B", "\u200Bzero-width\u200B"},  // U+200B is not White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeTrim, StopsAtInvalidBytes) {
    EXPECT_EQ(trim_unicode(" \xff "), "\xff");
    EXPECT_EQ(trim_unicode("\x80 x"), "\x80 x");
}

TEST(Utf8, ValidationAndLossyDecoding) {
    struct Case { std::string in; bool valid; std::string lossy; };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"日本語", true, "日本語"},
        {"\xF0\x9F\x8E\xA4", true, "\xF0\x9F\x8E\xA4"},
        {"a\xFFz", false, "a" + r + "z"},
        {"\xC0\xAF", false, r + r},                    // overlong lead bytes are single faults
        {"\xE3\x81", false, r},                         // truncated sequence: one replacement
        {"\xE3\x81x", false, r + "x"},
        {"\xED\xA0\x80", false, r + r + r},             // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},     // above U+10FFFF
        {"\xE6\x97\xA5\xE6", false, "日" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    }
}

TEST(Utf8, CountsAndCutsByScalarValues) {
    const std::string text = "aé日🎤b";
    EXPECT_EQ(count_scalars(text), 5u);
    EXPECT_EQ(take_scalars(text, 0), "");
    EXPECT_EQ(take_scalars(text, 3), "aé日");
    EXPECT_EQ(take_scalars(text, 4), "aé日🎤");
    EXPECT_EQ(take_scalars(text, 50), text);
    std::size_t pos = 1;
    EXPECT_EQ(next_scalar(text, pos), U'é');
    EXPECT_EQ(pos, 3u);
    std::string out;
    for (char32_t c : {U'a', U'é', U'日', U'🎤'}) append_utf8(out, c);
    EXPECT_EQ(out, "aé日🎤");
}

}  // namespace
}  // namespace koru
