// The spoken-correction worker end to end with the stand-in engine (and, where it is
// available, the real whisper-cli): the rule learned and saved, the events in order,
// the last text re-typed without Enter, and every way it stops early.
#include "pipeline/correction_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "config/settings_json.h"
#include "pipeline/worker_launcher.h"
#include "pipeline_rig.h"
#include "platform/process.h"
#include "util/recent_events.h"
#include "support/held_key_opening.h"
#include "support/real_engine.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::EmittedEvent;
using testing::InjectCall;
using testing::PipelineRig;

// Builds the exact event the worker emits for a status line: kind "status" with the text
// JSON-encoded, so a comparison also checks quoting and escaping.
EmittedEvent status(const std::string& text) { return {"status", nlohmann::json(text).dump()}; }
// The three status payloads these tests compare against: one when recognition starts, one when the
// transcript does not read as a correction, and one after the example pair is learned.
const EmittedEvent kRecognising = status("訂正を認識中…");
const EmittedEvent kNotUnderstood = status("訂正を認識できませんでした（例:「ノーションを Notion に」）");
const EmittedEvent kLearnedNotion = status("覚えました：ノーション → Notion");

// Each test gets a fresh PipelineRig, its own copy of the job's settings, and whatever the last
// run printed to stdout and stderr.
class CorrectionWorker : public ::testing::Test {
protected:
    // The job's copy and the shared record are deliberately different, so each assertion shows
    // which record learning changed and which one was written to disk.
    void SetUp() override {
        settings_ = default_settings();
        settings_.model = "small";
        settings_.personal_learning = true;
        // The re-typing expectations below keep Enter false even with this set, so the re-typed
        // text is never submitted.
        settings_.auto_enter = true;  // never used for the re-typing
        // The shared record differs from the job's copy: learning works on the shared one.
        Settings shared = settings_;
        shared.dictionary = "共有の辞書";
        // This single rule in the shared record, and not in the job's copy, is what lets a test
        // see that learning appended to the shared record.
        shared.replacements = {{"a", "b", true}};
        *rig_.state.settings->lock() = shared;
    }

    // Runs the worker on this thread, capturing both streams around the call, so out_ and err_
    // hold exactly what this one run printed.
    void run(CorrectionJob job) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        correction_worker(std::move(job), rig_.deps);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
    }
    // The usual run: a rig-made job built from settings_, which uses the rig's default recorded
    // take.
    void run() { run(rig_.correction_job(settings_)); }

    // Returns a copy taken under the lock, so a test compares a snapshot and never holds the lock
    // across an assertion.
    Settings shared() { return *rig_.state.settings->lock(); }
    // The expected event is built from the shared record after the run, so it matches only if the
    // worker emitted the compact JSON of the final record.
    EmittedEvent settings_changed() { return {"settings-changed", settings_to_compact_json(shared())}; }
    fs::path settings_file() const { return rig_.data_dir() / "settings.json"; }
    // Reads the file back through the rig's protection, so comparing it with shared() checks that
    // the save wrote the whole record.
    Settings saved() { return load_settings(rig_.protection); }

    PipelineRig rig_;
    Settings settings_;
    std::string out_, err_;
};

TEST_F(CorrectionWorker, LearnsTheRuleSavesItAndRetypesTheLastTextWithoutEnter) {
    // The engine output starts with a newline and a space; the stdout line below shows the phrase
    // without them, so the worker trims the transcript.
    rig_.engine_says("\n ノーションを Notion に");
    rig_.set_last_text("ノーションで共有、ノーションに保存");
    run();

    // The learned pair is appended after the existing rule, never put before it, and is stored
    // with its flag set to true.
    const std::vector<Replacement> rules = {{"a", "b", true}, {"ノーション", "Notion", true}};
    EXPECT_EQ(shared().replacements, rules);
    // The dictionary is still the shared one; had the worker written back the job's copy, this
    // value would have been lost.
    EXPECT_EQ(shared().dictionary, "共有の辞書");
    EXPECT_EQ(saved(), shared());
    // Order matters: recognising first, then settings-changed for the new record, then the learned
    // message.
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed(), kLearnedNotion}));
    // Every occurrence in the last text is replaced. The second field follows restore_clipboard
    // (compare the test that turns it off), and the third, Enter, is false.
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"Notionで共有、Notionに保存", true, false}}));
    EXPECT_EQ(rig_.last_text(), "Notionで共有、Notionに保存");
    EXPECT_EQ(out_, "[correction] 認識: 「ノーションを Notion に」\n");
    EXPECT_EQ(err_, "");
    // A successful learning leaves exactly one entry in the recent events.
    EXPECT_EQ(recent_events_snapshot(), (std::vector<std::string>{"correction: 訂正ルールを学習"}));
}

