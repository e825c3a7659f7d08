#include "util/secret_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/base64_text.h"

namespace koru {
namespace {

using testing::base64_text;

// What a service behind a loopback address sends back when any key will do.
constexpr std::string_view kSentence = "Example: the required fix is ready, 12 items, none missing";

TEST(SecretMask, OnlyTheKeyGoesNeverTheWordsAroundIt) {
    struct Case {
        std::string key, text;
        std::string as_error;  // in an error text, the diagnostics, a report
        std::string as_reply;  // in the reply that is typed and stored
    };
    const std::string s(kSentence);
    const Case cases[] = {
        // Placeholders for services that need no key: a short key is a word, masked only
        // as a whole token and only where no reply is typed.
        {"x", s, s, s},
        {"1", s, s, s},
        {"none", s, "Example: the required fix is ready, 12 items, *** missing", s},
        {"EMPTY", s, s, s},
        {"dummy", s, s, s},
        {"ollama", s, s, s},
        {"lm-studio", s, s, s},
        {"not-needed", s, s, s},
        {"no-key", s, s, s},
        {"sk-no-key-required", s, s, s},
        {"x", "x86_64 Linux (16 cores), key x.", "x86_64 Linux (16 cores), key ***.", "x86_64 Linux (16 cores), key x."},
        {"1", "Bearer 1 rejected (code 401, 1 of 12)", "Bearer *** rejected (code 401, *** of 12)",
         "Bearer 1 rejected (code 401, 1 of 12)"},
        {"EMPTY", "EMPTY key; key=EMPTY.", "*** key; key=***.", "EMPTY key; key=EMPTY."},
        {"dummy", "dummy-key dummy_x dummyx xdummy 9dummy (dummy)", "dummy-key dummy_x dummyx xdummy 9dummy (***)",
         "dummy-key dummy_x dummyx xdummy 9dummy (dummy)"},
        {"dummy", "キーdummyは無効です", "キー***は無効です", "キーdummyは無効です"},
        {"lm-studio", "lm-studio-server: lm-studio", "lm-studio-server: ***", "lm-studio-server: lm-studio"},
        {"sk-no-key-required", "key sk-no-key-required given", "key *** given", "key *** given"},
        // A word-like key of 16 bytes or more is masked wherever it stands whole.
        {"correct-horse-battery-staple", "the correct-horse-battery-staple key, not correct horse",
         "the *** key, not correct horse", "the *** key, not correct horse"},
        // Real-looking keys: whole occurrences go, also glued to other letters...
        {"sk-test-4f9a2c7e1b8d6035", "Incorrect API key provided: sk-test-4f9a2c7e1b8d6035.",
         "Incorrect API key provided: ***.", "Incorrect API key provided: ***."},
        {"sk-test-4f9a2c7e1b8d6035", "twice sk-test-4f9a2c7e1b8d6035 and keysk-test-4f9a2c7e1b8d6035x",
         "twice *** and key***x", "twice *** and key***x"},
        {"sk-test-4f9a2c7e1b8d6035", "日本語sk-test-4f9a2c7e1b8d6035日本語", "日本語***日本語", "日本語***日本語"},
        // ...but a piece is not the key: the prefix every key of the kind has, the
        // pieces services show on purpose, a text that only shares a part with it.
        {"sk-proj-Ab3dEf9hIj2kLm5nOp8q", "keys look like sk-proj-... or sk-ant-api03-...",
         "keys look like sk-proj-... or sk-ant-api03-...", "keys look like sk-proj-... or sk-ant-api03-..."},
        {"sk-test-4f9a2c7e1b8d6035", "tail 2c7e1b8d6035, shown as sk-t...6035, cut sk-test-4f9a",
         "tail 2c7e1b8d6035, shown as sk-t...6035, cut sk-test-4f9a",
         "tail 2c7e1b8d6035, shown as sk-t...6035, cut sk-test-4f9a"},
        // The forms a service writes a key back in: URL-encoded (either case of digits,
        // "+" for a space) and JSON-escaped (short escapes, "\/", "\u" escapes).
        {"sk-live/4f9a+2c7e=1b8d", "GET /v1?key=sk-live%2F4f9a%2B2c7e%3D1b8d&x=1", "GET /v1?key=***&x=1",
         "GET /v1?key=***&x=1"},
        {"sk-live/4f9a+2c7e=1b8d", "key=sk-live%2f4f9a%2b2c7e%3d1b8d", "key=***", "key=***"},
        {"pass phrase with spaces 42", "q=pass+phrase+with+spaces+42 and pass%20phrase%20with%20spaces%2042", "q=*** and ***",
         "q=*** and ***"},
        {R"(sk-"quoted"\path/4f9a2c7e)", R"({"key":"sk-\"quoted\"\\path\/4f9a2c7e"})", R"({"key":"***"})",
         R"({"key":"***"})"},
        {R"(sk-"quoted"\path/4f9a2c7e)", R"({"key":"sk-\"quoted\"\\path/4f9a2c7e"})", R"({"key":"***"})",
         R"({"key":"***"})"},
        {"sk-キー-4f9a2c7e1b8d", R"("sk-\u30ad\u30fc-4f9a2c7e1b8d" or "sk-\u30AD\u30FC-4f9a2c7e1b8d")", R"("***" or "***")",
         R"("***" or "***")"},
        {"sk-😀-4f9a2c7e1b8d", R"("sk-\ud83d\ude00-4f9a2c7e1b8d")", R"("***")", R"("***")"},
        {"sk-キー-4f9a2c7e1b8d", "sk-%E3%82%AD%E3%83%BC-4f9a2c7e1b8d", "***", "***"},
        {"a/b", "key=a%2Fb&c=a/b", "key=***&c=***", "key=a%2Fb&c=a/b"},
        // No key, nothing to mask.
        {"", s, s, s},
        {"sk-test-4f9a2c7e1b8d6035", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + c.key + ": " + c.text);
        EXPECT_EQ(mask_secret(c.text, c.key), c.as_error);
        EXPECT_EQ(mask_secret_in_reply(c.text, c.key), c.as_reply);
        EXPECT_EQ(holds_secret(c.text, c.key), c.text != c.as_error);
    }
}

