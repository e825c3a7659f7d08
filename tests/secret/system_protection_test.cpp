#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
#endif

namespace koru {
namespace {

namespace fs = std::filesystem;
using koru::testing::TempHome;

bool secret_service_running() { return std::getenv("KORU_TEST_SECRET_SERVICE") != nullptr; }

#define SKIP_WITHOUT_SECRET_SERVICE()                                                                   \
    if (!secret_service_running())                                                                      \
    GTEST_SKIP() << "no Secret Service in this run (KORU_TEST_SECRET_SERVICE is unset; "                \
                    "./scripts/test starts gnome-keyring)"

// Each test runs in a process of its own, so system_data_protection() chooses afresh.
class SystemProtectionTest : public ::testing::Test {
protected:
    // A session bus address where nothing listens.
    void without_session_bus() {
        bus_variable_.set("unix:path=" + (home.path() / "no-bus").string());
    }

    TempHome home;
    koru::testing::ScopedEnvVar bus_variable_{"DBUS_SESSION_BUS_ADDRESS"};
};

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

TEST_F(SystemProtectionTest, WithASecretServiceItsKeyIsUsed) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    SKIP_WITHOUT_SECRET_SERVICE();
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
    SKIP_WITHOUT_SECRET_SERVICE();
    auto blob = KeyFileProtection().protect("sk-sealed-offline");
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(system_data_protection_store(), "secret-service");
    auto opened = system_data_protection().unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-sealed-offline");
}

TEST_F(SystemProtectionTest, TheKeyringKeyOutlivesTheProcess) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    SKIP_WITHOUT_SECRET_SERVICE();
    const auto work = koru::testing::make_temp_dir("koru-seal-tool");
    const auto outputs = koru::testing::run_seal_tools(work, "system", "sk-from-another-process", 1);
    fs::remove_all(work);
    ASSERT_EQ(outputs.at(0).store, "secret-service");
    auto opened = system_data_protection().unprotect(outputs.at(0).blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-from-another-process");
}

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
