// The sealed key opened after start-up: what waits for it and what does not, where the
// plain key ends up, and a key that cannot be opened; with the settings file's own
// reading split from the opening as start-up uses them.
#include "config/stored_key_opening.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/data_dir.h"
#include "config/settings_file.h"
#include "support/held_key_opening.h"
#include "support/temp_home.h"
#include "util/hex_text.h"

namespace koru {
namespace {

using testing::HeldKeyOpening;

std::shared_ptr<Guarded<Settings>> shared_defaults() {
    return std::make_shared<Guarded<Settings>>(default_settings());
}

std::string key_in(Guarded<Settings>& settings) { return settings.lock()->ai.api_key; }

TEST(StoredKeyOpening, WhatWaitsRunsOnceTheKeyIsInTheSettingsInTheOrderItCame) {
    auto settings = shared_defaults();
    HeldKeyOpening held(settings, "sk-opened");
    EXPECT_FALSE(held.opening->ready());

    std::vector<std::string> seen;  // the key as each waiting step found it, in order
    std::mutex seen_mutex;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.push_back(what + ":" + key_in(*settings));
    };
    held.opening->when_ready([&] {
        note("first");
        // Given while the held steps run: it still comes after them.
        held.opening->when_ready([&] { note("third"); });
    });
    held.opening->when_ready([&] { note("second"); });
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        held.opening->wait();
        waited = true;
    });
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        EXPECT_TRUE(seen.empty());
    }
    EXPECT_FALSE(waited.load());
    EXPECT_EQ(key_in(*settings), "") << "the settings have no key while it is opened";

    held.release();
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_TRUE(held.opening->ready());
    EXPECT_EQ(seen, (std::vector<std::string>{"first:sk-opened", "second:sk-opened", "third:sk-opened"}));
    EXPECT_EQ(held.opening->key_for(default_settings().ai), "sk-opened");
    // Once ready, a new step runs at once on the caller's thread.
    bool ran = false;
    held.opening->when_ready([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(StoredKeyOpening, OpensNothingWhenNothingIsSealedAndLeavesAnUnreadableKeyEmpty) {
    struct Case {
        const char* name;
        std::string sealed;
        std::string key;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"nothing sealed", "", "", ""},
        {"sealed elsewhere", "enc:v1:" + std::string("00ff"), "",
         "[secret] 復号できませんでした（入力し直しが必要です）: CryptUnprotectData が失敗\n"},
        {"odd length", "enc:v1:abc", "", "[secret] 復号できませんでした（入力し直しが必要です）: hex の長さが不正\n"},
    };
    for (const Case& c : cases) {
        auto settings = shared_defaults();
        StoredKeyOpening opening(settings);
        testing::HeldProtection protection;
        protection.release();
        ::testing::internal::CaptureStderr();
        opening.open(c.sealed, protection);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_TRUE(opening.ready()) << c.name;
        EXPECT_EQ(key_in(*settings), c.key) << c.name;
    }
}

// Start-up reads the file without the protection and opens the sealed key later; the
// two give the record and the lines that loading both at once gives.
TEST(StoredKeyOpening, ReadingThenOpeningGivesWhatLoadingGives) {
    testing::HeldProtection protection;
    protection.release();
    const std::string blob = *protection.protect("sk-テスト");
    const std::vector<std::string> stored = {"", "sk-plain", "keyring:v1", "enc:v1:" + hex_lower(blob), "enc:v1:zz"};
    for (const std::string& s : stored) {
        testing::TempHome home;
        std::filesystem::create_directories(settings_path().parent_path());
        testing::write_file_bytes(settings_path(), R"({"model":"base","ai":{"api_key":")" + s + R"("}})");

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const Settings loaded = load_settings(protection);
        const std::string loaded_out = ::testing::internal::GetCapturedStdout();
        const std::string loaded_err = ::testing::internal::GetCapturedStderr();

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        StoredSettings read = read_settings_file();
        const bool sealed = s.rfind("enc:v1:", 0) == 0;
        EXPECT_EQ(read.sealed_key, sealed ? s : "") << s;
        EXPECT_EQ(read.settings.ai.api_key, sealed ? "" : loaded.ai.api_key) << s;
        EXPECT_EQ(read.settings.model, "base") << s;
        auto settings = std::make_shared<Guarded<Settings>>(read.settings);
        StoredKeyOpening opening(settings);
        opening.open(read.sealed_key, protection);
        const std::string split_out = ::testing::internal::GetCapturedStdout();
        const std::string split_err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(*settings->lock(), loaded) << s;
        EXPECT_EQ(split_out, loaded_out) << s;
        EXPECT_EQ(split_err, loaded_err) << s;
    }
}

}  // namespace
}  // namespace koru
