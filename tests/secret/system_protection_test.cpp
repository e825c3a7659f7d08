#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/data_protection.h"
#include "secret/key_file.h"
#include "secret/protections.h"
#include "secret/sealing.h"
#include "seal_tool_run.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"
#ifndef _WIN32
#include "shell/fake_bus_services.h"
#include "support/private_bus.h"
#include "support/session_keyring.h"

#include <libsecret/secret.h>

#include "platform/keyring.h"
#endif

namespace koru {
namespace {

namespace fs = std::filesystem;
using koru::testing::TempHome;

// Each test runs in a process of its own, so system_data_protection() chooses afresh.
class SystemProtectionTest : public ::testing::Test {
protected:
    // A session bus address where nothing listens.
    void without_session_bus() {
        bus_variable_.set("unix:path=" + (home.path() / "no-bus").string());
    }

#ifndef _WIN32
    // A keyring of this test alone, answering, on a session bus of its own: the sealing
    // key it makes is never one that a test beside it makes or finds. False (with the
    // test skipped or failed) when there is none.
    bool own_keyring() {
        if (!koru::testing::SessionKeyring::installed()) {
            skip_reason_ = "no gnome-keyring-daemon";
            return false;
        }
        bus_.emplace();
        if (!bus_->ok()) {
            skip_reason_ = "dbus-daemon could not start a private session bus";
            return false;
        }
        keyring_.emplace(home.path() / "keyring-home", bus_->address());
        EXPECT_TRUE(keyring_->start()) << "the keyring did not come up";
        return keyring_->running();
    }
#endif

    TempHome home;
    koru::testing::ScopedEnvVar bus_variable_{"DBUS_SESSION_BUS_ADDRESS"};
#ifndef _WIN32
    // Takes the sealing key out of this test's keyring again.
    static bool forget_sealing_key() {
        SecretSchema schema{};
        schema.name = "org.koru.DataProtection";
        schema.attributes[0].name = "name";
        schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        GError* error = nullptr;
        const bool cleared = secret_password_clear_sync(&schema, nullptr, &error, "name", "sealing-key-v1", nullptr);
        if (error != nullptr) g_error_free(error);
        return cleared;
    }

    std::string skip_reason_ = "the keyring did not come up";
    std::optional<koru::testing::PrivateBus> bus_;
    std::optional<koru::testing::SessionKeyring> keyring_;
#endif
};

#ifndef _WIN32
#define WITH_A_KEYRING_OF_ITS_OWN() \
    if (!own_keyring()) GTEST_SKIP() << skip_reason_
#endif

TEST_F(SystemProtectionTest, WithoutASecretServiceTheKeyFileIsUsed) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    KORU_SKIP_ON_WINDOWS("Windows seals keys with DPAPI, never with a key file");
    without_session_bus();
    // Opening first: nothing to open with yet, and no key is made for it.
    EXPECT_FALSE(system_data_protection().unprotect(std::string(40, 'x')));
    EXPECT_EQ(system_data_protection_store(), "key-file");
    EXPECT_FALSE(fs::exists(key_file_path()));

