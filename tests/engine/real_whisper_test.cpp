// The engine runner against the real whisper-cli 1.9.1 (built by scripts/build-whisper
// and named by KORU_TEST_WHISPER_CLI), with small fixed-phrase models made at run time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/whisper.h"
#include "engine_home.h"
#include "platform/process.h"
#include "util/recent_events.h"
#include "support/real_engine.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::EngineHome;

// Writes a model that "recognises" `phrase` whatever the audio (nullopt: nothing).
::testing::AssertionResult make_model(const fs::path& out, const std::optional<std::string>& phrase,
                                      bool multilingual) {
    // Runs through /usr/bin/env so that python3 is found on PATH. The phrase, or --empty, chooses
    // what the model emits.
    std::vector<std::string> args = {"python3", testing::fixed_text_model_maker().string(), out.string()};
    if (phrase) args.push_back(*phrase);
    else args.emplace_back("--empty");
    if (multilingual) args.emplace_back("--multilingual");
    platform::ProcessOptions options;
    options.working_dir = out.parent_path();
    // Gives up on a maker that hangs rather than stalling the test.
    options.time_limit = std::chrono::seconds(60);
    auto run = platform::run_process("/usr/bin/env", args, options);
    if (!run) return ::testing::AssertionFailure() << "cannot run python3: " << run.error();
    // Only a normal exit with code 0 counts; a signal, a time-limit stop or a nonzero code fails
    // with the maker's standard error.
    if (run->end != platform::ProcessOutcome::End::exited || run->exit_code != 0) {
        return ::testing::AssertionFailure() << "model maker failed: " << run->err;
    }
    return ::testing::AssertionSuccess();
}

// Skips when no real engine is named. Otherwise it installs that engine as bin/whisper-cli in a
// fresh home, writes a half-second tone as the take, and starts from default settings.
class RealEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto engine = testing::real_whisper_cli();
        if (!engine) GTEST_SKIP() << "KORU_TEST_WHISPER_CLI is not set (scripts/test builds the real whisper-cli)";
        // Fails early when the model maker script is absent, so a later failure is not blamed on
        // the engine.
        ASSERT_TRUE(fs::is_regular_file(testing::fixed_text_model_maker())) << testing::fixed_text_model_maker();
        home_.install_engine("bin/whisper-cli", *engine);
        wav_ = home_.root() / "koru_last.wav";
        testing::write_file_bytes(wav_, testing::tone_wav_bytes(0.5));
        settings_ = default_settings();
    }

    // Ensures the models folder exists and returns the path in the ggml-<name>.bin form the runner
    // looks up; it does not create the file.
    fs::path model_file(const std::string& name) {
        fs::create_directories(home_.data_dir() / "models");
        return home_.data_dir() / "models" / ("ggml-" + name + ".bin");
    }

    EngineHome home_;
    fs::path wav_;
    Settings settings_;
};

struct PhraseCase {
    const char* name;
    std::optional<std::string> phrase;
    bool multilingual;
    std::string language;
    std::string dictionary;
    std::string transcript;
};

TEST_F(RealEngine, TranscriptsThroughTheRealArgumentList) {
    const std::vector<PhraseCase> cases = {
        {"Japanese", " ノーションを Notion に", true, "ja", "", "ノーションを Notion に"},
        {"English, English-only model", " Hello world.", false, "en", "", "Hello world."},
        {"automatic language detection", " 今日は 晴れ。", true, "auto", "", "今日は 晴れ。"},
        {"with the dictionary as prompt", " ノーションを Notion に", true, "ja", "Notion, Slack、GitHub\nFigma",
         "ノーションを Notion に"},
        {"a model that recognises nothing", std::nullopt, false, "ja", "", ""},
    };
    // Successful runs must add nothing to the recent-events log, checked once after all rows.
    const auto events_before = recent_events_snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row reuses the model name "fixed" and rewrites that file, so each run sees only
        // its own row's model.
        settings_.model = "fixed";
        settings_.language = c.language;
        settings_.dictionary = c.dictionary;
        ASSERT_TRUE(make_model(model_file("fixed"), c.phrase, c.multilingual));
        auto r = run_whisper_cli(wav_, settings_);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.transcript);
    }
    EXPECT_EQ(recent_events_snapshot(), events_before);
}

// No model file was written, so the run stops at lookup, the engine never starts, and nothing is
// logged.
TEST_F(RealEngine, AMissingModelIsFoundBeforeTheEngineRuns) {
    settings_.model = "base";
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "モデルが見つかりません: " + model_file("base").string());
    EXPECT_TRUE(recent_events_snapshot().empty());
}

// A file that exists but is not a model gets past lookup. The engine then fails to load it, and
// its standard error becomes the cause after the abnormal-end prefix and is logged as the latest
// event.
TEST_F(RealEngine, AnUnreadableModelIsAnAbnormalEnd) {
    settings_.model = "broken";
    testing::write_file_bytes(model_file("broken"), "not a model");
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("whisper-cli 異常終了: ")) << r.error();
    EXPECT_NE(r.error().find("failed to initialize whisper context"), std::string::npos) << r.error();
    EXPECT_EQ(recent_events_snapshot().back(), r.error());
}

// The engine reports these with exit code 0 and nothing on standard output.
TEST_F(RealEngine, UnreadableAudioAndAnUnknownLanguageAreFailuresNotEmptyTranscripts) {
    settings_.model = "fixed";
    ASSERT_TRUE(make_model(model_file("fixed"), " ノーションを Notion に", true));

    // A count rather than a copy, so this test only demands that each failure below adds exactly
    // one event.
    const std::size_t events_before = recent_events_snapshot().size();
    // Starts with RIFF yet is not a valid WAV, so the engine rejects it only after starting.
    testing::write_file_bytes(wav_, "RIFF but not really a WAV file");
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("whisper-cli 異常終了: ")) << r.error();
    EXPECT_NE(r.error().find("error: failed to read audio file"), std::string::npos) << r.error();

    // Restores valid audio so that the unknown language is the only fault in the second run.
    testing::write_file_bytes(wav_, testing::tone_wav_bytes(0.5));
    settings_.language = "zz";
    r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    // The engine follows the error line with its usage text; the whole is the cause.
    EXPECT_TRUE(r.error().starts_with("whisper-cli 異常終了: ")) << r.error();
    EXPECT_NE(r.error().find("\nerror: unknown language 'zz'\n"), std::string::npos) << r.error();
    EXPECT_EQ(recent_events_snapshot().size(), events_before + 2);
}

}  // namespace
}  // namespace koru
