#include "util/json_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace koru {
namespace {

using Keys = std::vector<std::string>;

TEST(JsonDocument, NamesTheKeysThatEachObjectWasGivenTwice) {
    struct Case {
        const char* text;
        const char* pointer;
        Keys repeated;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", "", {}},
        {R"({"a":1,"b":2,"a":3})", "", {"a"}},
        {R"({"a":1,"a":2,"a":3,"b":0,"b":1})", "", {"a", "b"}},  // each key once
        {R"({"b":1,"a":2,"a":3,"b":4})", "", {"a", "b"}},        // in the order of their repeats
        // Nested objects keep their own keys: the same key in two objects is no repeat.
        {R"({"x":{"k":1},"y":{"k":2}})", "", {}},
        {R"({"x":{"k":1},"y":{"k":2}})", "/x", {}},
        {R"({"r":{"m":1,"s":2,"m":3}})", "/r", {"m"}},
        {R"({"r":{"m":1,"s":2,"m":3}})", "", {}},
        {R"({"r":{"m":1},"r":{"n":1,"n":2}})", "/r", {"n"}},
        {R"({"r":{"m":1},"r":{"n":1,"n":2}})", "", {"r"}},
        // Array elements are addressed by their index; an object after a nested array
        // and object still counts its own keys.
        {R"({"l":[{"a":1},{"a":1,"a":2}],"l2":[[],{"z":[1,{"q":1,"q":2}]}]})", "/l/1", {"a"}},
        {R"({"l":[{"a":1},{"a":1,"a":2}],"l2":[[],{"z":[1,{"q":1,"q":2}]}]})", "/l/0", {}},
        {R"({"l":[{"a":1},{"a":1,"a":2}],"l2":[[],{"z":[1,{"q":1,"q":2}]}]})", "/l2/1/z/1", {"q"}},
        {R"([{"a":1,"a":2}])", "/0", {"a"}},
        // Keys with "/" and "~" in them are written as JSON pointers write them.
        {R"({"a/b":{"k":1,"k":2},"t~":{"j":1,"j":1}})", "/a~1b", {"k"}},
        {R"({"a/b":{"k":1,"k":2},"t~":{"j":1,"j":1}})", "/t~0", {"j"}},
        {R"({"":1,"":2})", "", {""}},
    };
    for (const auto& c : cases) {
        const JsonDocument doc = JsonDocument::parse(c.text);
        ASSERT_FALSE(doc.value().is_discarded()) << c.text;
        EXPECT_EQ(doc.repeated_keys(c.pointer), c.repeated) << c.text << " at " << c.pointer;
    }
}

TEST(JsonDocument, TheValueKeepsTheLastMemberOfARepeatedKey) {
    const JsonDocument doc = JsonDocument::parse(R"({"a":1,"a":"last"})");
    EXPECT_EQ(doc.value(), nlohmann::json({{"a", "last"}}));
}

TEST(JsonDocument, AMemberCarriesTheRepeatsInsideIt) {
    const JsonDocument doc =
        JsonDocument::parse(R"({"args":{"report":{"m":1,"m":2},"s":1,"s":2},"argsx":{"k":1,"k":2},"cmd":"c"})");
    const JsonDocument args = doc.member("args");
    EXPECT_EQ(args.value()["s"], 2);
    EXPECT_EQ(args.repeated_keys(""), Keys{"s"});  // not the "k" of its neighbour "argsx"
    EXPECT_EQ(args.repeated_keys("/report"), Keys{"m"});
    EXPECT_EQ(args.member("report").repeated_keys(""), Keys{"m"});
    EXPECT_EQ(doc.member("argsx").repeated_keys(""), Keys{"k"});
    EXPECT_TRUE(doc.member("none").value().is_null());
    EXPECT_TRUE(doc.member("cmd").member("x").value().is_null());
}

TEST(JsonDocument, TextThatIsNoJsonValueIsDiscarded) {
    for (const char* text : {"", "{", R"({"a":1,"a":2)", "[1,]", "{} {}", "nul"})
        EXPECT_TRUE(JsonDocument::parse(text).value().is_discarded()) << text;
}

TEST(JsonDocument, AValueThatWasNeverTextHasNoRepeats) {
    const JsonDocument doc(nlohmann::json{{"a", 1}});
    EXPECT_EQ(doc.repeated_keys(""), Keys{});
    EXPECT_EQ(doc.member("a").value(), 1);
}

}  // namespace
}  // namespace koru