// A rule learned while start-up still opens the stored key is saved once the key is
// open: the whole record goes to the file, and a save before would write the key away.
TEST_F(CorrectionWorker, ARuleLearnedWhileTheStoredKeyOpensIsSavedWithTheKey) {
    rig_.engine_says("\n ノーションを Notion に");
    // Keeps the stored key's opening unfinished until release(), so the worker is caught between
    // recognising and saving.
    testing::HeldKeyOpening held(rig_.state.settings, "sk-opened");
    PipelineDeps deps = rig_.deps;
    deps.stored_key = held.opening.get();
    std::thread worker([&] { correction_worker(rig_.correction_job(settings_), deps); });
    // The first event is recognising; once it is seen, the worker is past recognition but must not
    // have saved yet.
    ASSERT_TRUE(rig_.app->wait_for([](const auto& events) { return !events.empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(settings_file())) << "saved before the key was open";
    // Releasing lets the opening finish; the worker then saves and ends, and join makes the file
    // checks below deterministic.
    held.release();
    worker.join();

    const Settings stored = saved();
    // The file holds the key that was opened, which shows the save waited for it instead of
    // writing a record without a key.
    EXPECT_EQ(stored.ai.api_key, "sk-opened");
    EXPECT_EQ(stored.replacements, (std::vector<Replacement>{{"a", "b", true}, {"ノーション", "Notion", true}}));
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed(), kLearnedNotion}));
}

TEST_F(CorrectionWorker, AKnownPairIsNotAddedAgainButEverythingElseHappens) {
    Settings s = shared();
    // The pair is already known, with its flag false; the expected rules show it is neither added
    // a second time nor changed to true.
    s.replacements = {{"ノーション", "Notion", false}};
    *rig_.state.settings->lock() = s;
    settings_.restore_clipboard = false;
    // A different phrasing of the same correction still yields the pair.
    rig_.engine_says("\n ノーションじゃなくて Notion");
    rig_.set_last_text("Notion は便利");  // no "ノーション" in it: typed unchanged
    run();

    EXPECT_EQ(shared().replacements, (std::vector<Replacement>{{"ノーション", "Notion", false}}));
    EXPECT_EQ(saved(), shared());
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed(), kLearnedNotion}));
    // With restore_clipboard off, the second field of the call is false; the text is typed as it
    // stands because it holds nothing to replace.
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"Notion は便利", false, false}}));
}

// The rig's last text starts empty, so nothing is typed, and the last text stays empty rather than
// becoming the corrected text.
TEST_F(CorrectionWorker, WithNoLastTextTheRuleIsLearnedAndNothingTyped) {
    rig_.engine_says("\n ノーションは Notion だね");
    run();

    EXPECT_EQ(shared().replacements.back(), (Replacement{"ノーション", "Notion", true}));
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed(), kLearnedNotion}));
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_EQ(rig_.last_text(), "");
}

TEST_F(CorrectionWorker, ARuleThatCannotBeSavedStaysInMemoryAndIsStillAnnounced) {
    // A directory at the settings file's path makes the save fail, while the rest of the worker's
    // path still runs.
    fs::create_directories(settings_file());  // a directory where the file goes
    rig_.engine_says("\n ノーションを Notion にして");
    rig_.set_last_text("ノーション");
    run();

    EXPECT_EQ(shared().replacements.back(), (Replacement{"ノーション", "Notion", true}));
    // The save error goes to stderr with a prefix; the rest of the message comes from the settings
    // layer, so only the start is checked.
    EXPECT_TRUE(err_.starts_with("[correction] ルール保存失敗: 設定の保存に失敗: ")) << err_;
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed(), kLearnedNotion}));
    EXPECT_EQ(rig_.last_text(), "Notion");
}

