// The API key sealed by the Windows data-protection service: round trips, and blobs
// that are damaged or not blobs at all.
#include "platform/windows/dpapi_protection.h"

#include <gtest/gtest.h>

#include <string>

#include "config/data_dir.h"
#include "config/settings_file.h"
#include "secret/protections.h"
#include "support/temp_home.h"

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

TEST(DpapiProtection, RefusesDamagedBlobsAndOtherBytes) {
    DpapiProtection dpapi;
    auto blob = dpapi.protect("sk-damage-me");
    ASSERT_TRUE(blob);
    // Bytes of the sealed data and of its signature, both at the blob's end. (Wine
    // does not check every header field, so no damage in the header is tried.)
    const auto flipped_at = [&](std::size_t from_end) {
        std::string damaged = *blob;
        damaged[damaged.size() - from_end] = static_cast<char>(damaged[damaged.size() - from_end] ^ 0x5a);
        return damaged;
    };
    const std::string cases[] = {flipped_at(1), flipped_at(30), blob->substr(0, blob->size() - 1), "",
                                 "not a blob"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto plain = dpapi.unprotect(cases[i]);
        ASSERT_FALSE(plain) << "case " << i;
        EXPECT_EQ(plain.error(), "CryptUnprotectData が失敗");
    }
}

TEST(DpapiProtection, IsTheSystemsProtection) {
    EXPECT_EQ(system_data_protection_store(), "dpapi");
    auto blob = DpapiProtection().protect("sk-system");
    ASSERT_TRUE(blob);
    EXPECT_EQ(system_data_protection().unprotect(*blob).value(), "sk-system");
}

TEST(DpapiProtection, TheSettingsFileHoldsTheKeySealedAndADamagedBlobIsNoKey) {
    testing::TempHome home;
    DpapiProtection dpapi;
    Settings settings;
    settings.ai.api_key = "sk-日本語-key";
    ASSERT_TRUE(save_settings(settings, dpapi));
    const std::string file = testing::read_file_bytes(settings_path());
    EXPECT_EQ(file.find("sk-"), std::string::npos);
    const std::size_t value = file.find("\"enc:v1:");
    ASSERT_NE(value, std::string::npos);
    EXPECT_EQ(load_settings(dpapi).ai.api_key, "sk-日本語-key");

    // The blob's last byte (inside its signature) changed in the file.
    std::string damaged = file;
    const std::size_t last_digit = damaged.find('"', value + 1) - 1;
    damaged[last_digit] = damaged[last_digit] == '0' ? '1' : '0';
    testing::write_file_bytes(settings_path(), damaged);
    ::testing::internal::CaptureStderr();
    const Settings loaded = load_settings(dpapi);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.ai.api_key, "");
    EXPECT_NE(log.find("[secret] 復号できませんでした（入力し直しが必要です）: CryptUnprotectData が失敗"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace koru::platform
