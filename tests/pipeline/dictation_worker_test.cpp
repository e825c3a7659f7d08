// The dictation worker end to end: the stand-in engine, a real SQLite history in the
// test's own data directory, the recording event sink and a fake injector. Each path
// is checked by its exact sequence of events, then by what was typed and stored.
#include "pipeline/dictation_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "pipeline/worker_launcher.h"
#include "pipeline_rig.h"
#include "support/env_vars.h"
#include "support/held_key_opening.h"
#include "support/own_process.h"
#include "support/loopback_http_server.h"
#include "util/recent_events.h"

namespace koru {
namespace {

using testing::EmittedEvent;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::InjectCall;
using testing::LoopbackHttpServer;
using testing::PipelineRig;
using namespace std::chrono_literals;

// Each helper builds an event of one kind with a JSON-encoded text payload, so comparisons also
// check quoting and escaping.
EmittedEvent status(const std::string& text) { return {"status", nlohmann::json(text).dump()}; }
EmittedEvent transcription(const std::string& text) { return {"transcription", nlohmann::json(text).dump()}; }
EmittedEvent ai_error(const std::string& text) { return {"ai-error", nlohmann::json(text).dump()}; }
// The history event carries a JSON null payload, not a text.
const EmittedEvent kHistoryChanged{"history-changed", "null"};
const EmittedEvent kRecognising = status("認識中…");
const EmittedEvent kFormatting = status("AI整形中…");

// A chat-completions service that answers every request with `reply`.
HttpResponse completion(const std::string& text) {
    // The smallest chat-completions body: the text becomes choices[0].message.content,
    // JSON-escaped.
    return HttpResponse::json(200, R"({"choices":[{"message":{"content":)" + nlohmann::json(text).dump() + "}}]}");
}

class DictationWorker : public ::testing::Test {
protected:
    void SetUp() override {
        KORU_IN_A_PROCESS_OF_ITS_OWN();
        settings_ = default_settings();
        settings_.model = "small";
    }

    // Runs the worker on this thread and keeps what it wrote to the two streams.
    void run(DictationJob job, bool with_history = true) {
        if (with_history) open_history();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        dictation_worker(std::move(job), rig_.deps);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
    }
    void run() { run(rig_.dictation_job(settings_)); }

    void open_history() {
        // The database handle is global, so opening is skipped once it exists; the open message is
        // captured so it does not reach the test output.
        if (HISTORY_DB.get() != nullptr) return;
        ::testing::internal::CaptureStdout();
        open_history_db();
        (void)::testing::internal::GetCapturedStdout();
        // An ASSERT inside a void helper only returns from the helper; the test itself goes on.
        ASSERT_NE(HISTORY_DB.get(), nullptr);
    }

    // Lists up to 100 entries with an empty query as (text, app) pairs; a failed query returns an
    // empty list, the same result as no rows.
    std::vector<std::pair<std::string, std::string>> history() {
        std::vector<std::pair<std::string, std::string>> rows;
        auto listed = query_history("", 100);
        if (!listed) return rows;
        for (const auto& e : *listed) rows.emplace_back(e.text, e.app);
        return rows;
    }

    // Turns formatting on and points the base URL at the loopback server, so each request shows up
    // in its count and handler.
    void use_ai(const LoopbackHttpServer& server, std::string key = "sk-test") {
        settings_.ai.enabled = true;
        settings_.ai.provider = "openai";
        settings_.ai.base_url = server.url("/v1");
        settings_.ai.model = "gpt-4o-mini";
        settings_.ai.api_key = std::move(key);
    }

