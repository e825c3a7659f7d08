// The transcript clean-up: replacement rules and filler removal as tables of cases.
#include "pipeline/text_cleanup.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

// Each row is traced through replace_all. For "aaa" with "aa" the match at 0 is replaced and
// scanning resumes at index 2, where only "a" is left, which gives "ba". Scanning also resumes
// after the inserted text, so "abab" → "abababab" is a single pass and does not grow without end.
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
        // The rows have no name, so the text and pattern label a failing row.
        SCOPED_TRACE(c.text + std::string(" / ") + c.from);
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
    }
}

// Traced: "ノーション を開く" → rule 1 gives "Notion を開く" → rule 2 gives "Notion（ツール） を開く". The disabled
// rule leaves "ツール" alone and the empty pattern is skipped. The space rule then gives
// "Notion（ツール）を開く". An empty rule list returns the text unchanged.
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

// The case names state each rule. A filler goes only when its left side is a word edge and its
// right side is one too. A filler holding "ー" may have its right side glued to the next word. At
// most one following mark is taken along with the filler, and at the very start or end the
// leftover mark or blank is also dropped.
TEST(RemoveFillers, OnlyFillersStandingAsWordsGoAndTheBlanksFoldToOneSpace) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> fillers;
        const char* expected;
    };
    const Case cases[] = {
        {"filler between words", "今日は えー 晴れ", {"えー"}, "今日は 晴れ"},
        {"a filler glued to letters on its left is part of a word", "会議あのー室", {"あのー"}, "会議あのー室"},
        {"a drawn-out filler glued to the next word goes", "あのー会議あのー室", {"あのー"}, "会議あのー室"},
        {"any other filler glued to the next word stays", "あのね 会議", {"あの"}, "あのね 会議"},
        {"fillers given with blanks are used trimmed", "えっと 資料 です", {"  えっと　"}, "資料 です"},
        {"blank fillers are skipped", "a  b", {"", "　 "}, "a b"},
        {"ideographic and plain spaces in any mix fold to one space", "a 　 　b\u3000\u3000c", {}, "a b c"},
        {"a space left at either end is trimmed", "えー 資料 えー", {"えー"}, "資料"},
        {"other white space is only trimmed at the ends", "\ta\t\tb\n", {}, "a\t\tb"},
        {"a shorter filler inside a longer one does not split it", "あのー 話", {"あの", "あのー"}, "話"},
        {"everything removed", "えー", {"えー"}, ""},
        {"one comma after a filler goes with it", "えーと、資料を見て", {"えーと"}, "資料を見て"},
        {"between two commas", "はい、えー、そうです", {"えー"}, "はい、そうです"},
        {"only one comma goes", "えー、、次", {"えー"}, "、次"},
        {"at the start a mark after the filler goes, past blanks too", "えー 、次", {"えー"}, "次"},
        {"at the start a full stop after the filler goes", "えー。そうです", {"えー"}, "そうです"},
        {"a full stop after a filler stays, with no blank before it", "そうですね えー。", {"えー"}, "そうですね。"},
        {"also with blanks on both sides", "そうですね えー 。", {"えー"}, "そうですね。"},
        {"a comma after blanks joins the text before", "はい えー 、そうです", {"えー"}, "はい、そうです"},
        {"between two full stops one stays", "はい。えー。そうです", {"えー"}, "はい。そうです"},
        {"a comma before, a full stop after", "はい、えー。そうです", {"えー"}, "はい、そうです"},
        {"a full stop before, a comma after", "はい。えー、そうです", {"えー"}, "はい。そうです"},
        {"exclamation and question marks", "はい！えー？そうです", {"えー"}, "はい！そうです"},
        {"blanks between the marks and the filler", "はい。 えー 。そうです", {"えー"}, "はい。 そうです"},
        {"ASCII full stops", "Hello. um. next", {"um"}, "Hello. next"},
        {"ASCII comma", "um, hello", {"um"}, "hello"},
        {"repeated fillers each judged by their own neighbours", "あの、あの、あのね", {"あの"}, "あのね"},
        {"a filler beside a kept one", "あのあの 次", {"あの"}, "あのあの 次"},
        {"a drawn-out filler right after a deleted one goes too", "えーえー 次", {"えー"}, "次"},
        {"a shorter filler never splits a longer one standing there", "えーと今日", {"えー", "えーと"}, "今日"},
        {"repeated, with the longer one last", "えー、えー、えーと", {"えー", "えーと"}, ""},
    };
    // The case name labels a failing row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_fillers(c.text, c.fillers), c.expected);
    }
}

