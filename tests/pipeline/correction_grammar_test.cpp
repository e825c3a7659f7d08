// The spoken-correction grammar as one table of utterances and the pair each names.
#include "pipeline/correction_grammar.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

struct Case {
    const char* utterance;
    std::optional<CorrectionPair> pair;
};

TEST(CorrectionGrammar, UtterancesAndTheirPairs) {
    const CorrectionPair notion{"ノーション", "Notion"};
    const Case cases[] = {
        // "X を Y に" and its endings.
        {"ノーションを Notion に", notion},
        {" ノーションを Notion に", notion},
        {"ノーションを Notion に。", notion},
        {"ノーションを Notion に。!？.", notion},
        {"ノーションを Notion にしてください", notion},
        {"ノーションを Notion にして", notion},
        {"ノーションを Notion にする", notion},
        {"ノーションをNotionに", notion},
        {"ノーションを Notion にしてくださいね", notion},
        {"ノーションを Notion によ。", notion},
        // The first "を" alone decides: the part after it is all of Y.
        {"ノーションを を Notion に", CorrectionPair{"ノーション", "を Notion"}},
        // Only "に" after "を": a failure, the other forms are not tried.
        {"ノーションは Notion を に", std::nullopt},
        {"ノーションをに", std::nullopt},
        // After "を" no such ending: the other forms decide.
        {"ノーションを開くじゃなくて Notion", CorrectionPair{"ノーションを開く", "Notion"}},
        {"ノーションを は Notion", CorrectionPair{"ノーションを", "Notion"}},
        {"ノーションを Notion", std::nullopt},
        // "X じゃなくて Y" and its kin.
        {"ノーションじゃなくて Notion", notion},
        {"ノーションではなくて Notion", notion},
        {"ノーションではなく Notion", notion},
        {"ノーションじゃなく Notion", notion},
        {"ノーションじゃなくて Notion です", CorrectionPair{"ノーション", "Notion です"}},
        {"ノーションじゃなくて Notion ですね", notion},
        // The first marker of the list that occurs decides, not the earliest in the text.
        {"AではなくBじゃなくてC", CorrectionPair{"AではなくB", "C"}},
        // The quoting particle.
        {"ノーションじゃなくて って Notion", notion},
        {"ノーションじゃなくてってってNotion", notion},
        {"ノーションじゃなくて って って Notion", CorrectionPair{"ノーション", "って Notion"}},
        {"ノーションじゃなくてって", std::nullopt},
        // "X は Y".
        {"ノーションは Notion だね", notion},
        {"ノーションは Notion", notion},
        {"ノーションは Notion でしょう？", notion},
        {"ノーションはって Notion", notion},
        {"ノーションは Notion は正しい", CorrectionPair{"ノーション", "Notion は正しい"}},
        // Any "は" makes the topic form, also in a plain sentence.
        {"今日は晴れ", CorrectionPair{"今日", "晴れ"}},
        // Failures.
        {"", std::nullopt},
        {"。。。", std::nullopt},
        {"ノーション Notion", std::nullopt},
        {"ありがとう", std::nullopt},
        {"Notionを Notion に", std::nullopt},    // both sides the same
        {"を Notion に", std::nullopt},          // empty left side
        {"ノーションは", std::nullopt},          // empty right side
        {"ノーションは って", std::nullopt},
        {"ノーションを Notion に 。", notion},
        {"ノーションを Notion に。 。", std::nullopt},  // the blank stops the marks: "に。" is left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utterance);
        const auto got = parse_correction(c.utterance);
        if (!c.pair) {
            EXPECT_FALSE(got.has_value()) << got->from << " -> " << got->to;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.pair);
        }
    }
}

TEST(CorrectionGrammar, PairAndQuoteParticleHelpers) {
    EXPECT_EQ(correction_pair("　ノーション ", " Notion\n"), (CorrectionPair{"ノーション", "Notion"}));
    EXPECT_FALSE(correction_pair("a", " a ").has_value());
    EXPECT_FALSE(correction_pair(" ", "a").has_value());
    EXPECT_FALSE(correction_pair("a", "").has_value());
    EXPECT_EQ(strip_quote_particle("  ってってNotion "), "Notion");
    EXPECT_EQ(strip_quote_particle("って って"), "って");
    EXPECT_EQ(strip_quote_particle("Notionって"), "Notionって");
}

}  // namespace
}  // namespace koru