    PipelineRig rig_;
    Settings settings_;
    std::string out_, err_;
};

// Replacements are applied before the text is typed, remembered and stored.
TEST_F(DictationWorker, TypesRemembersAndStoresTheCleanedTranscript) {
    settings_.replacements = {{"ノーション", "Notion", true}};
    settings_.auto_enter = true;
    settings_.restore_clipboard = false;
    rig_.engine_says("\n ノーションを開いて");
    run();

    // The transcription event already carries the cleaned text; the empty status clears the
    // display before history-changed.
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, transcription("Notionを開いて"), status(""),
                                                             kHistoryChanged}));
    // With auto_enter on and restore_clipboard off, the call is (text, false, true).
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"Notionを開いて", false, true}}));
    EXPECT_EQ(rig_.last_text(), "Notionを開いて");
    // "gedit" is the app the rig puts in a job when none is given; the injection-failure test
    // passes "xterm" instead.
    EXPECT_EQ(history(), (std::vector<std::pair<std::string, std::string>>{{"Notionを開いて", "gedit"}}));
    EXPECT_NE(out_.find("[audio] wav=" + rig_.wav_path().string() + "\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("[transcribe] 「ノーションを開いて」\n"), std::string::npos) << out_;
    EXPECT_EQ(err_, "");
}

TEST_F(DictationWorker, ATooShortTakeOnlyClearsTheStatus) {
    DictationJob job = rig_.dictation_job(settings_);
    // 0.1 s at 48 kHz is 4800 samples, below the length needed for recognition.
    job.samples = PipelineRig::take(0.1, 48000);  // under a seventh of a second
    run(std::move(job));

    // A short take emits only the empty status: no recognising, no engine run, no typing and no
    // history row.
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{status("")}));
    EXPECT_EQ(out_, "[hotkey] （短すぎ/無音のためスキップ）\n");
    EXPECT_FALSE(rig_.engine_ran());
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(DictationWorker, WithoutAMicrophoneATakeSaysSoInsteadOfClearingSilently) {
    // The capture's failure line is returned and checked, because the take below comes from that
    // device-less recorder.
    ASSERT_EQ(rig_.start_capture_without_device(),
              "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
    DictationJob job = rig_.dictation_job(settings_);
    rig_.take_from_recorder(job.samples, job.sample_rate);
    run(std::move(job));

    // The missing device is reported in place of the empty status, although the stdout line is
    // still the short-take one.
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{status("入力デバイスが見つかりません")}));
    EXPECT_EQ(out_, "[hotkey] （短すぎ/無音のためスキップ）\n");
    EXPECT_FALSE(rig_.engine_ran());
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_TRUE(history().empty());
}

// A stream that counts as running gave the take nothing at all, and gives nothing
// after it (a sound server that stopped answering): the user is told that there is no
// input, not that the take was too short.
TEST_F(DictationWorker, ATakeThatTheRunningStreamGaveNothingSaysThereIsNoDevice) {
    DictationJob job = rig_.dictation_job(settings_);
    job.samples = TakeSamples();
    // The samples are empty and the delivered-buffer count equals the recorder's current one, so
    // no buffer arrived after the take; the worker reports no device.
    job.buffers_at_end = rig_.state.recorder->buffers_delivered.load();
    run(std::move(job));

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{status("入力デバイスが見つかりません")}));
    EXPECT_EQ(out_, "[hotkey] （短すぎ/無音のためスキップ）\n");
    EXPECT_FALSE(rig_.engine_ran());
}

TEST_F(DictationWorker, ATakeWhoseFileCannotBeWrittenIsSkippedLikeAShortOne) {
    // A directory where the WAV goes makes the write fail; the worker logs it and ends as it would
    // for a short take.
    std::filesystem::create_directories(rig_.wav_path());  // a directory where the file goes
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{status("")}));
    EXPECT_EQ(out_, "[hotkey] （短すぎ/無音のためスキップ）\n");
    EXPECT_TRUE(err_.starts_with("[audio] WAV書き出し失敗: ")) << err_;
    EXPECT_FALSE(rig_.engine_ran());
}

TEST_F(DictationWorker, AnEngineFailureEndsWithItsText) {
    // Exit code 3 with a stderr message: the status and the log both carry that message without
    // its newline.
    rig_.engine_says("", "model is broken\n", 3);
    rig_.set_last_text("前のテキスト");
    run();

    const std::string e = "whisper-cli 異常終了: model is broken";
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, status("認識エラー: " + e)}));
    EXPECT_EQ(err_, "[transcribe] エラー: " + e + "\n");
    EXPECT_TRUE(rig_.injector.calls().empty());
    // A failed take changes neither the last text nor the history.
    EXPECT_EQ(rig_.last_text(), "前のテキスト");
    EXPECT_TRUE(history().empty());
}

