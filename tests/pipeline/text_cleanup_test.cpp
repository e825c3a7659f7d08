// The transcript clean-up: replacement rules and filler removal as tables of cases.
#include "pipeline/text_cleanup.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

TEST(ReplaceAll, NonOverlappingLeftToRight) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"ノーションとノーション", "ノーション", "Notion", "NotionとNotion"},
        {"aaa", "aa", "b", "ba"},              // the second match would overlap the first
        {"abab", "ab", "abab", "abababab"},    // inserted text is not scanned again
        {"a b  c", " ", "_", "a_b__c"},        // a single space is a rule like any other
        {"abc", "", "x", "abc"},               // an empty pattern changes nothing
        {"abc", "abcd", "x", "abc"},
        {"", "a", "b", ""},
        {"xay", "a", "", "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::string(" / ") + c.from);
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
    }
}

TEST(ApplyReplacements, EnabledRulesInListOrderEachSeeingTheLastOutput) {
    const std::vector<Replacement> rules = {
        {"ノーション", "Notion", true},
        {"Notion", "Notion（ツール）", true},  // sees the output of the first rule
        {"ツール", "道具", false},             // disabled: skipped
        {"", "never", true},                   // empty pattern: skipped
        {" ", "", true},                       // a lone space is applied
    };
    EXPECT_EQ(apply_replacements("ノーション を開く", rules), "Notion（ツール）を開く");
    EXPECT_EQ(apply_replacements("そのまま", {}), "そのまま");
}

TEST(RemoveFillers, FillersGoEvenInsideWordsAndTheBlanksFoldToOneSpace) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> fillers;
        const char* expected;
    };
    const Case cases[] = {
        {"filler between words", "今日は えー 晴れ", {"えー"}, "今日は 晴れ"},
        {"filler inside a word", "あのー会議あのー室", {"あのー"}, "会議室"},
        {"fillers given with blanks are used trimmed", "えっと 資料 です", {"  えっと　"}, "資料 です"},
        {"blank fillers are skipped", "a  b", {"", "　 "}, "a b"},
        {"ideographic and plain spaces in any mix fold to one space", "a 　 　b\u3000\u3000c", {}, "a b c"},
        {"a space left at either end is trimmed", "えー 資料 えー", {"えー"}, "資料"},
        {"other white space is only trimmed at the ends", "\ta\t\tb\n", {}, "a\t\tb"},
        {"fillers in list order", "ええと", {"ええ", "と"}, ""},
        {"everything removed", "えー", {"えー"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_fillers(c.text, c.fillers), c.expected);
    }
}

TEST(CleanTranscript, FillerRemovalAndItsTrimOnlyWithBothSwitches) {
    Settings s = default_settings();
    s.replacements = {{"ノーション", "Notion", true}};
    s.fillers = {"えー"};
    const std::string text = " えー ノーション　 を開く ";
    struct Case {
        bool learning;
        bool fillers;
        const char* expected;
    };
    const Case cases[] = {
        {true, true, "Notion を開く"},
        {false, true, " えー Notion　 を開く "},
        {true, false, " えー Notion　 を開く "},
        {false, false, " えー Notion　 を開く "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.learning) + std::to_string(c.fillers));
        s.personal_learning = c.learning;
        s.filler_removal = c.fillers;
        EXPECT_EQ(clean_transcript(text, s), c.expected);
    }
}

}  // namespace
}  // namespace koru
