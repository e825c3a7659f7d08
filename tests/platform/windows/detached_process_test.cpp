#include "platform/detached_process.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/env_vars.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

// The stand-in engine records its arguments (NUL-separated, after four fields of its own).
std::vector<std::string> recorded_args(const fs::path& record) {
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string bytes = koru::testing::read_file_bytes(record);
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 4) return {};
    return {fields.begin() + 4, fields.end()};
}

TEST(StartDetached, PassesEachArgumentWholeAndReturnsAtOnce) {
    const fs::path dir = koru::testing::make_temp_dir("koru-detached");
    const fs::path record = dir / "record";
    koru::testing::set_env("KORU_STAND_IN_RECORD", record);
    koru::testing::set_env("KORU_STAND_IN_SLEEP_MS", "3000");
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> args = {"url.dll,FileProtocolHandler", "https://example.com/a b?q=\"x\"&y=1"};
    ASSERT_TRUE(start_detached(fs::path(KORU_STAND_IN_WHISPER).string(), args));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "not waited for";
    koru::testing::unset_env("KORU_STAND_IN_RECORD");
    koru::testing::unset_env("KORU_STAND_IN_SLEEP_MS");
    EXPECT_EQ(recorded_args(record), args);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fs::remove_all(dir);
}

TEST(StartDetached, AProgramThatCannotBeFoundIsAFailure) {
    auto st = start_detached("koru-no-such-program.exe", {"x"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("(os error 2)"), std::string::npos) << st.error();
    EXPECT_FALSE(start_detached("", {}));
}

}  // namespace
}  // namespace koru::platform
