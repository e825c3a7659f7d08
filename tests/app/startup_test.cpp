// The set-up step's pieces that need no window: the legacy file, the login flag and
// the engine check's log line.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/locate.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using koru::testing::TempHome;

// Each case puts something at the legacy account path, runs the removal with both streams
// captured, and checks the output and whether the path is gone; a non-empty folder there stays and
// yields an error line on stderr.
TEST(LegacyAccountFile, DeletedWhenPresentReportedWhenItCannotBe) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* out;
        const char* err;
        bool gone;
    };
    const Case cases[] = {
        {"absent", [](const fs::path&) {}, "", "", true},
        {"file", [](const fs::path& p) { koru::testing::write_file_bytes(p, "{}"); },
         "[startup] 旧版のログイン情報を削除しました\n", "", true},
        {"folder in the way", [](const fs::path& p) { fs::create_directories(p / "inner"); }, "",
         "[startup] 旧版のログイン情報を削除できません: ", false},
    };
    for (const auto& c : cases) {
        TempHome home;
        // The data folder is made first, so each case differs only in what sits at account.json.
        fs::create_directories(home.data_dir());
        const fs::path legacy = home.data_dir() / "account.json";
        c.make(legacy);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        remove_legacy_account_file();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.out) << c.what;
        // Only the start is compared, because the text after the colon comes from the failed
        // removal rather than from a fixed string.
        EXPECT_TRUE(err.starts_with(c.err)) << c.what << ": " << err;
        // starts_with an empty prefix always holds, so the cases that expect no error demand an
        // empty stderr outright.
        if (std::string(c.err).empty()) {
            EXPECT_EQ(err, "") << c.what;
        }
        EXPECT_EQ(!fs::exists(legacy), c.gone) << c.what;
    }
}

TEST(LoginFlag, OnlyTheExactArgumentAfterTheProgramName) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    const Case cases[] = {
        {{"koru"}, false},
        {{"koru", "--autostart"}, true},
        {{"koru", "--verbose", "--autostart", "x"}, true},
        {{"koru", "--AUTOSTART"}, false},
        {{"koru", "--autostart=1"}, false},
        {{"koru", "--autostart "}, false},
        {{"--autostart"}, false},  // the program's own name is not an argument
        {{}, false},
    };
    // The flag counts only when an element after the first is exactly "--autostart"; another
    // letter case, a value, a trailing space, the flag as the sole element or no elements at all
    // give false.
    for (const auto& c : cases) EXPECT_EQ(started_at_login(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(EngineCheck, NamesWhatIsMissingOrWhatWasFound) {
    TempHome home;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // With a fresh home nothing is installed, so the check writes nothing to stdout and a
    // not-ready line naming whisper-cli to stderr.
    engine_check_thread("small");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("[whisper] 準備未完了: whisper-cli が見つかりません")) << err;

    // The engine in the CUDA folder and the model present.
    const fs::path engine = home.data_dir() / "bin-cuda" / "whisper-cli";
    fs::create_directories(engine.parent_path());
    koru::testing::write_file_bytes(engine, "#!/bin/sh\n");
    // Gives the owner read, write and execute rights on the script.
    fs::permissions(engine, fs::perms::owner_all);
    const fs::path model = model_path("small");
    fs::create_directories(model.parent_path());
    koru::testing::write_file_bytes(model, "model");
    ::testing::internal::CaptureStdout();
    engine_check_thread("small");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[whisper] 準備OK  backend=GPU (CUDA)  bin=" + engine.string() + "  model=" + model.string() + "\n");
}

}  // namespace
}  // namespace koru