TEST_F(DictationWorker, AMissingModelIsAnEngineFailureBeforeAnyRun) {
    // The rig does not provide a "large" model, so the lookup fails before the engine starts;
    // rfind(..., 0) == 0 checks the payload's prefix.
    settings_.model = "large";
    run();
    ASSERT_EQ(rig_.app->events().size(), 2u);
    EXPECT_EQ(rig_.app->events()[1].payload.rfind("\"認識エラー: モデルが見つかりません: ", 0), 0u)
        << rig_.app->events()[1].payload;
    EXPECT_FALSE(rig_.engine_ran());
}

TEST_F(DictationWorker, AnEmptyTranscriptClearsTheStatus) {
    // A transcript made only of a blank-audio marker counts as empty.
    rig_.engine_says("\n[BLANK_AUDIO]\n");
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, status("")}));
    EXPECT_NE(out_.find("[transcribe] （認識結果が空）\n"), std::string::npos) << out_;
    EXPECT_TRUE(rig_.injector.calls().empty());
    EXPECT_TRUE(history().empty());
}

TEST_F(DictationWorker, AFormattedTextIsTypedAndStored) {
    LoopbackHttpServer server([](const HttpRequest&) { return completion("今日は晴れです。"); });
    use_ai(server);
    // The active preset's name appears in the log line below.
    settings_.ai.active_preset = "tidy";
    rig_.engine_says("\n 今日は晴れ");
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, transcription("今日は晴れ"), kFormatting,
                                                             status(""), kHistoryChanged}));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"今日は晴れです。", true, false}}));
    EXPECT_EQ(rig_.last_text(), "今日は晴れです。");
    EXPECT_EQ(history(), (std::vector<std::pair<std::string, std::string>>{{"今日は晴れです。", "gedit"}}));
    EXPECT_NE(out_.find("[ai] 整形を依頼: provider=openai preset=tidy\n"), std::string::npos) << out_;
    // The lengths are counted in characters, not bytes: the recognised text has 5 and the reply
    // has 8.
    EXPECT_NE(out_.find("[ai] 整形しました（5文字 → 8文字）\n"), std::string::npos) << out_;
    // The key never appears in stdout.
    EXPECT_EQ(out_.find("sk-test"), std::string::npos);
}

TEST_F(DictationWorker, AFormattingFailureTypesTheUnformattedTextAndSaysSo) {
    LoopbackHttpServer server(
        [](const HttpRequest&) { return HttpResponse::json(401, R"({"error":{"message":"bad key"}})"); });
    use_ai(server);
    rig_.engine_says("\n 今日は晴れ");
    run();

    // A 401 is turned into a key-or-permission message that ends with the server's own message.
    const std::string e = "APIキーが正しくないか、権限がありません（401）: bad key";
    EXPECT_EQ(rig_.app->events(),
              (std::vector<EmittedEvent>{kRecognising, transcription("今日は晴れ"), kFormatting, ai_error(e),
                                         status("AI整形に失敗（そのまま入力しました）: " + e), kHistoryChanged}));
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"今日は晴れ", true, false}}));
    EXPECT_EQ(rig_.last_text(), "今日は晴れ");
    // The unformatted text is the one remembered and stored.
    EXPECT_EQ(history(), (std::vector<std::pair<std::string, std::string>>{{"今日は晴れ", "gedit"}}));
    EXPECT_EQ(err_, "[ai] 整形に失敗（認識テキストをそのまま挿入）: " + e + "\n");
    EXPECT_EQ(recent_events_snapshot(), (std::vector<std::string>{"ai: 整形に失敗 " + e}));
}

