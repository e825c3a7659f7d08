/*
 * Checks how the engine's command line is built from settings: dictionary text is split into words
 * and joined with 、 into a prompt capped at 500 characters, a thread count is derived from the
 * processor count, and both feed the full argument list. Each table-driven test runs one function
 * per case, and SCOPED_TRACE names the case that fails. The two helpers build the long inputs that
 * the length limits need.
 */
#include "engine/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace koru {
namespace {

// Concatenates `piece` `times` times with nothing between: repeat("a", 3) is "aaa", and zero or
// negative `times` gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Like repeat, but puts `sep` only between pieces, never before the first or after the last:
// joined("ab", 2, ",") is "ab,ab".
std::string joined(const std::string& piece, int times, const std::string& sep) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        if (i > 0) out += sep;
        out += piece;
    }
    return out;
}

struct PromptCase {
    const char* name;
    std::string dictionary;
    std::string prompt;
};

TEST(DictionaryPrompt, Cases) {
    // The limit cases hinge on prompt + separator + word: 10 + 1 + 489 = 500 fits, while 10 + 1 +
    // 490 = 501 ends the prompt, so the short "c" after it is dropped too.
    const std::vector<PromptCase> cases = {
        {"every separator, stray blanks, trailing full-width comma and CR LF",
         "Notion, Slack、GitHub\n  Figma  ，\r\n", "Notion、Slack、GitHub、Figma"},
        {"empty dictionary", "", ""},
        {"only separators and white space", " ,、，\r\n \u3000\t\u00a0 ", ""},
        {"inner blanks stay, ideographic and no-break spaces trimmed", "\u3000Visual Studio\u00a0,\tNotion ",
         "Visual Studio、Notion"},
        {"duplicates stay, in order", "b,a,b", "b、a、b"},
        {"a first word of 500 characters gives no prompt, even with short words after", repeat("a", 500) + ",b,c",
         ""},
        {"a first word of 499 characters is taken", repeat("a", 499) + ",b", repeat("a", 499)},
        {"a word is taken while prompt + word + 1 <= 500", repeat("a", 10) + "," + repeat("b", 489) + ",c",
         repeat("a", 10) + "、" + repeat("b", 489)},
        {"the first word that does not fit ends the prompt", repeat("a", 10) + "," + repeat("b", 490) + ",c",
         repeat("a", 10)},
        {"characters are counted, not bytes", joined("あ", 200, "\n"), joined("あ", 200, "、")},
        {"a 4-byte character counts as one", repeat("😀", 499) + ",x", repeat("😀", 499)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dictionary_prompt(c.dictionary), c.prompt);
    }
}

TEST(DictionaryPrompt, AFinishedPromptNeverExceeds500Characters) {
    // 250 two-character words: 167 fit exactly (167*2 + 166 = 500), the next would need 503.
    const std::string prompt = dictionary_prompt(joined("ab", 250, ","));
    EXPECT_EQ(prompt, joined("ab", 167, "、"));
}

TEST(SplitDictionaryWords, TrimsDropsEmptyAndKeepsOrder) {
    EXPECT_EQ(split_dictionary_words(" Notion ,,、 Slack\r\n\r\nNotion，"),
              (std::vector<std::string>{"Notion", "Slack", "Notion"}));
    EXPECT_TRUE(split_dictionary_words("").empty());
}

// The table expects 0 processors to give 2; otherwise it expects processors minus two with a floor
// of one, so 3 gives 1 and 8 gives 6.
TEST(EngineThreadCount, TwoFewerThanTheProcessorsAtLeastOne) {
    const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 2}, {1, 1}, {2, 1}, {3, 1},
                                                              {4, 2}, {8, 6}, {64, 62}};
    for (auto [processors, threads] : cases) {
        EXPECT_EQ(engine_thread_count(processors), threads) << processors << " processors";
    }
}

struct ArgumentCase {
    const char* name;
    std::string language;
    std::string dictionary;
    unsigned processors;
    std::vector<std::string> tail;  // everything after "-bs", "1"
};

TEST(WhisperArguments, Cases) {
    // Quotes, an apostrophe and spaces in the paths must come back unchanged as single arguments,
    // so no shell quoting is applied.
    const std::string model = "/data/it's a \"model\"/ggml-small.bin";
    const std::string wav = "/tmp/take one.wav";
    const std::vector<ArgumentCase> cases = {
        {"language ja, no dictionary, 8 processors", "ja", "", 8, {"-t", "6", "-bs", "1", "-l", "ja"}},
        {"auto is passed so the engine detects the language", "auto", "", 2, {"-t", "1", "-bs", "1", "-l", "auto"}},
        {"Auto is passed unchanged", "Auto", "", 4, {"-t", "2", "-bs", "1", "-l", "Auto"}},
        {"an empty language is an empty argument", "", "", 4, {"-t", "2", "-bs", "1", "-l", ""}},
        {"a dictionary adds the prompt last", "en", "Notion, Slack", 8,
         {"-t", "6", "-bs", "1", "-l", "en", "--prompt", "Notion、Slack"}},
        {"a dictionary of separators adds no prompt", "ja", " , \n", 8, {"-t", "6", "-bs", "1", "-l", "ja"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only language and dictionary vary; every other setting keeps its default.
        Settings s = default_settings();
        s.language = c.language;
        s.dictionary = c.dictionary;
        // Every case shares this fixed head, and the case's tail is appended after it.
        std::vector<std::string> expected = {"-m", model, "-f", wav, "-nt", "-np"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(whisper_arguments(model, wav, s, c.processors), expected);
    }
}

}  // namespace
}  // namespace koru