TEST(SecretMask, AMessageCutInsideTheKeyLosesThePieceLeftAtItsEnd) {
    struct Case {
        std::string key, cut_text, expected;
    };
    const std::string dots(20, '.');
    const Case cases[] = {
        {"sk-test-4f9a2c7e1b8d6035", dots + "sk-test-4f9a", dots + "***"},
        {"sk-test-4f9a2c7e1b8d6035", dots + "sk-test-4", dots + "***"},
        // Only the prefix every key of the kind has: nothing of this key.
        {"sk-test-4f9a2c7e1b8d6035", dots + "sk-test-", dots + "sk-test-"},
        {"sk-test-4f9a2c7e1b8d6035", dots + "sk-tes", dots + "sk-tes"},
        {"sk-ant-api03-Xy7Zq2Wv9Ut4", "key: sk-ant-api03-", "key: sk-ant-api03-"},
        {"sk-ant-api03-Xy7Zq2Wv9Ut4", "key: sk-ant-api03-X", "key: ***"},
        {"AIzaSyD4f9a2c7e1b8d6035xyz", "key=AIza", "key=AIza"},
        {"AIzaSyD4f9a2c7e1b8d6035xyz", "key=AIzaS", "key=***"},
        {"3f8a9c2e7b1d4065aa77", "id 3", "id ***"},
        // A whole key before the cut goes as always, and the cut piece after it.
        {"sk-test-4f9a2c7e1b8d6035", "sk-test-4f9a2c7e1b8d6035 and sk-test-4f", "*** and ***"},
        // Cut inside an encoded form, or inside one escape of it.
        {"sk-live/4f9a+2c7e=1b8d", "key=sk-live%2F4f9a%2", "key=***"},
        {"sk-キー-4f9a2c7e1b8d", R"("sk-\u30ad\u30)", R"("***)"},
        // A key of 8 to 15 bytes loses its cut piece too, where the key would stand as
        // a token of its own; a shorter one only when it stands whole.
        {"sk-9f3a2b7c", dots + "sk-9f", dots + "***"},
        {"sk-9f3a2b7c", dots + "sk-", dots + "sk-"},
        {"sk-9f3a2b7c", dots + "xsk-9f", dots + "xsk-9f"},
        {"dummy-key-x", dots + "dummy-key-", dots + "dummy-key-"},
        {"lm-studio", "key: lm-st", "key: ***"},
        {"lm-studio", "key: lm-", "key: lm-"},
        {"ollama1", dots + "olla", dots + "olla"},
        {"ollama1", dots + "ollama1", dots + "***"},
        {"sk-test-4f9a2c7e1b8d6035", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + c.key + ": " + c.cut_text);
        EXPECT_EQ(mask_secret_cut_at_end(c.cut_text, c.key), c.expected);
    }
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A service that echoes the Basic header it was sent shows the key in Base64, alone or
// as the password (or the name) of "<name>:<password>" with whatever name the client
// put; a key written in other letters is still the key. Both go in error texts, never
// in a reply that is typed.
TEST(SecretMask, TheKeyInBase64OrInOtherLettersGoesFromErrorTexts) {
    const std::string key = "sk-test-4f9a2c7e1b8d6035";
    const std::string slashes = "sk-???~~~-4f9a2c7e1b";  // its Base64 holds "/" and "+"
    struct Case {
        std::string key, text, as_error;
    };
    const std::string s(kSentence);
    const Case cases[] = {
        {key, "Authorization: Basic " + base64_text(key), "Authorization: Basic ***"},
        {key, "Authorization: Basic " + base64_text(":" + key), "Authorization: Basic ***"},
        {key, "Authorization: Basic " + base64_text("user:" + key) + " rejected", "Authorization: Basic *** rejected"},
        {key, "Authorization: Basic " + base64_text("api:" + key), "Authorization: Basic ***"},
        {key, "Authorization: Basic " + base64_text("apikey:" + key), "Authorization: Basic ***"},
        {key, "Authorization: Basic " + base64_text(key + ":"), "Authorization: Basic ***"},
        {key, "Authorization: Basic " + base64_text(key + ":x"), "Authorization: Basic ***"},
        {key, "token=" + base64_text(R"({"key":")" + key + R"("})") + "&x=1", "token=***&x=1"},
        // Glued to what an encoded blank leaves, and in URL-encoded and JSON-escaped forms.
        {key, "auth=Basic%20" + base64_text("user:" + key), "auth=Basic%20***"},
        {slashes, R"({"auth":"Basic )" + replaced(base64_text("u:" + slashes), "/", R"(\/)") + R"("})",
         R"({"auth":"Basic ***"})"},
        {slashes, "auth=" + replaced(replaced(replaced(base64_text(slashes), "/", "%2F"), "+", "%2b"), "=", "%3D"),
         "auth=***"},
        // Other letters: a long key in any case.
        {key, "no such key: SK-TEST-4F9A2C7E1B8D6035.", "no such key: ***."},
        {key, "no such key: Sk-TeSt-4F9a2C7e1B8d6035", "no such key: ***"},
        // A short key: the Base64 of it, or of a credential with it as one half, as a word
        // of its own; never a word that only decodes to it, nor another case of it.
        {"ollama", "Basic " + base64_text("ollama"), "Basic ***"},
        {"ollama", "Basic " + base64_text("user:ollama") + ".", "Basic ***."},
        {"ollama", "Basic " + base64_text("ollama:"), "Basic ***"},
        {"ollama", "Basic " + base64_text("ollamas") + " " + base64_text("user:ollama2"),
         "Basic " + base64_text("ollamas") + " " + base64_text("user:ollama2")},
        {"ollama", "Basic x" + base64_text("ollama"), "Basic x" + base64_text("ollama")},
        {"dummy", "DUMMY Dummy", "DUMMY Dummy"},
        {"none", base64_text("none") + " " + s, "*** Example: the required fix is ready, 12 items, *** missing"},
        // Base64 that holds something else, and a piece of the key's Base64.
        {key, "request id " + base64_text("user:sk-test-4f9a2c7e1b8d603") + " " + base64_text(key).substr(4),
         "request id " + base64_text("user:sk-test-4f9a2c7e1b8d603") + " " + base64_text(key).substr(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key " + c.key + ": " + c.text);
        EXPECT_EQ(mask_secret(c.text, c.key), c.as_error);
        EXPECT_EQ(holds_secret(c.text, c.key), c.text != c.as_error);
        // What is typed changes only where the key stands whole as it was sent.
        const bool whole_key_in_text = c.key.size() >= kWholeKeyMin && c.text.find(c.key) != std::string::npos;
        if (!whole_key_in_text) {
            EXPECT_EQ(mask_secret_in_reply(c.text, c.key), c.text);
        }
    }
}

// A Basic credential cut at the end of a message: its Base64 goes when what is left of it
// holds four bytes or more of the key beyond its public prefix.
TEST(SecretMask, AMessageCutInsideTheKeysBase64LosesThatWord) {
    const std::string key = "sk-test-4f9a2c7e1b8d6035";
    const std::string credential = base64_text("user:" + key);
    struct Case {
        std::string key, cut_text, expected;
    };
    const Case cases[] = {
        {key, "Basic " + credential.substr(0, 20), "Basic ***"},  // "user:sk-test-4f"
        {key, "Basic " + credential.substr(0, 19), "Basic ***"},  // "user:sk-test-4"
        // "user:sk-test-" and "user:sk-test": no more than the prefix every such key has.
        {key, "Basic " + credential.substr(0, 18), "Basic " + credential.substr(0, 18)},
        {key, "Basic " + credential.substr(0, 16), "Basic " + credential.substr(0, 16)},
        {key, "Basic " + base64_text(key).substr(0, 15), "Basic ***"},  // "sk-test-4f9"
        {"ollama12", "Basic " + base64_text("user:ollama12").substr(0, 14), "Basic ***"},  // "user:ollam"
        {"ollama12", "Basic " + base64_text("user:oll").substr(0, 11), "Basic " + base64_text("user:oll").substr(0, 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut_text);
        EXPECT_EQ(mask_secret_cut_at_end(c.cut_text, c.key), c.expected);
        // Not cut, it is no piece of the key.
        EXPECT_EQ(mask_secret(c.cut_text, c.key), c.cut_text);
    }
}

TEST(SecretMask, PublicPrefixes) {
    struct Case {
        const char* key;
        const char* prefix;
    };
    const Case cases[] = {
        {"sk-proj-Ab3dEf9h", "sk-proj-"},
        {"sk-ant-api03-Xy7Z", "sk-ant-api03-"},
        {"sk-or-v1-0123abcd", "sk-or-v1-"},
        {"gsk_4f9a2c7e", "gsk_"},
        {"sk-4f9a2c7e1b8d", "sk-"},
        {"AIzaSyD4f9a2c7e", "AIza"},
        {"sk-no-key-required", "sk-no-key-"},
        {"a-b-c-d-e", "a-b-c-"},           // three segments at most
        {"3f8a9c2e-7b1d-4065", ""},         // a random part: it begins with a digit
        {"sk-abcdefghijk-x", "sk-"},        // a segment of more than eight letters is no name
        {"sk-a1b2c3-x", "sk-"},             // nor one with more than two digits
        {"4f9a2c7e1b8d6035", ""},
        {"dummy", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(public_key_prefix(c.key), c.prefix) << c.key;
}

TEST(SecretMask, NeverCutsACharacterApart) {
    const std::string key = "キー秘密のかぎ12345";  // 26 bytes
    EXPECT_EQ(mask_secret("x" + key + "y", key), "x***y");
    // The text has only part of the key: it stays as it is.
    const std::string part = "x" + key.substr(3) + "y";
    EXPECT_EQ(mask_secret(part, key), part);
    // Cut after its second character: the piece goes whole.
    EXPECT_EQ(mask_secret_cut_at_end("[" + key.substr(0, 6), key), "[***");
}

}  // namespace
}  // namespace koru