TEST_F(DictationWorker, AFailedInjectionIsShownButTheTextIsStillRememberedAndStored) {
    LoopbackHttpServer server(
        [](const HttpRequest&) { return HttpResponse::json(500, R"({"error":{"message":"down"}})"); });
    use_ai(server);
    rig_.injector.failure = "clipboard set: no display";
    rig_.engine_says("\n 今日は晴れ");
    // The job names "xterm" as its app, which shows up in the history row and in the recent-events
    // line.
    run(rig_.dictation_job(settings_, "xterm"));

    const std::string ai = "AIがエラーを返しました（500）: down";
    const std::string e = "clipboard set: no display";
    // The formatting failure is not shown once typing has failed too.
    EXPECT_EQ(rig_.app->events(),
              (std::vector<EmittedEvent>{kRecognising, transcription("今日は晴れ"), kFormatting, ai_error(ai),
                                         status("挿入失敗: " + e), kHistoryChanged}));
    EXPECT_EQ(rig_.last_text(), "今日は晴れ");
    EXPECT_EQ(history(), (std::vector<std::pair<std::string, std::string>>{{"今日は晴れ", "xterm"}}));
    EXPECT_NE(err_.find("[inject] 挿入失敗: " + e + "\n"), std::string::npos) << err_;
    // Both failures are kept in the recent events, in order, with the app and the error in the
    // injection line.
    EXPECT_EQ(recent_events_snapshot(),
              (std::vector<std::string>{"ai: 整形に失敗 " + ai, "inject: 挿入失敗 app=xterm err=" + e}));
}

TEST_F(DictationWorker, WithTheHistoryOffEveryTakeSaysSoAndSendsNoHistoryEvent) {
    rig_.engine_says("\n 今日は晴れ");
    // Without an open history database the row cannot be written; the take is still typed and
    // remembered, and no history event is sent.
    run(rig_.dictation_job(settings_), /*with_history=*/false);

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, transcription("今日は晴れ"), status("")}));
    EXPECT_EQ(err_, "[history] 記録失敗: 履歴DBが未初期化\n");
    EXPECT_EQ(rig_.injector.calls().size(), 1u);
    EXPECT_EQ(rig_.last_text(), "今日は晴れ");
}

TEST_F(DictationWorker, APoisonedHistoryOrLastTextSkipsOnlyThatStep) {
    rig_.engine_says("\n 今日は晴れ");
    open_history();
    // Poisons the database lock and the last-text lock; each skips only its own step, and typing
    // still happens.
    HISTORY_DB.get()->poison();
    rig_.set_last_text("前");
    rig_.state.last_text->poison();
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, transcription("今日は晴れ"), status("")}));
    EXPECT_EQ(err_, "[history] 記録失敗: 履歴DBロック失敗\n");
    EXPECT_EQ(rig_.injector.calls().size(), 1u);
    // The last text keeps its earlier value because its lock was poisoned.
    EXPECT_EQ(rig_.last_text(), "前");
}

TEST_F(DictationWorker, ABlankApiKeyMeansNoFormattingAndNoMessage) {
    LoopbackHttpServer server([](const HttpRequest&) { return completion("never"); });
    // A key of spaces, an ideographic space and a tab counts as blank, so there is neither a
    // formatting status nor a request.
    use_ai(server, " \u3000\t");
    rig_.engine_says("\n 今日は晴れ");
    run();

    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, transcription("今日は晴れ"), status(""),
                                                             kHistoryChanged}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DictationWorker, AFillerOnlyTranscriptIsStillTypedAndStoredEmpty) {
    LoopbackHttpServer server([](const HttpRequest&) { return completion("never"); });
    use_ai(server);
    settings_.personal_learning = true;
    settings_.filler_removal = true;
    settings_.fillers = {"えー", "あのー"};
    settings_.auto_enter = true;
    // Removing both fillers leaves an empty text.
    rig_.engine_says("\n えー あのー");
    run();

    // An empty text is formatted to itself without a request.
    EXPECT_EQ(rig_.app->events(), (std::vector<EmittedEvent>{kRecognising, transcription(""), kFormatting, status(""),
                                                             kHistoryChanged}));
    EXPECT_EQ(server.request_count(), 0u);
    // The empty text is still injected, with Enter, because auto_enter is on and the second field
    // keeps its default of true.
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"", true, true}}));
    // The history also gets a row with empty text.
    EXPECT_EQ(history(), (std::vector<std::pair<std::string, std::string>>{{"", "gedit"}}));
}

TEST_F(DictationWorker, TheEngineReadsTheTakeAt16kHzFromTheTemporaryFolder) {
    rig_.engine_says("\n はい");
    DictationJob job = rig_.dictation_job(settings_);
    // One second at 44.1 kHz, which the worker has to resample.
    job.samples = PipelineRig::take(1.0, 44100);
    job.sample_rate = 44100;
    run(std::move(job));

    const std::string wav = testing::read_file_bytes(rig_.wav_path());
    // 44 header bytes plus 16000 samples of 2 bytes each, i.e. 32044 bytes, so the take was
    // resampled to 16 kHz, one channel, 16-bit.
    ASSERT_EQ(wav.size(), 44u + 2u * 16000u);
    // Bytes 24 to 27 of a WAV header hold the sample rate in little-endian order.
    EXPECT_EQ(wav.substr(24, 4), std::string("\x80\x3E\x00\x00", 4));  // 16000 Hz
    EXPECT_EQ(rig_.injector.calls().size(), 1u);
}

