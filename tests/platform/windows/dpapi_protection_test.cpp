// The API key sealed by the Windows data-protection service: round trips, and blobs
// that are damaged or not blobs at all.
#include "platform/windows/dpapi_protection.h"

#include <gtest/gtest.h>

#include <string>

#include "secret/protections.h"

namespace koru::platform {
namespace {

TEST(DpapiProtection, OpensWhatItSealed) {
    DpapiProtection dpapi;
    const std::string keys[] = {"sk-test-0123456789", "日本語のキー😀", std::string("nul\0inside", 10),
                                std::string(4096, 'k')};
    for (const std::string& key : keys) {
        auto blob = dpapi.protect(key);
        ASSERT_TRUE(blob) << blob.error();
        EXPECT_EQ(blob->find(key), std::string::npos);  // the key is not in the blob in clear
        auto plain = dpapi.unprotect(*blob);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, key);
    }
}

TEST(DpapiProtection, RefusesDamagedAndForeignBlobs) {
    DpapiProtection dpapi;
    auto blob = dpapi.protect("sk-damage-me");
    ASSERT_TRUE(blob);
    std::string flipped = *blob;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
    std::string last_flipped = *blob;
    last_flipped.back() = static_cast<char>(last_flipped.back() ^ 0x01);
    const std::string cases[] = {flipped, last_flipped, blob->substr(0, blob->size() - 1), "", "not a blob"};
    for (const std::string& bad : cases) {
        auto plain = dpapi.unprotect(bad);
        ASSERT_FALSE(plain) << bad.size();
        EXPECT_EQ(plain.error(), "CryptUnprotectData が失敗");
    }
}

TEST(DpapiProtection, IsTheSystemsProtection) {
    EXPECT_EQ(system_data_protection_store(), "dpapi");
    auto blob = DpapiProtection().protect("sk-system");
    ASSERT_TRUE(blob);
    EXPECT_EQ(system_data_protection().unprotect(*blob).value(), "sk-system");
}

}  // namespace
}  // namespace koru::platform
