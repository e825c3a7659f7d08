#include "platform/detached_process.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/env_vars.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

// The stand-in engine records its arguments (NUL-separated, after four fields of its
// own); nothing until the record is whole (the stand-in writes it in one go, so the
// last argument's NUL ends it).
std::vector<std::string> recorded_args(const std::string& bytes) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) return {};
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 4) return {};
    return {fields.begin() + 4, fields.end()};
}

TEST(StartDetached, PassesEachArgumentWholeAndReturnsAtOnce) {
    const fs::path dir = koru::testing::make_temp_dir("koru-detached");
    const fs::path record = dir / "record", go = dir / "go", done = dir / "done";
    std::vector<std::string> recorded;
    {
        // The stand-in ends only when the test lets it: had the start waited for it,
        // the start would not have returned before the test wrote "go".
        koru::testing::ScopedEnvVar record_variable("KORU_STAND_IN_RECORD", record);
        koru::testing::ScopedEnvVar wait_variable("KORU_STAND_IN_WAIT_FOR", go);
        koru::testing::ScopedEnvVar done_variable("KORU_STAND_IN_DONE", done);
        const std::vector<std::string> args = {"url.dll,FileProtocolHandler", "https://example.com/a b?q=\"x\"&y=1"};
        ASSERT_TRUE(start_detached(fs::path(KORU_STAND_IN_WHISPER).string(), args));
        EXPECT_FALSE(fs::exists(done)) << "the start waited for the program";
        EXPECT_TRUE(koru::testing::wait_until([&] {
            return (recorded = recorded_args(koru::testing::read_file_bytes(record))) == args;
        })) << recorded.size();
    }
    koru::testing::write_file_bytes(go, "");
    EXPECT_TRUE(koru::testing::wait_until([&] { return fs::exists(done); }, std::chrono::seconds(60)));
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