// A take whose copy of the settings was made while start-up was still opening the
// stored key has no key in it. Without formatting it is typed at once, the key still
// being opened; with formatting on it waits for the key and is formatted with it.
TEST_F(DictationWorker, ATakeEndedWhileTheStoredKeyOpensWaitsForTheKeyOnlyToFormat) {
    open_history();
    rig_.engine_says("\n 今日は晴れ");
    struct Case {
        const char* name;
        bool formatting;
        std::string typed;
    };
    // The same take is run with formatting off and on; only the formatted case should wait for the
    // key.
    for (const Case& c : {Case{"formatting off", false, "今日は晴れ"}, Case{"formatting on", true, "今日は晴れです。"}}) {
        std::string authorization;
        LoopbackHttpServer server([&](const HttpRequest& q) {
            authorization = q.header("Authorization").value_or("");
            return completion("今日は晴れです。");
        });
        // The key is left empty, so neither the job's copy nor the shared record holds one.
        use_ai(server, "");
        settings_.ai.enabled = c.formatting;
        *rig_.state.settings->lock() = settings_;
        testing::HeldKeyOpening held(rig_.state.settings, "sk-opened");
        PipelineDeps deps = rig_.deps;
        deps.stored_key = held.opening.get();
        // The rig's typing and events pile up over both cases, so each case counts only what it
        // adds after these baselines.
        const std::size_t typed_before = rig_.injector.calls().size();
        auto history_events = [](const std::vector<EmittedEvent>& events) {
            return static_cast<std::size_t>(std::count(events.begin(), events.end(), kHistoryChanged));
        };
        const std::size_t done_before = history_events(rig_.app->events());
        auto done = [&](const std::vector<EmittedEvent>& events) { return history_events(events) > done_before; };
        auto launcher = make_worker_launcher(deps);
        DictationJob job = rig_.dictation_job(settings_);
        // Marks the job's copy as made while the key was still being opened.
        job.copied_while_key_opens = true;
        ASSERT_TRUE(launcher->start_dictation(std::move(job))) << c.name;

        if (!c.formatting) {
            ASSERT_TRUE(rig_.app->wait_for(done, 30s)) << c.name;
            // Without formatting the take finishes while the opening is still not ready, so it did
            // not wait for the key.
            EXPECT_FALSE(held.opening->ready()) << c.name << ": the take waited for the key";
            held.release();
        } else {
            // Recognised and shown, then nothing is typed before the key is open.
            ASSERT_TRUE(rig_.app->wait_for(
                [&](const auto& events) {
                    // The transcription count has risen past the baseline, so this case's take has
                    // been recognised and shown.
                    return std::count(events.begin(), events.end(), transcription("今日は晴れ")) >
                           static_cast<long>(typed_before);
                },
                30s))
                << c.name;
            // Nothing has been typed and no request has been sent while the key is still unopened.
            EXPECT_EQ(rig_.injector.calls().size(), typed_before) << c.name;
            EXPECT_EQ(server.request_count(), 0u) << c.name;
            held.release();
            ASSERT_TRUE(rig_.app->wait_for(done, 30s)) << c.name;
            // After the release, the formatting request carries the key that was opened.
            EXPECT_EQ(authorization, "Bearer sk-opened") << c.name;
        }
        const auto typed = rig_.injector.calls();
        ASSERT_EQ(typed.size(), typed_before + 1) << c.name;
        EXPECT_EQ(typed.back().text, c.typed) << c.name;
    }
}