// Every separator and blank is checked the same way, for both a drawn-out filler ("えー") and a
// plain one ("あの").
TEST(RemoveFillers, EachSeparatorMarksAWordEdge) {
    const char* separators[] = {" ", "\u3000", "、", "。", "，", "．", ",", ".", "！", "？", "!", "?", "…"};
    for (const char* sep : separators) {
        SCOPED_TRACE(sep);
        const std::string s = sep;
        const bool blank = s == " " || s == "\u3000";
        const std::string kept = blank ? " " : s;  // an ideographic space still folds to U+0020
        // Between two marks one of them stays; blanks fold into one.
        const std::string between = "前" + kept + "後";
        for (const char* filler : {"えー", "あの"}) {
            SCOPED_TRACE(filler);
            const std::string f = filler;
            // With "、" and "えー": "前、えー、後" → "前、後". One of the two commas stays and the filler
            // goes.
            EXPECT_EQ(remove_fillers("前" + s + f + s + "後", {f}), between);
            // "前えー、後" keeps the filler because its left side is glued to "前".
            EXPECT_EQ(remove_fillers("前" + f + s + "後", {f}), "前" + f + kept + "後") << "a free right side is not enough";
        }
        // The plain filler with its right side glued to "後" stays, even though its left side is
        // free.
        EXPECT_EQ(remove_fillers("前" + s + "あの後", {"あの"}), "前" + kept + "あの後") << "one free side is not enough";
        // The drawn-out filler goes with only its left side free: "前、えー後" → "前、後".
        EXPECT_EQ(remove_fillers("前" + s + "えー後", {"えー"}), "前" + kept + "後") << "a drawn-out filler needs its left side free";
    }
}

TEST(RemoveFillers, EveryDefaultFillerStaysInsideAWordAndGoesOnItsOwn) {
    const std::vector<std::string> defaults = default_settings().fillers;
    // Without this guard, an empty default list would let every check below pass without testing
    // anything.
    ASSERT_FALSE(defaults.empty());
    for (const std::string& filler : defaults) {
        SCOPED_TRACE(filler);
        // Glued on both sides, the filler is part of a word and stays.
        EXPECT_EQ(remove_fillers("会議" + filler + "室", defaults), "会議" + filler + "室");
        // Drawn out with "ー", a filler never begins an ordinary word: it goes even when
        // glued to the next one.
        const bool drawn_out = filler.find("ー") != std::string::npos;
        EXPECT_EQ(remove_fillers(filler + "です", defaults), drawn_out ? "です" : filler + "です");
        // Glued on its left at the end, the filler stays.
        EXPECT_EQ(remove_fillers("言った" + filler, defaults), "言った" + filler);
        // Blanks on both sides fold to the one space that remains.
        EXPECT_EQ(remove_fillers("会議 " + filler + " 室", defaults), "会議 室");
        // At the start, a filler takes its following comma with it.
        EXPECT_EQ(remove_fillers(filler + "、本題です", defaults), "本題です");
        // After a full stop at the end, the filler goes and the full stop stays.
        EXPECT_EQ(remove_fillers("本題です。" + filler, defaults), "本題です。");
        EXPECT_EQ(remove_fillers(filler, defaults), "");
    }
    // Ordinary words that hold a default filler.
    for (const char* word : {"行こう", "けっこう", "あのね", "なんかい", "こうえん", "ほらあな"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(remove_fillers(word, defaults), word);
    }
    // Whole sentences: only the leading filler and its comma go, and words that contain a filler
    // keep it.
    EXPECT_EQ(remove_fillers("えーと、明日は行こう", defaults), "明日は行こう");
    EXPECT_EQ(remove_fillers("あの、けっこう いいです", defaults), "けっこう いいです");
    EXPECT_EQ(remove_fillers("えーと今日は会議です", defaults), "今日は会議です");
    EXPECT_EQ(remove_fillers("うーんそうですね", defaults), "そうですね");
    EXPECT_EQ(remove_fillers("あのーすみません", defaults), "すみません");
    EXPECT_EQ(remove_fillers("はい。えー。そうです", defaults), "はい。そうです");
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
    // The replacement is applied in all four rows. Only the filler step and its trim depend on
    // both switches being on.
    const Case cases[] = {
        {true, true, "Notion を開く"},
        {false, true, " えー Notion　 を開く "},
        {true, false, " えー Notion　 を開く "},
        {false, false, " えー Notion　 を開く "},
    };
    for (const Case& c : cases) {
        // std::to_string on a bool gives "1" or "0", so the trace reads e.g. "10" for learning on
        // and fillers off.
        SCOPED_TRACE(std::to_string(c.learning) + std::to_string(c.fillers));
        // The same Settings object is reused across rows, so each row sets both switches and none
        // carries over from the row before.
        s.personal_learning = c.learning;
        s.filler_removal = c.fillers;
        EXPECT_EQ(clean_transcript(text, s), c.expected);
    }
}

}  // namespace
}  // namespace koru
