// The user's main road through the real program: hold the hotkey while sound comes in,
// let go, and the recognised text lands in the focused text field and in the history.
// The program runs with a HOME of its own, the real whisper-cli and a small model that
// always "recognises" one phrase; the key goes through XTest, the sound through the
// PulseAudio null sink whose monitor is the default source.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <functional>

// The program's own headers come before Xlib's, whose macro "Status" shell_env.h undoes.
#include "config/settings.h"
#include "config/settings_file.h"
#include "secret/protections.h"
#include "secret/sealing.h"
#include "shell/fake_bus_services.h"

// Before the shell helpers, which take away Xlib's short macros that XTest still needs.
#include <X11/extensions/XTest.h>

#include "shell/shell_env.h"
#include "support/tone_wav.h"
#include "support/child_process.h"
#include "support/env_vars.h"
#include "support/private_sound_server.h"
#include "support/real_engine.h"
#include "support/sound_at_source.h"
#include "support/x_display_lock.h"

extern char** environ;

namespace koru::testing {
namespace {

using Child = koru::testing::ChildProcess;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned kRightAlt = 108;  // the default hotkey "AltRight" on the test display
const std::string kPhrase = " こんにちは 世界";
const std::string kTyped = "こんにちは 世界";  // the engine's output after the clean-up

// The text field's environment: GTK on X11, with no accessibility bus, settings daemon
// or input method to wait for.
const std::vector<std::string> kTextFieldEnv = {"NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory", "GDK_BACKEND=x11",
                                                "GTK_IM_MODULE=gtk-im-context-simple"};

struct HistoryRow {
    std::string text;
    std::string app;
    bool operator==(const HistoryRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const HistoryRow& r) { return os << "{\"" << r.text << "\", \"" << r.app << "\"}"; }

// Every row of the history table, oldest first (nothing when the file cannot be read).
std::optional<std::vector<HistoryRow>> history_rows(const fs::path& db_file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 2000);
    std::optional<std::vector<HistoryRow>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT text, app FROM history ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
        rows.emplace();
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            rows->push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
        }
        if (rc != SQLITE_DONE) rows.reset();
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

class DictationRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_display()) GTEST_SKIP() << "no test X display (KORU_TEST_DISPLAY)";
        if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
        const char* engine = std::getenv("KORU_TEST_WHISPER_CLI");
        if (engine == nullptr || *engine == '\0')
            GTEST_SKIP() << "KORU_TEST_WHISPER_CLI is not set (scripts/test builds the real whisper-cli)";
        engine_ = engine;
        lock_.emplace();
        bus_.emplace();
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
        if (!x_.display()) GTEST_SKIP() << "cannot open the X display";
        install_engine_and_model();
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A tone of `seconds` in the test's folder, for the player. 660 Hz: the capture
    // tests play 440 and 550 Hz into the same sink, and a different pitch cannot cancel
    // theirs when both play.
    fs::path write_tone(int seconds) {
        const fs::path tone = dir_ / "tone.wav";
        write_file_bytes(tone, testing::tone_wav_bytes(seconds, 660, 0.5));
        return tone;
    }

    // The engine and the model where the program looks for them first.
    void install_engine_and_model() {
        const fs::path data = home_.data_dir();
        fs::create_directories(data / "bin");
        fs::create_directories(data / "models");
        fs::copy_file(engine_, data / "bin" / "whisper-cli", fs::copy_options::overwrite_existing);
        fs::permissions(data / "bin" / "whisper-cli", fs::perms::owner_all);
        ASSERT_TRUE(fs::is_regular_file(testing::fixed_text_model_maker())) << testing::fixed_text_model_maker();
        Child maker({"python3", testing::fixed_text_model_maker().string(), (data / "models" / "ggml-small.bin").string(), kPhrase,
                     "--multilingual"},
                    {});
        ASSERT_TRUE(maker.started());
        ASSERT_EQ(maker.finish(30s), std::optional<int>(0)) << "the model maker failed";
    }

    TempHome home_;
    // The test's own folder: the tone, and the program's TMPDIR, so that the take's file
    // can be looked at afterwards.
    const fs::path dir_ = make_temp_dir("koru-e2e");
    std::string engine_;
    std::optional<XDisplayLock> lock_;
    std::optional<PrivateBus> bus_;
    XWindows x_;
};

// A player that feeds the test sink as a microphone feeds a sound server: in small
// steps from the start (a short latency), so the sink's monitor, the default source,
// delivers a new stream's first buffer at once. A player with the default latency
// leaves the sink working in long steps, and a stream opened then waits about two
// seconds for its first buffer.
std::vector<std::string> microphone_player(const fs::path& tone) {
    return {"pacat", "--playback", "--latency-msec=20", "--file-format=wav", tone.string()};
}

