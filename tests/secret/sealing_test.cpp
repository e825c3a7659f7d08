#include "secret/sealing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace koru {
namespace {

SecretKey new_key() {
    auto key = SecretKey::generate();
    EXPECT_TRUE(key) << key.error();
    return *key;
}

TEST(SealingTest, RoundTripsAnyBytes) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i % 256);
    const std::string cases[] = {"", "sk-proj-abc123", "日本語のキー🔑", binary};
    const SecretKey key = new_key();
    for (const auto& plain : cases) {
        auto blob = seal_with_key(key, plain);
        ASSERT_TRUE(blob) << blob.error();
        EXPECT_EQ(blob->size(), 1 + kSealNonceSize + plain.size() + kSealTagSize);
        EXPECT_EQ(static_cast<unsigned char>((*blob)[0]), kSealVersion);
        if (plain.size() >= 8) {
            EXPECT_EQ(blob->find(plain), std::string::npos) << "plain text in the blob";
        }
        auto opened = open_with_key(key, *blob);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(SealingTest, EachSealUsesAFreshNonce) {
    const SecretKey key = new_key();
    auto a = seal_with_key(key, "same");
    auto b = seal_with_key(key, "same");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->substr(1, kSealNonceSize), b->substr(1, kSealNonceSize));
    EXPECT_NE(*a, *b);
}

TEST(SealingTest, AnAlteredByteAnywhereIsRefused) {
    const SecretKey key = new_key();
    auto blob = seal_with_key(key, "sk-secret");
    ASSERT_TRUE(blob);
    for (std::size_t i = 0; i < blob->size(); ++i) {
        std::string altered = *blob;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_FALSE(open_with_key(key, altered)) << "byte " << i;
    }
}

TEST(SealingTest, AnotherKeyIsRefused) {
    auto blob = seal_with_key(new_key(), "sk-secret");
    ASSERT_TRUE(blob);
    auto opened = open_with_key(new_key(), *blob);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
}

TEST(SealingTest, ShortOrGarbageBlobsAreRefused) {
    const SecretKey key = new_key();
    auto blob = seal_with_key(key, "sk-secret");
    ASSERT_TRUE(blob);
    for (std::size_t n = 0; n < blob->size(); ++n) {
        EXPECT_FALSE(open_with_key(key, blob->substr(0, n))) << "first " << n << " bytes";
        EXPECT_FALSE(open_with_key(key, blob->substr(blob->size() - n))) << "last " << n << " bytes";
    }
    std::string other_version = *blob;
    other_version[0] = 0x02;
    const std::string garbage[] = {
        std::string(1 + kSealNonceSize + kSealTagSize, '\0'),
        std::string(100, '\xff'),
        other_version,
        "enc:v1:00",
    };
    for (const auto& g : garbage) EXPECT_FALSE(open_with_key(key, g));
}

TEST(SealingTest, KeysFromTextMustBeWhole) {
    auto key = SecretKey::generate();
    ASSERT_TRUE(key);
    std::string hex = key->to_hex();
    ASSERT_EQ(hex.size(), 64u);
    auto back = SecretKey::from_hex(hex);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bytes(), key->bytes());
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(SecretKey::from_hex(upper));
    const std::string bad[] = {"", hex.substr(1), hex + "0", std::string(63, '0') + "g"};
    for (const auto& b : bad) EXPECT_FALSE(SecretKey::from_hex(b)) << b;
    EXPECT_FALSE(SecretKey::from_bytes(std::string(31, 'x')));
    EXPECT_FALSE(SecretKey::from_bytes(std::string(33, 'x')));
}

}  // namespace
}  // namespace koru
