// Starting a program that lives on by itself: its arguments arrive untouched (no shell
// in between), it gets the user's environment without what koru set for itself, and a
// program that cannot be started is reported.
#include "platform/detached_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/linux/own_environment.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

std::string wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return testing::read_file_bytes(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "<never written>";
}

TEST(StartDetached, ArgumentsArriveAsGiven) {
    const fs::path dir = testing::make_temp_dir("koru-detached");
    const fs::path out = dir / "out.txt";
    const std::string script = "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
    ASSERT_TRUE(start_detached("sh", {"-c", script, out.string(), "a b", "c\"d", "$(e)", ""}).ok());
    EXPECT_EQ(wait_for_file(out), "a b\nc\"d\n$(e)\n\n");
    fs::remove_all(dir);
}

TEST(StartDetached, TheProgramGetsTheUsersEnvironmentWithoutKorusOwnSettings) {
    // Which variables koru set itself is kept once per process.
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    testing::ScopedEnvVar ours("KORU_TEST_OWN_SETTING", std::nullopt);
    testing::ScopedEnvVar users("KORU_TEST_USERS_SETTING", "the user's");
    set_own_environment_default("KORU_TEST_OWN_SETTING", "koru's");
    set_own_environment_default("KORU_TEST_USERS_SETTING", "koru's");
    // koru itself (and the web processes it starts) sees its own value, and the user's
    // where the user set one.
    EXPECT_STREQ(std::getenv("KORU_TEST_OWN_SETTING"), "koru's");
    EXPECT_STREQ(std::getenv("KORU_TEST_USERS_SETTING"), "the user's");

    const fs::path dir = testing::make_temp_dir("koru-detached");
    const fs::path out = dir / "out.txt";
    const std::string script =
        "printf '%s|%s' \"${KORU_TEST_OWN_SETTING-unset}\" \"$KORU_TEST_USERS_SETTING\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
    ASSERT_TRUE(start_detached("sh", {"-c", script, out.string()}).ok());
    EXPECT_EQ(wait_for_file(out), "unset|the user's");
    fs::remove_all(dir);
}

TEST(StartDetached, FailuresAreReported) {
    EXPECT_EQ(start_detached("koru-no-such-program", {}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(start_detached("/nonexistent/program", {}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(start_detached("/tmp", {}).error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace koru::platform