// A take formats only with the key of its own copy of the settings. The one exception
// is a copy made while start-up was still opening the stored key: it borrows the key
// that was opened, and only while the settings still name the copy's provider and base
// address. Each row: whether the key was still being opened when the take's key was
// released, whether the copy holds a key of its own, and whether another provider with
// another key was saved after the release; and which key the copy's service received.
TEST_F(DictationWorker, ATakeFormatsWithTheKeyOfItsOwnCopyOrTheOneOpenedForItsService) {
    open_history();
    rig_.engine_says("\n 今日は晴れ");
    struct Case {
        bool opening_at_release;
        bool key_in_copy;
        bool saved_afterwards;
        // The header the copy's service received; nullopt means it received no request.
        std::optional<std::string> copys_service_got;  // the Authorization header; none: no request
    };
    const Case cases[] = {
        {true, false, false, "Bearer sk-opened"},
        {true, false, true, std::nullopt},
        {true, true, false, "Bearer sk-copy"},
        {true, true, true, "Bearer sk-copy"},
        {false, false, false, std::nullopt},
        {false, false, true, std::nullopt},
        {false, true, false, "Bearer sk-copy"},
        {false, true, true, "Bearer sk-copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "opening " << c.opening_at_release << ", key in copy " << c.key_in_copy
                                          << ", saved afterwards " << c.saved_afterwards);
        // The copy's service (a local one, as "custom" names it) and the one saved later.
        std::mutex seen_mutex;
        std::optional<std::string> copys_service_got;
        std::size_t later_service_requests = 0;
        LoopbackHttpServer copys_service([&](const HttpRequest& q) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            copys_service_got = q.header("Authorization").value_or("");
            return completion("今日は晴れです。");
        });
        LoopbackHttpServer later_service([&](const HttpRequest&) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            ++later_service_requests;
            return completion("別のサービス");
        });
        settings_.ai.enabled = true;
        settings_.ai.provider = "custom";
        settings_.ai.base_url = copys_service.url("/v1");
        settings_.ai.model = "local-model";
        // The copy has no key unless a row adds one, so any borrowed key can only come from the
        // opening.
        settings_.ai.api_key = "";
        *rig_.state.settings->lock() = settings_;
        // This record names another provider, address and key, so a borrowed key no longer matches
        // the copy's service.
        Settings saved_later = settings_;
        saved_later.ai.provider = "openai";
        saved_later.ai.base_url = later_service.url("/v1");
        saved_later.ai.api_key = "sk-saved-later";

        testing::HeldKeyOpening held(rig_.state.settings, "sk-opened");
        PipelineDeps deps = rig_.deps;
        deps.stored_key = held.opening.get();
        Settings copy = settings_;
        if (c.key_in_copy) copy.ai.api_key = "sk-copy";
        // For rows that are not opening at the release, the key is opened before the take starts.
        if (!c.opening_at_release) held.release();
        if (c.saved_afterwards) {
            // A save made once the key is open (the settings commands wait for that).
            if (c.opening_at_release) {
                // Queues the later save for when the opening finishes, so it lands as soon as the
                // key is released.
                held.opening->when_ready([&] { *rig_.state.settings->lock() = saved_later; });
            } else {
                *rig_.state.settings->lock() = saved_later;
            }
        }

        const std::size_t typed_before = rig_.injector.calls().size();
        const auto history_events = [](const std::vector<EmittedEvent>& events) {
            return static_cast<std::size_t>(std::count(events.begin(), events.end(), kHistoryChanged));
        };
        const std::size_t done_before = history_events(rig_.app->events());
        auto launcher = make_worker_launcher(deps);
        DictationJob job = rig_.dictation_job(copy);
        // Only the rows that are still opening at the release mark the copy, and only those rows
        // can borrow the opened key.
        job.copied_while_key_opens = c.opening_at_release;
        ASSERT_TRUE(launcher->start_dictation(std::move(job)));
        if (c.opening_at_release) {
            // The release waits until the take has been recognised, so the take is already waiting
            // for the key.
            ASSERT_TRUE(rig_.app->wait_for(
                [&](const auto& events) {
                    return static_cast<std::size_t>(std::count(events.begin(), events.end(),
                                                               transcription("今日は晴れ"))) > typed_before;
                },
                30s));
            held.release();
        }
        ASSERT_TRUE(rig_.app->wait_for([&](const auto& events) { return history_events(events) > done_before; }, 30s));

        std::lock_guard<std::mutex> lock(seen_mutex);
        EXPECT_EQ(copys_service_got, c.copys_service_got);
        // The later-saved service never gets a request in any row: a take formats only against the
        // service of its own copy.
        EXPECT_EQ(later_service_requests, 0u);
        const auto typed = rig_.injector.calls();
        ASSERT_EQ(typed.size(), typed_before + 1);
        // The typed text is formatted exactly when the copy's service answered a request.
        EXPECT_EQ(typed.back().text, c.copys_service_got ? "今日は晴れです。" : "今日は晴れ");
    }
}

