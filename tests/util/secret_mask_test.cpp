#include "util/secret_mask.h"

#include <gtest/gtest.h>

namespace koru {
namespace {

constexpr std::string_view kKey = "sk-test-4f9a2c7e1b8d6035";

TEST(SecretMask, EveryIdentifyingPieceGoes) {
    struct Case { std::string text, masked; };
    const Case cases[] = {
        {"", ""},
        {"no key here", "no key here"},
        {"Incorrect API key provided: sk-test-4f9a2c7e1b8d6035.", "Incorrect API key provided: ***."},
        {"twice sk-test-4f9a2c7e1b8d6035 and sk-test-4f9a2c7e1b8d6035", "twice *** and ***"},
        // Pieces of at least eight bytes: a key cut short, or only its middle or end.
        {"key=sk-test-4f9", "key=***"},
        {"tail 2c7e1b8d6035", "tail ***"},
        {"mid 4f9a2c7e rest", "mid *** rest"},
        // Shorter pieces stay: services show them on purpose.
        {"sk-t...6035", "sk-t...6035"},
        {"sk-test", "sk-test"},
        // Two pieces back to back, from different places of the key.
        {"1b8d6035sk-test-4f", "******"},
        {"日本語sk-test-4f9a2c7e1b8d6035日本語", "日本語***日本語"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secret(c.text, kKey), c.masked) << c.text;
        EXPECT_EQ(holds_secret(c.text, kKey), c.text != c.masked) << c.text;
    }
}

TEST(SecretMask, ShortSecretsAreMaskedWholeAndEmptyOnesNever) {
    EXPECT_EQ(mask_secret("bad key abc123 given", "abc123"), "bad key *** given");
    EXPECT_EQ(mask_secret("abc12 is not it", "abc123"), "abc12 is not it");
    EXPECT_EQ(mask_secret("anything", ""), "anything");
    EXPECT_FALSE(holds_secret("anything", ""));
}

TEST(SecretMask, NeverCutsACharacterApart) {
    // A key with non-ASCII characters: a piece that begins or ends inside one of them
    // takes the whole character.
    const std::string key = "キー秘密のかぎ12345";
    const std::string text = "x" + key.substr(3) + "y";  // starts at the second character
    const std::string masked = mask_secret(text, key);
    EXPECT_EQ(masked, "x***y");
    // A text that itself holds cut characters loses them with the piece, nothing more.
    const std::string cut = "[" + key.substr(1, 13) + "]";
    EXPECT_EQ(mask_secret(cut, key), "[***]");
}

}  // namespace
}  // namespace koru
