// The JSON form of the settings: writers byte-exact against fixtures, round trips, the
// file reader's defaults and its error texts, and the reader of the parsed command value.
#include "config/settings_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/temp_home.h"

namespace koru {
namespace {

// Builds the path from the KORU_SOURCE_DIR macro rather than the working directory, and reads the
// fixture as raw bytes so the byte-exact writer tests compare line endings too.
std::string fixture(const char* name) {
    return testing::read_file_bytes(std::string(KORU_SOURCE_DIR) + "/tests/config/fixtures/" + name);
}

// The record that the fixture files hold: the defaults with two rules, no fillers, a
// dictionary full of characters that need escapes, and a stored-form key.
Settings fixture_record() {
    Settings s = default_settings();
    // The dictionary mixes tab, quote, backslash, low control bytes, DEL, backspace, form feed,
    // CR, LF and a slash, so the fixtures pin how the writer escapes each one.
    s.dictionary = "Notion\tSlack \"quoted\" back\\slash \x01\x1f\x7f\b\f\r\n/end";
    s.ai.api_key = "enc:v1:00ff";
    // The second rule is entirely empty with its flag false, so the fixtures show empty strings
    // and false written out rather than dropped.
    s.replacements = {{"ノーション", "Notion", true}, {"", "", false}};
    // Clearing the fillers makes the fixtures hold an empty list, which the defaults never do.
    s.fillers.clear();
    return s;
}

// Later reader tests build their expected records from default_settings(), so a change to any
// value checked here also changes what a missing key reads as.
TEST(SettingsDefaults, HoldEveryDocumentedValue) {
    const Settings s = default_settings();
    EXPECT_EQ(s.hotkey, "AltRight");
    EXPECT_EQ(s.mode, "hold");
    EXPECT_EQ(s.language, "ja");
    EXPECT_EQ(s.model, "small");
    EXPECT_EQ(s.dictionary, "");
    EXPECT_EQ(s.theme, "system");
    EXPECT_EQ(s.ui_language, "ja");
    EXPECT_EQ(s.correction_hotkey, "ControlRight");
    EXPECT_FALSE(s.launch_at_login);
    EXPECT_TRUE(s.sound_feedback);
    EXPECT_FALSE(s.auto_enter);
    EXPECT_TRUE(s.restore_clipboard);
    EXPECT_FALSE(s.personal_learning);
    EXPECT_FALSE(s.filler_removal);
    EXPECT_TRUE(s.replacements.empty());
    // The list is compared as a vector, so the order of the fillers is part of the default, not
    // just the set.
    const std::vector<std::string> fillers = {"えーと", "えっと", "あのー", "あの", "そのー", "えー", "あー",
                                              "うーん", "まぁ", "なんか", "こう", "ほら", "やっぱり"};
    EXPECT_EQ(s.fillers, fillers);
    EXPECT_FALSE(s.ai.enabled);
    EXPECT_EQ(s.ai.provider, "openai");
    EXPECT_EQ(s.ai.base_url, "");
    EXPECT_EQ(s.ai.model, "");
    EXPECT_EQ(s.ai.active_preset, "tidy");
    EXPECT_EQ(s.ai.system_prompt, "");
    EXPECT_EQ(s.ai.api_key, "");
    std::vector<std::string> ids;
    for (const auto& p : s.ai.presets) ids.push_back(p.id);
    // The preset ids are checked in order, and the next two lines read the fourth preset by index
    // 3, which is "custom" in that order.
    EXPECT_EQ(ids, (std::vector<std::string>{"tidy", "organize", "rewrite", "custom"}));
    EXPECT_EQ(s.ai.presets[3].name, "カスタム");
    EXPECT_EQ(s.ai.presets[3].prompt, "");
}

// Key order, indentation, separators and escaping all reach the bytes, so a change to any of them
// makes this test and the fixture file change together.
TEST(SettingsJsonWriter, PrettyFormMatchesTheFixtureByteForByte) {
    EXPECT_EQ(settings_to_pretty_json(fixture_record()), fixture("settings.pretty.json"));
}

TEST(SettingsJsonWriter, CompactFormMatchesTheFixtureByteForByte) {
    EXPECT_EQ(settings_to_compact_json(fixture_record()), fixture("settings.compact.json"));
}

// Checks the pretty layout without a fixture: two spaces per level, hotkey first, an empty list
// kept on one line as [], and no newline after the closing brace.
TEST(SettingsJsonWriter, PrettyFormLayoutRules) {
    const std::string text = settings_to_pretty_json(default_settings());
    // rfind with start 0 returns 0 only when the text begins with the given prefix, so this is a
    // starts-with check.
    EXPECT_EQ(text.rfind("{\n  \"hotkey\": \"AltRight\",\n", 0), 0u);
    EXPECT_NE(text.find("\n  \"replacements\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"ai\": {\n    \"enabled\": false,\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"presets\": [\n      {\n        \"id\": \"tidy\",\n"), std::string::npos);
    // The last three bytes being quote, newline, brace shows that the final member is a string and
    // that the text ends right at the brace.
    EXPECT_EQ(text.substr(text.size() - 3), "\"\n}");
    EXPECT_NE(text.back(), '\n');
}

// A stray 0xFF byte is written as U+FFFD (bytes EF BF BD), so the written text stays valid UTF-8
// and reading it back gives the replacement character, not the original byte.
TEST(SettingsJsonWriter, InvalidUtf8IsWrittenWithReplacementCharacters) {
    Settings s = default_settings();
    // The literal is split after \xff because a hex escape would otherwise take in the following b
    // as another hex digit.
    s.dictionary = "a\xff" "b";
    const std::string text = settings_to_compact_json(s);
    EXPECT_NE(text.find("\"dictionary\":\"a\xEF\xBF\xBD" "b\""), std::string::npos);
    auto back = settings_from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->dictionary, "a\xEF\xBF\xBD" "b");
}

// Each of three records goes through both writers and both readers, and every path must give back
// an equal record.
TEST(SettingsJsonRoundTrip, EveryWrittenRecordReadsBackEqual) {
    Settings odd = fixture_record();
    odd.hotkey = "";
    odd.mode = "toggle";
    odd.launch_at_login = true;
    odd.sound_feedback = false;
    odd.ai.enabled = true;
    // A cleared preset list must read back empty, not be refilled with the four defaults.
    odd.ai.presets.clear();
    // The emoji lies outside the Basic Multilingual Plane and \x01 is a control character, so the
    // round trip covers surrogate-pair territory and control escapes in one field.
    odd.ai.system_prompt = "改行\nタブ\t\"引用\" \\ 😀 \x01";
    // An empty filler, a space and an ideographic space must survive the trip, so the reader
    // neither trims nor drops blank entries.
    odd.fillers = {"", " ", "　"};
    for (const Settings& s : {default_settings(), fixture_record(), odd}) {
        for (const std::string& text : {settings_to_compact_json(s), settings_to_pretty_json(s)}) {
            auto back = settings_from_json_text(text);
            ASSERT_TRUE(back.ok()) << back.error();
            EXPECT_EQ(*back, s);
            // settings_deserialize reads an already parsed nlohmann value; it must agree with the
            // text reader on every record.
            auto value = settings_deserialize(nlohmann::json::parse(text));
            ASSERT_TRUE(value.ok()) << value.error();
            EXPECT_EQ(*value, s);
        }
    }
    EXPECT_NE(settings_to_compact_json(odd).find("😀"), std::string::npos);
}

// The name only labels a failing case in the assertion output.
struct ReadCase {
    const char* name;
    std::string text;
    Settings expected;
};

TEST(SettingsJsonReader, MissingKeysTakeDefaultsAndUnknownKeysAreIgnored) {
    const Settings d = default_settings();
    // Copies the defaults and applies one change, so each expected record differs from the
    // defaults only where its case says.
    auto with = [&](auto change) {
        Settings s = d;
        change(s);
        return s;
    };
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", d},
        {"empty ai object", R"({"ai":{}})", d},
        {"white space around", " \t\r\n{ } \n", d},
        {"empty presets stay empty", R"({"ai":{"presets":[]}})", with([](Settings& s) { s.ai.presets.clear(); })},
        {"empty lists stay empty", R"({"replacements":[],"fillers":[]})", with([](Settings& s) { s.fillers.clear(); })},
        {"rule with only from", R"({"replacements":[{"from":"a"}]})",
         with([](Settings& s) { s.replacements = {{"a", "", true}}; })},
        {"rule as two-element array", R"({"replacements":[["a","b"]]})",
         with([](Settings& s) { s.replacements = {{"a", "b", true}}; })},
        {"preset as array", R"({"ai":{"presets":[["x","X","p"]]}})",
         with([](Settings& s) { s.ai.presets = {{"x", "X", "p"}}; })},
        {"positional settings", R"(["F1"])", with([](Settings& s) { s.hotkey = "F1"; })},
        {"positional ai", R"({"ai":[true,"kie"]})", with([](Settings& s) {
             s.ai.enabled = true;
             s.ai.provider = "kie";
         })},
        {"unknown keys at every level",
         R"({"x":{"deep":[1,-2.5e3,{"y":null},"s\u0041\ud800"]},"ai":{"z":[[]],"presets":[{"id":"a","q":{},"name":"b","prompt":"c"}]},"replacements":[{"w":true}],"hotkey":"F2"})",
         with([](Settings& s) {
             // The replacement object holding only the unknown key "w" still yields a rule, with
             // empty texts and enabled true.
             s.hotkey = "F2";
             s.ai.presets = {{"a", "b", "c"}};
             s.replacements = {{"", "", true}};
         })},
        {"keys are case-sensitive", R"({"Hotkey":"x","HOTKEY":"y"})", d},
        {"escaped key names match", R"({"hot\u006bey":"x"})", with([](Settings& s) { s.hotkey = "x"; })},
        {"unknown key twice is still ignored", R"({"x":1,"x":2})", d},
        {"escapes in strings", R"({"dictionary":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
         with([](Settings& s) { s.dictionary = "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"; })},
    };
    // ASSERT stops at the first case that fails to read, before the result is dereferenced.
    for (const auto& c : cases) {
        auto got = settings_from_json_text(c.text);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

struct ErrorCase {
    std::string text;
    std::string message;
};

// The position counts columns from one at the last character consumed: in {"auto_enter": "x"} that
// is the closing quote of "x", column 18. An empty text reports column 0, a leading byte-order
// mark is not skipped, and a repeated known key is refused while a repeated unknown key is not.
TEST(SettingsJsonReader, RefusesWithTheReadersMessageAndPosition) {
    const std::vector<ErrorCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"auto_enter": "x"})", "invalid type: string \"x\", expected a boolean at line 1 column 18"},
        {"{\n  \"auto_enter\": \"x\"\n}", "invalid type: string \"x\", expected a boolean at line 2 column 19"},
        {R"({"hotkey": 5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"hotkey": null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"hotkey": -1.5})", "invalid type: floating point `-1.5`, expected a string at line 1 column 15"},
        {R"({"hotkey": []})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"hotkey": {}})", "invalid type: map, expected a string at line 1 column 11"},
        {R"({"fillers": ["a", true]})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
        {R"({"fillers": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 15"},
        {R"({"ai": "x"})", "invalid type: string \"x\", expected struct AiSettings at line 1 column 10"},
        {R"({"replacements": [1]})", "invalid type: integer `1`, expected struct Replacement at line 1 column 19"},
        {R"({"ai":{"presets":[false]}})", "invalid type: boolean `false`, expected struct AiPreset at line 1 column 23"},
        {R"({"hotkey":"a","hotkey":"b"})", "duplicate field `hotkey` at line 1 column 22"},
        {R"({"ai":{"model":"a","model":"b"}})", "duplicate field `model` at line 1 column 26"},
        {R"({"ai":{"presets":[{"id":"a","name":"b"}]}})", "missing field `prompt` at line 1 column 39"},
        {R"({"ai":{"presets":[{"prompt":"p"}]}})", "missing field `id` at line 1 column 32"},
        {R"({"ai":{"presets":[["a","b"]]}})", "invalid length 2, expected struct AiPreset with 3 elements at line 1 column 27"},
        {R"(["a","b","c","d","e",false,"g","h",true,false,true,{},[],false,false,[],"q","extra"])",
         "trailing characters at line 1 column 77"},
        {R"({"replacements":[["a","b",true,"x"]]})", "trailing characters at line 1 column 32"},
        {"{}  x", "trailing characters at line 1 column 5"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {R"({"hotkey":"F1")", "EOF while parsing an object at line 1 column 14"},
        {R"({"hotkey":"F1)", "EOF while parsing a string at line 1 column 13"},
        {R"({"hotkey":"a",})", "trailing comma at line 1 column 15"},
        {R"({"fillers":["a",]})", "trailing comma at line 1 column 17"},
        {R"({"hotkey" "a"})", "expected `:` at line 1 column 11"},
        {R"({"hotkey":"a" "mode":"b"})", "expected `,` or `}` at line 1 column 15"},
        {R"({hotkey:"a"})", "key must be a string at line 1 column 2"},
        {R"({"launch_at_login": tru})", "expected ident at line 1 column 24"},
        {R"({"x": [1,}})", "expected value at line 1 column 10"},
        {R"({"x": 01})", "invalid number at line 1 column 8"},
        {R"({"hotkey": 1e999})", "number out of range at line 1 column 16"},
        {R"({"hotkey": "\x"})", "invalid escape at line 1 column 14"},
        {R"({"dictionary":"\ud800"})", "unexpected end of hex escape at line 1 column 22"},
        {R"({"dictionary":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {"{\"hotkey\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
    };
    // ASSERT_FALSE stops a case that unexpectedly reads before error() is called on a successful
    // result.
    for (const auto& c : cases) {
        auto got = settings_from_json_text(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error(), c.message) << c.text;
    }
}

// One hundred thousand nested arrays sit under an unknown key; the read must skip them and still
// reach the hotkey after them.
TEST(SettingsJsonReader, DeepUnknownValuesAreSkippedWithoutRecursion) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto got = settings_from_json_text("{\"x\":" + deep + ",\"hotkey\":\"F3\"}");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->hotkey, "F3");
}