// The launcher of the running program starts the worker on a thread of its own.
TEST_F(DictationWorker, TheProgramsLauncherRunsTheWorkerOnItsOwnThread) {
    open_history();
    rig_.engine_says("\n はい");
    auto launcher = make_worker_launcher(rig_.deps);
    ASSERT_TRUE(launcher->start_dictation(rig_.dictation_job(settings_)));
    // The last event being history-changed marks the end of the take on the launcher's thread.
    ASSERT_TRUE(rig_.app->wait_for([](const auto& events) { return !events.empty() && events.back() == kHistoryChanged; }));
    EXPECT_EQ(rig_.injector.calls(), (std::vector<InjectCall>{{"はい", true, false}}));
}

// Two takes that end close together: the second one's file is written only after the
// engine has finished reading the first one's.
TEST_F(DictationWorker, OverlappingTakesAreRecognisedOneAfterTheOther) {
    open_history();
    rig_.engine_says("\n はい");
    // Sets the variable for this scope so that each engine run lasts 300 ms and the two takes
    // overlap.
    koru::testing::ScopedEnvVar engine_sleeps("KORU_STAND_IN_SLEEP_MS", "300");
    auto launcher = make_worker_launcher(rig_.deps);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(launcher->start_dictation(rig_.dictation_job(settings_)));
    ASSERT_TRUE(launcher->start_dictation(rig_.dictation_job(settings_)));
    const bool both = rig_.app->wait_for([](const std::vector<EmittedEvent>& events) {
        return std::count(events.begin(), events.end(), kHistoryChanged) == 2;
    });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(both);
    const auto events = rig_.app->events();
    // Finds the second recognising event by searching again from just after the first.
    const auto second_start = std::find(std::find(events.begin(), events.end(), kRecognising) + 1, events.end(), kRecognising);
    const auto first_result = std::find(events.begin(), events.end(), transcription("はい"));
    // The first result comes before the second take starts recognising, so the two recognitions
    // ran one after the other.
    EXPECT_LT(first_result, second_start);
}

// A short take that waits for the capture's outcome (the stream is still opening) does
// not hold up the take after it: the second take's recognition starts while the first
// one still waits.
TEST_F(DictationWorker, AShortTakeWaitingForTheCaptureLetsTheNextTakeBeRecognised) {
    open_history();
    rig_.engine_says("\n はい");
    // While the capture counts as opening, the short take waits to learn whether the stream works.
    rig_.state.recorder->capture.store(CaptureState::opening);
    auto launcher = make_worker_launcher(rig_.deps);
    DictationJob short_take = rig_.dictation_job(settings_);
    short_take.samples = PipelineRig::take(0.1, 48000);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(launcher->start_dictation(std::move(short_take)));
    ASSERT_TRUE(launcher->start_dictation(rig_.dictation_job(settings_, "second")));
    // The first take's outcome comes only once the stream delivers, after this.
    const bool recognising =
        rig_.app->wait_for([](const std::vector<EmittedEvent>& events) { return !events.empty(); });
    // Records a delivered buffer, which settles the first take's wait so that it ends with an
    // empty status.
    note_buffer_delivered(*rig_.state.recorder);
    const bool both = rig_.app->wait_for([](const std::vector<EmittedEvent>& events) {
        // Two empty statuses, one from each take, and a single history row, from the second take.
        return std::count(events.begin(), events.end(), status("")) == 2 &&
               std::count(events.begin(), events.end(), kHistoryChanged) == 1;
    });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recognising && both) << ::testing::PrintToString(rig_.app->events());
    // The front event being recognising shows the second take was recognised before the first
    // take's outcome arrived.
    EXPECT_EQ(rig_.app->events().front(), kRecognising);
}

}  // namespace
}  // namespace koru