TEST_F(CorrectionWorker, AFailedRetypeIsLoggedAndTheLastTextStillUpdated) {
    // Injection fails, yet the last text is still replaced with the corrected one, and the learned
    // message stays the final event.
    rig_.injector.failure = "clipboard set: no display";
    rig_.engine_says("\n ノーションを Notion に");
    rig_.set_last_text("ノーション");
    run();

    EXPECT_EQ(err_, "[correction] 入れ直し失敗: clipboard set: no display\n");
    EXPECT_EQ(rig_.last_text(), "Notion");
    EXPECT_EQ(rig_.app->events().back(), kLearnedNotion);
}

// Every way the worker ends before it learns anything.
TEST_F(CorrectionWorker, EarlyEnds) {
    // One row per early end: learning on or off, the length of the take in seconds, what the
    // engine prints and its exit code, and the events and stderr expected.
    struct Case {
        const char* name;
        bool learning;
        double seconds;
        const char* out;
        const char* err;
        int exit_code;
        std::vector<EmittedEvent> events;
        const char* log;
    };
    const Case cases[] = {
        {"personal learning switched off", false, 0.5, "\n ノーションを Notion に", "", 0, {status("")}, ""},
        {"too short", true, 0.1, "\n ノーションを Notion に", "", 0, {status("")}, ""},
        {"engine failure", true, 0.5, "", "boom\n", 2, {kRecognising, status("認識エラー: whisper-cli 異常終了: boom")},
         "[correction] 認識エラー: whisper-cli 異常終了: boom\n"},
        {"empty transcript", true, 0.5, "\n", "", 0, {kRecognising, status("")}, ""},
        {"not a correction", true, 0.5, "\n ありがとう", "", 0, {kRecognising, kNotUnderstood}, ""},
        {"both sides the same", true, 0.5, "\n Notion を Notion に", "", 0, {kRecognising, kNotUnderstood}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The events and the last text are reset each round, because the rig is shared by all the
        // cases.
        rig_.app->clear();
        settings_.personal_learning = c.learning;
        rig_.engine_says(c.out, c.err, c.exit_code);
        rig_.set_last_text("ノーション");
        CorrectionJob job = rig_.correction_job(settings_);
        // Replaces the job's samples with a take of the row's length, which is how the "too short"
        // row is produced.
        job.samples = PipelineRig::take(c.seconds);
        run(std::move(job));
        EXPECT_EQ(rig_.app->events(), c.events);
        EXPECT_EQ(err_, c.log);
        // In every row the rules, the file, the typing and the last text are left as they were.
        EXPECT_EQ(shared().replacements, (std::vector<Replacement>{{"a", "b", true}}));
        EXPECT_FALSE(fs::exists(settings_file()));
        EXPECT_TRUE(rig_.injector.calls().empty());
        EXPECT_EQ(rig_.last_text(), "ノーション");
    }
    // Recent events accumulate over every row; the only entry allowed is the one from the
    // engine-failure row.
    EXPECT_TRUE(recent_events_snapshot().size() <= 1u);  // only the engine's own failure line
}

TEST_F(CorrectionWorker, WithoutAMicrophoneATakeSaysSo) {
    (void)rig_.start_capture_without_device();
    CorrectionJob job = rig_.correction_job(settings_);
    rig_.take_from_recorder(job.samples, job.sample_rate);
    run(std::move(job));
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{status("入力デバイスが見つかりません")}));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_TRUE(rig_.injector.calls().empty());
}

TEST_F(CorrectionWorker, APoisonedSettingsLockEndsTheWorkerBeforeLearning) {
    // A poisoned settings lock stops the worker after recognising: nothing is learned, saved or
    // typed, and the last text is unchanged.
    rig_.state.settings->poison();
    rig_.engine_says("\n ノーションを Notion に");
    rig_.set_last_text("ノーション");
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising}));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_EQ(rig_.last_text(), "ノーション");
}

TEST_F(CorrectionWorker, APoisonedLastTextEndsTheWorkerAfterLearning) {
    rig_.set_last_text("ノーション");
    // Poisoning the last text's lock lets learning and saving finish, but stops the worker before
    // the learned message, the typing and the recent-events entry.
    rig_.state.last_text->poison();
    rig_.engine_says("\n ノーションを Notion に");
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed()}));
    EXPECT_EQ(saved().replacements.back(), (Replacement{"ノーション", "Notion", true}));
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_TRUE(recent_events_snapshot().empty());
}

