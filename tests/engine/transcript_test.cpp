/*
 * Checks how raw engine output becomes a transcript. A table of cases runs transcript_from_output,
 * and a second test walks next_transcript_line with a position cursor. Lines are trimmed, and
 * blank lines are dropped. A line whose first and last characters are a matching bracket pair, or
 * two asterisks, is dropped as an annotation. The kept lines are joined with no separator, and
 * invalid UTF-8 bytes become U+FFFD.
 */
#include "engine/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace koru {
namespace {

struct OutputCase {
    const char* name;
    std::string output;
    std::string transcript;
};

TEST(TranscriptFromOutput, Cases) {
    const std::vector<OutputCase> cases = {
        {"leading blanks, CR LF and a [BLANK_AUDIO] line", " こんにちは。\r\n[BLANK_AUDIO]\n 今日は晴れ。\n",
         "こんにちは。今日は晴れ。"},
        {"lines are joined with no separator", "Hello.\nWorld.\n", "Hello.World."},
        {"only annotations give an empty transcript", "(音楽)\n【字幕】\n", ""},
        {"the engine's own shape: a line feed first, no line end last", "\n ノーションを Notion に",
         "ノーションを Notion に"},
        {"nothing at all", "", ""},
        {"only blank lines", " \n\u3000\r\n\t\n", ""},
        {"an annotation at the start only is kept", "(拍手) こんにちは\n", "(拍手) こんにちは"},
        {"only the first and last characters decide", "(a) b (c)\n", ""},
        {"full-width parentheses", "（笑）\n", ""},
        {"asterisks", "*laughs*\n", ""},
        {"two asterisks", "**\n", ""},
        {"one asterisk is kept", "*\n", "*"},
        {"unmatched brackets are kept", "[a)\n(b]\n", "[a)(b]"},
        {"an opening bracket alone is kept", "[\n", "["},
        {"white space inside the annotation's brackets does not matter", "  [ MUSIC ]  \r\n", ""},
        {"invalid bytes become U+FFFD", "\xff" "abc\n", "\uFFFD" "abc"},
        {"a line of one replacement character is kept", "\xc3\n", "\uFFFD"},
    };
    for (const auto& c : cases) {
        // One test runs every case, so the trace puts the failing case's name into the message.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcript_from_output(c.output), c.transcript);
    }
}

TEST(NextTranscriptLine, YieldsTheRetainedLinesTrimmedInOrder) {
    const std::string text = "  one \r\n\n[x]\ntwo\n (y)\nthree";
    // next_transcript_line advances pos past each line it reads. It yields "one" from "  one
    // \r\n", skips the blank line, "[x]" and " (y)", and gives nothing once the text is used up.
    std::size_t pos = 0;
    std::vector<std::string> lines;
    while (auto line = next_transcript_line(text, pos)) lines.emplace_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    // A further call from the end position still yields nothing rather than starting over.
    EXPECT_FALSE(next_transcript_line(text, pos).has_value());
}

}  // namespace
}  // namespace koru