// Puts the hotkey down and keeps it down once the program has begun a take. The hotkey's
// thread says nothing when it starts to listen, so a press it missed (a loaded machine
// still starting it) is let go after `retry` and made again, as a user would.
// How often `line` occurs in `text`.
int occurrences(const std::string& text, const std::string& line) {
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
}

bool press_until_recording(Display* d, const Program& koru, std::chrono::milliseconds retry = 5s) {
    const auto takes_begun = [&] { return occurrences(koru.out(), "[hotkey] ▶ 録音開始"); };
    const int before = takes_begun();
    return wait_until([&] {
        XTestFakeKeyEvent(d, kRightAlt, True, CurrentTime);
        XSync(d, False);
        if (wait_until([&] { return takes_begun() > before; }, retry, 5ms)) return true;
        XTestFakeKeyEvent(d, kRightAlt, False, CurrentTime);
        XSync(d, False);
        return false;
    }, 30s);
}

TEST_F(DictationRoad, HoldingTheHotkeyTypesTheRecognisedTextAndRecordsIt) {
    const fs::path tone = write_tone(20);
    Program koru({}, {}, {{"TMPDIR", dir_.string()}});
    auto said = [&](const std::string& line) { return koru.out().find(line) != std::string::npos; };
    ASSERT_TRUE(wait_until([&] { return said("[hotkey] 監視キー: key=AltRight") && said("[audio] device="); }, 20s))
        << koru.out() << koru.err();
    // The main window comes up first; the text field opened after it takes the focus.
    ASSERT_TRUE(wait_until([&] { return x_.viewable(x_.find(koru.pid(), "KORU")); }, 20s)) << koru.err();

    // The tone plays for the whole test, from before the key goes down.
    Child player(microphone_player(tone), {});
    ASSERT_TRUE(player.started());

    Child field({KORU_TEXT_FIELD_EXE}, kTextFieldEnv);
    ASSERT_TRUE(field.started());
    ASSERT_TRUE(field.expect("focus", 15s)) << "the text field never got the focus";
    ASSERT_TRUE(wait_until([&] { return x_.active_window() == x_.find(field.pid(), "koru text field"); }, 10s));
    // The user speaks once the tone reaches the source the program records from.
    ASSERT_TRUE(testing::wait_for_sound_at_default_source(dir_, 0.2)) << "the tone never reached the default source";

    // Hold right Alt for a second and a half once the take runs, as a user dictates.
    Display* d = x_.display();
    const bool recording = press_until_recording(d, koru);
    std::this_thread::sleep_for(1500ms);
    XTestFakeKeyEvent(d, kRightAlt, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(recording) << "the key press did not start a take\n" << koru.out() << koru.err();

    ASSERT_EQ(field.expect("changed", 60s), std::optional<std::string>(kTyped)) << koru.out() << koru.err();
    EXPECT_TRUE(said("[transcribe] 「" + kTyped + "」")) << koru.out();
    // The engine heard the take: more than a second of the tone, not silence.
    const std::string take = read_file_bytes(dir_ / "koru_last.wav");
    EXPECT_GT(take.size(), 44u + 2 * 16000u);
    EXPECT_GT(testing::rms_of_wav(take), 0.2);  // the tone's RMS is 0.35

    // The row is written right after the typing.
    const fs::path db = home_.data_dir() / "history.db";
    std::optional<std::vector<HistoryRow>> rows;
    wait_until([&] { return (rows = history_rows(db)) && !rows->empty(); }, 10s);
    EXPECT_EQ(rows, (std::vector<HistoryRow>{{kTyped, "koru-text-field"}})) << koru.out() << koru.err();

    // The picture is taken once the field has painted its new text.
    std::optional<std::string> drawn;
    while ((drawn = field.expect("drawn", 10s)) && *drawn != kTyped) {
    }
    EXPECT_EQ(drawn, std::optional<std::string>(kTyped)) << "the field never drew the typed text";
    EXPECT_TRUE(x_.screenshot(fs::path(KORU_BINARY_DIR) / "e2e-screenshot.png"));

    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << koru.err();
    EXPECT_EQ(koru.wait_exit(), std::optional<int>(0)) << koru.err();
}

// The first take after a start, with sound coming in as from a microphone: pressed as
// soon as the hotkey is watched and held for a second and a half, it keeps all but the
// moment the capture stream needs to deliver its first buffer. The capture starts
// before the hotkey does, so that moment is short.
TEST_F(DictationRoad, ATakePressedAsSoonAsTheHotkeyIsWatchedKeepsItsFirstWords) {
    const fs::path tone = write_tone(30);
    Child player(microphone_player(tone), {});
    ASSERT_TRUE(player.started());
    // The test's own recorder on the same source measures the hold: the key is let up
    // once the source has delivered a second and a half since the take began, however
    // slowly a loaded machine runs.
    testing::DefaultSourceRecorder source(dir_);
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(wait_until([&] { return source.latest_rms() >= 0.2; }, 30s, 20ms))
        << "the tone never reached the default source";

    Program koru({}, {}, {{"TMPDIR", dir_.string()}});
    auto said = [&](const std::string& line) { return koru.out().find(line) != std::string::npos; };
    ASSERT_TRUE(wait_until([&] { return said("[hotkey] 監視キー: "); }, 30s, 2ms)) << koru.out() << koru.err();
    // A press that comes before the hotkey's thread listens is made again soon after.
    Display* d = x_.display();
    const bool recording = press_until_recording(d, koru, 200ms);
    const double began_at = source.seconds();
    EXPECT_TRUE(wait_until([&] { return source.seconds() >= began_at + 1.5; }, 30s, 5ms))
        << "the default source stopped delivering";
    XTestFakeKeyEvent(d, kRightAlt, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(recording) << "the key press did not start a take\n" << koru.out() << koru.err();

    // Every take begun has its file or its short-take line (a press made again may
    // have begun a short one first); the file is then the held take's.
    ASSERT_TRUE(wait_until([&] {
        const std::string out = koru.out();
        const int begun = occurrences(out, "[hotkey] ▶ 録音開始");
        return begun > 0 && occurrences(out, "[audio] wav=") + occurrences(out, "（短すぎ/無音のためスキップ）") == begun;
    }, 30s)) << koru.out() << koru.err();
    const std::string take = read_file_bytes(dir_ / "koru_last.wav");
    ASSERT_GE(take.size(), 44u) << koru.out() << koru.err();
    const double seconds = static_cast<double>(take.size() - 44) / 2 / 16000;
    EXPECT_GE(seconds, 1.4) << koru.out() << koru.err();
    EXPECT_GT(testing::rms_of_wav(take), 0.2);  // the tone (RMS 0.35), not silence
    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << koru.err();
    EXPECT_EQ(koru.wait_exit(), std::optional<int>(0)) << koru.err();
}

// The session's bus ends under a running koru, and koru is launched again: with no bus
// to hand over on, the second launch still ends, and a press is dictated once, by the
// running koru alone (two would each type it and store it).
TEST_F(DictationRoad, AfterTheBusHasGoneASecondLaunchEndsAndAPressIsDictatedOnce) {
    const fs::path tone = write_tone(20);
    Program koru({}, {}, {{"TMPDIR", dir_.string()}});
    auto said = [&](const std::string& line) { return koru.out().find(line) != std::string::npos; };
    ASSERT_TRUE(wait_until([&] { return said("[hotkey] 監視キー: key=AltRight") && said("[audio] device="); }, 20s))
        << koru.out() << koru.err();
    ASSERT_TRUE(wait_until([&] { return x_.viewable(x_.find(koru.pid(), "KORU")); }, 20s)) << koru.err();

    bus_->end();
    ASSERT_TRUE(wait_until([&] {
        return koru.err().find("[shell] D-Bus セッションバスとの接続が切れました") != std::string::npos;
    })) << koru.err();
    Program second({}, {}, {{"TMPDIR", dir_.string()}});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.out() << second.err();
    EXPECT_NE(second.out().find("[startup] 既に起動しているため、このまま終了します"), std::string::npos)
        << second.out();

    Child player(microphone_player(tone), {});
    ASSERT_TRUE(player.started());
    Child field({KORU_TEXT_FIELD_EXE}, kTextFieldEnv);
    ASSERT_TRUE(field.started());
    ASSERT_TRUE(field.expect("focus", 15s)) << "the text field never got the focus";
    ASSERT_TRUE(wait_until([&] { return x_.active_window() == x_.find(field.pid(), "koru text field"); }, 10s));
    ASSERT_TRUE(testing::wait_for_sound_at_default_source(dir_, 0.2)) << "the tone never reached the default source";

    Display* d = x_.display();
    const bool recording = press_until_recording(d, koru);
    std::this_thread::sleep_for(1500ms);
    XTestFakeKeyEvent(d, kRightAlt, False, CurrentTime);
    XSync(d, False);
    ASSERT_TRUE(recording) << "the key press did not start a take\n" << koru.out() << koru.err();

    ASSERT_EQ(field.expect("changed", 60s), std::optional<std::string>(kTyped)) << koru.out() << koru.err();
    const std::string recognised = "[transcribe] 「" + kTyped + "」";
    // A second koru still running would have heard the press too: its text comes soon.
    wait_until([&] { return !second.running() || occurrences(second.out(), recognised) > 0; }, 30s);
    const fs::path db = home_.data_dir() / "history.db";
    std::optional<std::vector<HistoryRow>> rows;
    wait_until([&] { return (rows = history_rows(db)) && !rows->empty(); }, 10s);
    EXPECT_EQ(rows, (std::vector<HistoryRow>{{kTyped, "koru-text-field"}})) << koru.out() << koru.err();
    EXPECT_EQ(occurrences(koru.out(), recognised) + occurrences(second.out(), recognised), 1)
        << koru.out() << second.out();
}

// A player with the sound server's default latency: it leaves the sink working in long
// steps, so that a stream opened on its monitor waits about two seconds for its first
// buffer, as a microphone that is slow to start delivers.
std::vector<std::string> slow_starting_player(const fs::path& tone) {
    return {"pacat", "--playback", "--file-format=wav", tone.string()};
}

// "koru_last.wav" once every take begun has its file or its short-take line (a press
// made again may have begun a short one first): the file is then the held take's.
std::string last_take_file(const Program& koru, const fs::path& dir) {
    wait_until([&] {
        const std::string out = koru.out();
        const int begun = occurrences(out, "[hotkey] ▶ 録音開始");
        return begun > 0 && occurrences(out, "[audio] wav=") + occurrences(out, "（短すぎ/無音のためスキップ）") == begun;
    }, 30s);
    return read_file_bytes(dir / "koru_last.wav");
}

// A microphone that appears while koru runs beside a sound server with no input, and
// one that comes back with a restarted server: koru opens it as soon as the server says
// so, and the first take after that keeps its first moment.
TEST_F(DictationRoad, AMicrophoneThatAppearsOrComesBackIsOpenedBeforeTheNextTake) {
    const fs::path tone = write_tone(60);
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ScopedEnvVar pulse("PULSE_SERVER", server.address());  // for koru, the player and the test's recorder
    Program koru({}, {}, {{"TMPDIR", dir_.string()}});
    auto times = [&](const std::string& line) { return occurrences(koru.out(), line); };
    ASSERT_TRUE(wait_until([&] { return times("[hotkey] 監視キー: ") > 0; }, 30s)) << koru.out() << koru.err();
    ASSERT_TRUE(wait_until([&] { return koru.err().find("[audio] ストリーム起動失敗: ") != std::string::npos; }, 30s))
        << koru.err();
    Display* d = x_.display();

    struct Step {
        const char* name;
        std::function<void()> brings_the_microphone;
    };
    const std::vector<Step> steps = {
        {"a source loaded while koru runs", [&] { ASSERT_TRUE(server.add_sink("late")); }},
        {"the server killed and started again", [&] {
             server.stop();
             ASSERT_TRUE(wait_until([&] { return koru.err().find("[audio] stream callback error: ") != std::string::npos; },
                                    30s))
                 << koru.err();
             server.start();
             ASSERT_TRUE(server.ready());
             ASSERT_TRUE(server.add_sink("again"));
         }},
    };
    int opened = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.brings_the_microphone();
        if (HasFatalFailure()) return;
        Child player(slow_starting_player(tone), {});
        ASSERT_TRUE(player.started());
        ASSERT_TRUE(wait_until([&] { return times("[audio] 入力ストリームが動き始めました") > opened; }, 30s))
            << koru.out() << koru.err();
        opened = times("[audio] 入力ストリームが動き始めました");

        // The user speaks once the tone reaches the source; the key is let up once the
        // source has delivered a second and a half since the take began.
        testing::DefaultSourceRecorder source(dir_);
        ASSERT_TRUE(source.started());
        ASSERT_TRUE(wait_until([&] { return source.latest_rms() >= 0.2; }, 30s, 20ms))
            << "the tone never reached the default source";
        const bool recording = press_until_recording(d, koru);
        const double began_at = source.seconds();
        EXPECT_TRUE(wait_until([&] { return source.seconds() >= began_at + 1.5; }, 30s, 5ms))
            << "the default source stopped delivering";
        XTestFakeKeyEvent(d, kRightAlt, False, CurrentTime);
        XSync(d, False);
        ASSERT_TRUE(recording) << "the key press did not start a take\n" << koru.out() << koru.err();
        const std::string take = last_take_file(koru, dir_);
        ASSERT_GE(take.size(), 44u) << koru.out() << koru.err();
        EXPECT_GE(static_cast<double>(take.size() - 44) / 2 / 16000, 1.4) << koru.out() << koru.err();
        EXPECT_GT(testing::rms_of_wav(take), 0.2);  // the tone from the new source (RMS 0.35), not silence
    }
    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << koru.err();
    EXPECT_EQ(koru.wait_exit(), std::optional<int>(0)) << koru.err();
}

// Asks the window manager to give `w` the focus, as a task bar does.
void activate(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager or task bar
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

// A start with a stored API key while the keyring never answers (a peer owns the Secret
// Service's name and stays silent): the hotkey and the recorder answer at once, and a
// take begun half a second after the main window is mapped is typed, formatting off,
// whether the key opens with the key file at once or waits for the keyring that holds it.
TEST_F(DictationRoad, WithAKeyringThatNeverAnswersATakeRightAfterTheWindowAppearsIsTyped) {
    const fs::path tone = write_tone(30);
    koru::testing::HungService keyring(bus_->address(), "org.freedesktop.secrets");
    ASSERT_TRUE(keyring.ok());

    struct Case {
        const char* name;
        bool key_file;  // sealed with the key file's key (else with a key only the keyring has)
    };
    for (const Case& c : {Case{"sealed with the key file's key", true}, Case{"sealed with the keyring's key", false}}) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(home_.data_dir() / "secret.key", ec);
        Settings settings = default_settings();
        settings.ai.api_key = "sk-test-stored-key";
        KeyFileProtection key_file;
        struct KeyringOnly : DataProtection {
            SecretKey key = *SecretKey::generate();
            Result<std::string> protect(std::string_view plain) override { return seal_with_key(key, plain); }
            Result<std::string> unprotect(std::string_view blob) override { return open_with_key(key, blob); }
        } keyring_only;
        ASSERT_TRUE(save_settings(settings, c.key_file ? static_cast<DataProtection&>(key_file) : keyring_only));

        // The field is there first; the program's main window then takes the focus.
        Child player(microphone_player(tone), {});
        ASSERT_TRUE(player.started());
        Child field({KORU_TEXT_FIELD_EXE}, kTextFieldEnv);
        ASSERT_TRUE(field.started());
        ASSERT_TRUE(field.expect("focus", 15s)) << "the text field never got the focus";
        Window field_window = 0;
        ASSERT_TRUE(wait_until([&] { return (field_window = x_.find(field.pid(), "koru text field")) != 0; }, 10s));

        Program koru({}, {}, {{"TMPDIR", dir_.string()}});
        auto said = [&](const std::string& line) { return koru.out().find(line) != std::string::npos; };
        Window main = 0;
        ASSERT_TRUE(wait_until([&] { return (main = x_.find(koru.pid(), "KORU")) != 0 && x_.viewable(main); }, 30s))
            << koru.err();
        // The user presses the hotkey half a second after the window appeared, and
        // brings the field forward while speaking.
        std::this_thread::sleep_for(500ms);
        Display* d = x_.display();
        activate(d, field_window);
        const bool recording = press_until_recording(d, koru);
        const bool focused = wait_until([&] { return x_.active_window() == field_window; }, 10s);
        // The user speaks for a second and a half; on a loaded machine the capture
        // stream may still be starting when the key goes down, so that long after it
        // is open.
        std::this_thread::sleep_for(1500ms);
        wait_until([&] { return said("[audio] device="); }, 20s);
        std::this_thread::sleep_for(1500ms);
        XTestFakeKeyEvent(d, kRightAlt, False, CurrentTime);
        XSync(d, False);
        EXPECT_TRUE(recording) << "the key press did not start a take\n" << koru.out() << koru.err();
        ASSERT_TRUE(focused) << "the text field did not get the focus back";
        EXPECT_EQ(field.expect("changed", 60s), std::optional<std::string>(kTyped)) << koru.out() << koru.err();
        // The keyring was asked (the program did not skip it), and its silence cost no
        // GLib warning.
        EXPECT_TRUE(wait_until([&] { return said("[secret] 鍵の保存先: key-file"); }, 30s)) << koru.out();
        EXPECT_GT(keyring.calls(), 0);
        EXPECT_EQ(koru.err().find("CRITICAL"), std::string::npos) << koru.err();
        ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << koru.err();
        EXPECT_EQ(koru.wait_exit(), std::optional<int>(0)) << koru.err();
    }
}

}  // namespace
}  // namespace koru::testing