// Two workers that learn the same pair at once add it once.
TEST_F(CorrectionWorker, TwoWorkersLearningTheSamePairAddItOnce) {
    rig_.engine_says("\n ノーションを Notion に");
    // The launcher runs each job on a thread of its own, so the two workers really overlap; stdout
    // is captured so their log lines do not interleave with the test output.
    auto launcher = make_worker_launcher(rig_.deps);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(launcher->start_correction(rig_.correction_job(settings_)));
    ASSERT_TRUE(launcher->start_correction(rig_.correction_job(settings_)));
    const bool both = rig_.app->wait_for([](const std::vector<EmittedEvent>& events) {
        return std::count(events.begin(), events.end(), kLearnedNotion) == 2;
    });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(both);
    // Both workers announce the pair, but the record and the file hold it only once.
    EXPECT_EQ(shared().replacements, (std::vector<Replacement>{{"a", "b", true}, {"ノーション", "Notion", true}}));
    EXPECT_EQ(saved(), shared());
}

// A worker that fails with an exception ends alone; the lock it held stays poisoned,
// and the next worker takes the poisoned-lock path instead of the process ending.
TEST_F(CorrectionWorker, AFailingWorkerEndsAloneAndLeavesItsLockPoisoned) {
    // protect throws instead of returning an error, so the failure escapes as an exception from
    // inside the worker.
    class ThrowingProtection : public DataProtection {
    public:
        Result<std::string> protect(std::string_view) override { throw std::runtime_error("store gone"); }
        Result<std::string> unprotect(std::string_view) override { return Err("no"); }
    } throwing;
    Settings s = shared();
    // The shared record gets a key before the worker starts.
    s.ai.api_key = "sk-test";
    *rig_.state.settings->lock() = s;
    rig_.engine_says("\n ノーションを Notion に");
    rig_.set_last_text("ノーション");
    PipelineDeps deps = rig_.deps;
    deps.protection = &throwing;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(make_worker_launcher(deps)->start_correction(rig_.correction_job(settings_)));
    // The worker runs on the launcher's thread, so the test polls for the poisoned lock for up to
    // ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rig_.state.settings->is_poisoned() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)::testing::internal::GetCapturedStderr();
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rig_.state.settings->is_poisoned());

    rig_.app->clear();
    // A second worker, run on this thread with the lock still poisoned, ends after recognising
    // instead of taking the process down.
    run();
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising}));
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_EQ(rig_.last_text(), "ノーション");
}

// ---- with the real engine ----

TEST_F(CorrectionWorker, TheRealEngineTurnsTheSpokenPhraseIntoTheRule) {
    // Skipped unless a real whisper-cli is provided; a Python script then builds a model file that
    // makes the engine transcribe a fixed text.
    const auto engine = testing::real_whisper_cli();
    if (!engine) GTEST_SKIP() << "KORU_TEST_WHISPER_CLI is not set (scripts/test builds the real whisper-cli)";
    ASSERT_TRUE(fs::is_regular_file(testing::fixed_text_model_maker())) << testing::fixed_text_model_maker();
    rig_.engine_home().install_engine("bin/whisper-cli", *engine);
    // Setting model "fixed" below selects this file, which is made in the data directory's models
    // folder.
    const fs::path model = rig_.data_dir() / "models" / "ggml-fixed.bin";
    platform::ProcessOptions options;
    options.working_dir = model.parent_path();
    options.time_limit = std::chrono::seconds(60);
    // Runs python3 through /usr/bin/env in the models folder with a 60-second limit; the script
    // gets the output path, the text and --multilingual.
    auto made = platform::run_process(
        "/usr/bin/env", {"python3", testing::fixed_text_model_maker().string(), model.string(), " ノーションを Notion に", "--multilingual"},
        options);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_EQ(made->exit_code, 0) << made->err;

    settings_.model = "fixed";
    settings_.language = "ja";
    rig_.set_last_text("ノーションに書いた");
    run();

    EXPECT_EQ(shared().replacements.back(), (Replacement{"ノーション", "Notion", true}));
    EXPECT_EQ(saved().replacements.back(), (Replacement{"ノーション", "Notion", true}));
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, settings_changed(), kLearnedNotion}));
    // The real engine's output goes through the same trimming and learning as in the tests above.
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"Notionに書いた", true, false}}));
    EXPECT_EQ(out_, "[correction] 認識: 「ノーションを Notion に」\n");
}

}  // namespace
}  // namespace koru