// The JSON is parsed with nlohmann first, so these messages come from the value reader alone.
struct ValueCase {
    const char* json;
    std::string message;
};

// The value reader applies the same rules as the text reader: missing keys take defaults, an empty
// preset list stays empty, a one-element rule array gets an empty "to" with enabled true, and
// unknown keys are ignored.
TEST(SettingsDeserialize, ReadsTheParsedValueByTheSameRules) {
    auto plain = settings_deserialize(nlohmann::json::object());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, default_settings());

    auto partial = settings_deserialize(nlohmann::json::parse(
        R"({"mode":"toggle","ai":{"presets":[],"api_key":"sk"},"replacements":[["a"]],"extra":[1,{}]})"));
    ASSERT_TRUE(partial.ok()) << partial.error();
    Settings expected = default_settings();
    expected.mode = "toggle";
    expected.ai.presets.clear();
    expected.ai.api_key = "sk";
    expected.replacements = {{"a", "", true}};
    EXPECT_EQ(*partial, expected);
}

// With several bad members, the one reported is the first in byte order of keys: for
// {"zzz":1,"auto_enter":"x","ai":null} that is "ai", because 'i' sorts before 'u'. Floats keep a
// trailing .0 up to 1e15, switch to exponent form at 1e16, and are normalised as in 1.23456789e25.
TEST(SettingsDeserialize, RefusesWithMessagesWithoutPosition) {
    const std::vector<ValueCase> cases = {
        {"null", "invalid type: null, expected struct Settings"},
        {R"({"hotkey": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"mode": 1, "hotkey": true})", "invalid type: boolean `true`, expected a string"},
        {R"({"zzz": 1, "auto_enter": "x", "ai": null})", "invalid type: null, expected struct AiSettings"},
        {R"({"zzz": 1, "auto_enter": "x"})", "invalid type: string \"x\", expected a boolean"},
        {R"({"fillers": "x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"auto_enter": "a\n\"\\\u0001\u00a0é"})", ""},
        {R"({"hotkey": 18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string"},
        {R"({"hotkey": -3})", "invalid type: integer `-3`, expected a string"},
        {R"({"fillers": [1.5]})", "invalid type: floating point `1.5`, expected a string"},
        {R"({"fillers": [1.0]})", "invalid type: floating point `1.0`, expected a string"},
        {R"({"fillers": [0.001]})", "invalid type: floating point `0.001`, expected a string"},
        {R"({"fillers": [1e15]})", "invalid type: floating point `1000000000000000.0`, expected a string"},
        {R"({"fillers": [1e16]})", "invalid type: floating point `1e16`, expected a string"},
        {R"({"fillers": [1.5e-7]})", "invalid type: floating point `1.5e-7`, expected a string"},
        {R"({"fillers": [123456.789e20]})", "invalid type: floating point `1.23456789e25`, expected a string"},
        {R"({"replacements": [{"to": 1, "from": 2}]})", "invalid type: integer `2`, expected a string"},
        {R"({"ai": {"presets": [["a", "b"]]}})", "invalid length 2, expected struct AiPreset with 3 elements"},
        {R"({"ai": {"presets": [{"name": "b", "id": "a"}]}})", "missing field `prompt`"},
        {R"(["a","b","c","d","e",false,"g","h",true,false,true,{},[],false,false,[],"q","extra"])",
         "invalid length 18, expected fewer elements in array"},
        {R"({"replacements": [["a","b",true,"x"]]})", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto got = settings_deserialize(nlohmann::json::parse(c.json));
        ASSERT_FALSE(got.ok()) << c.json;
        // An empty expected message marks the one case whose longer escaped text is spelled out
        // below.
        if (c.message.empty()) {
            // A text value is named in its quoted debug form, control characters escaped.
            EXPECT_EQ(got.error(), "invalid type: string \"a\\n\\\"\\\\\\u{1}\\u{a0}é\", expected a boolean");
        } else {
            EXPECT_EQ(got.error(), c.message) << c.json;
        }
    }
}

// ordered_json keeps theme before auto_enter, but once converted to nlohmann::json, whose objects
// keep their keys sorted, auto_enter comes first, so its error is the one reported.
TEST(SettingsDeserialize, VisitsMembersInByteOrderWhateverTheContainer) {
    nlohmann::ordered_json ordered;
    ordered["theme"] = 1;
    ordered["auto_enter"] = 2;
    auto got = settings_deserialize(nlohmann::json(ordered));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "invalid type: integer `2`, expected a boolean");
}

}  // namespace
}  // namespace koru