    auto blob = system_data_protection().protect("sk-proj-123");
    ASSERT_TRUE(blob) << blob.error();
    ASSERT_TRUE(fs::is_regular_file(key_file_path()));
    if (testing::kPosixFileModes) {
        EXPECT_EQ(fs::status(key_file_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    auto opened = system_data_protection().unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-proj-123");

    auto foreign = SecretKey::generate();
    ASSERT_TRUE(foreign);
    auto sealed_elsewhere = seal_with_key(*foreign, "sk-proj-123");
    ASSERT_TRUE(sealed_elsewhere);
    EXPECT_FALSE(system_data_protection().unprotect(*sealed_elsewhere));
}

#ifndef _WIN32
TEST_F(SystemProtectionTest, WithASecretServiceItsKeyIsUsed) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    WITH_A_KEYRING_OF_ITS_OWN();
    EXPECT_EQ(system_data_protection_store(), "secret-service");
    auto blob = system_data_protection().protect("sk-ant-456");
    ASSERT_TRUE(blob) << blob.error();
    auto opened = system_data_protection().unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-ant-456");
    EXPECT_FALSE(fs::exists(key_file_path())) << "the key file is only for when the keyring is away";
    EXPECT_FALSE(KeyFileProtection().unprotect(*blob));
}

TEST_F(SystemProtectionTest, ABlobSealedWhileTheKeyringWasAwayStillOpens) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    WITH_A_KEYRING_OF_ITS_OWN();
    auto blob = KeyFileProtection().protect("sk-sealed-offline");
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(system_data_protection_store(), "secret-service");
    auto opened = system_data_protection().unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-sealed-offline");
}

TEST_F(SystemProtectionTest, TheKeyringKeyOutlivesTheProcess) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    WITH_A_KEYRING_OF_ITS_OWN();
    const auto work = koru::testing::make_temp_dir("koru-seal-tool");
    const auto outputs = koru::testing::run_seal_tools(work, "system", "sk-from-another-process", 1);
    fs::remove_all(work);
    ASSERT_EQ(outputs.at(0).store, "secret-service");
    auto opened = system_data_protection().unprotect(outputs.at(0).blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-from-another-process");
}

// First uses at once, each in a process of its own, on a keyring that holds no key yet:
// they all seal with the one key the keyring keeps, so every blob opens. The tools
// start spread out, so that one's look for the key falls between another's look and
// its store at some point; a few rounds, the keyring emptied between them.
TEST_F(SystemProtectionTest, FirstUsesAtOnceMakeOneKeyThatOpensEveryBlob) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    WITH_A_KEYRING_OF_ITS_OWN();
    using namespace std::chrono_literals;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto work = koru::testing::make_temp_dir("koru-seal-tool");
        const auto outputs = koru::testing::run_seal_tools(work, "system", "sk-made-at-once", 10, 500us);
        fs::remove_all(work);
        auto kept = platform::keyring_lookup("sealing-key-v1", 3000ms);
        ASSERT_TRUE(kept && *kept) << (kept ? "no key in the keyring" : kept.error());
        const auto key = SecretKey::from_hex(**kept);
        ASSERT_TRUE(key);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(outputs[i].store, "secret-service") << "tool " << i;
            auto opened = open_with_key(*key, outputs[i].blob);
            ASSERT_TRUE(opened) << "tool " << i << ": " << opened.error();
            EXPECT_EQ(*opened, "sk-made-at-once") << "tool " << i;
        }
        EXPECT_FALSE(fs::exists(key_file_path()));
        ASSERT_TRUE(forget_sealing_key());
    }
}
#endif

#ifndef _WIN32
// A keyring that never answers (it owns the Secret Service's name and stays silent):
// the first seal waits for it once and falls back to the key file, and nothing later in
// the process asks it again; a key sealed with the key file's key opens without asking
// it at all, and what was sealed so still opens once it is back.
TEST_F(SystemProtectionTest, AKeyringThatNeverAnswersIsWaitedForOnceAndNotAgain) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    koru::testing::PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    koru::testing::HungService keyring(bus.address(), "org.freedesktop.secrets");
    ASSERT_TRUE(keyring.ok());

    auto offline = KeyFileProtection().protect("sk-offline");
    ASSERT_TRUE(offline) << offline.error();
    auto opened = system_data_protection().unprotect(*offline);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-offline");
    EXPECT_EQ(keyring.calls(), 0) << "opening a key-file blob asked the keyring";
    EXPECT_FALSE(system_data_protection_ready());

    auto first = system_data_protection().protect("sk-first");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(system_data_protection_ready());
    EXPECT_EQ(system_data_protection_store(), "key-file");
    const int asked = keyring.calls();
    EXPECT_GT(asked, 0);

    auto foreign_key = SecretKey::generate();
    ASSERT_TRUE(foreign_key);
    const std::string foreign = *seal_with_key(*foreign_key, "sk-foreign");
    for (int i = 0; i < 3; ++i) {
        auto again = system_data_protection().protect("sk-again");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*KeyFileProtection().unprotect(*again), "sk-again");
        EXPECT_FALSE(system_data_protection().unprotect(foreign));
    }
    EXPECT_EQ(keyring.calls(), asked) << "the keyring was asked again after it had not answered";
}
#endif

}  // namespace
}  // namespace koru
