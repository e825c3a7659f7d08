/*
 * Tests how X keycodes map to virtual keys, then runs the XInput2 key hook against a live X
 * server, which have_display provides and points DISPLAY at. HookRunner collects what the hook
 * delivers on its own thread, and XTestSender presses keys through XTest. The later tests pass the
 * hook to hotkey_thread through SharedHook, so the test can stop it while the listener thread owns
 * the wrapper. The last test records a whole take from PulseAudio into a WAV file. Each live test
 * skips when its environment variable is unset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "hotkey/hotkey_keys.h"
#include "audio/capture.h"
#include "audio/recorder.h"
#include "hotkey/key_listener.h"
#include "platform/linux/portaudio_capture.h"
#include "support/env_vars.h"
#include "support/temp_home.h"
#include "support/tone_wav.h"
#include "platform/linux/synthetic_keys.h"
#include "platform/linux/x11_keycodes.h"
#include "platform/linux/xinput2_key_hook.h"
#include "platform/linux/private_x_server.h"
#include "support/recording_app_handle.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace koru::platform {
namespace {

using namespace std::chrono_literals;

TEST(X11Keycodes, PhysicalKeysMapToTheirVirtualKeys) {
    // Each pair is an X keycode and the virtual key it must map to, and the same list is the set
    // of virtual keys the hotkey table may use.
    const std::vector<std::pair<unsigned, std::uint16_t>> table = {
        {108, 0xA5}, {64, 0xA4}, {105, 0xA3}, {37, 0xA2}, {62, 0xA1}, {50, 0xA0}, {134, 0x5C}, {133, 0x5B},
        {67, 0x70},  {68, 0x71}, {69, 0x72},  {70, 0x73}, {71, 0x74}, {72, 0x75}, {73, 0x76},  {74, 0x77},
        {75, 0x78},  {76, 0x79}, {95, 0x7A},  {96, 0x7B}, {66, 0x14}, {9, 0x1B}};
    // The streamed keycode names the failing entry.
    for (const auto& [keycode, vk] : table) EXPECT_EQ(x11::keycode_to_vk(keycode), vk) << keycode;
    // Every key of the hotkey table is reachable.
    for (const auto& row : HOTKEY_KEYS) {
        bool found = false;
        // found stays true once any table entry matches this row's virtual key.
        for (const auto& [keycode, vk] : table) found = found || vk == row.vk;
        EXPECT_TRUE(found) << row.identity;
    }
    // Keycodes outside the table, 0 and values above 255 included, must map to nothing.
    for (unsigned other : {0u, 8u, 10u, 38u, 65u, 77u, 92u, 94u, 97u, 255u, 300u})
        EXPECT_EQ(x11::keycode_to_vk(other), std::nullopt) << other;
}

// ---- against a real X server ----

// Runs an XInput2KeyHook on its own thread and collects what it delivers.
class HookRunner {
public:
    // Installs on the caller's thread so a test can assert the result at once, and starts the
    // thread only on success, so a failed install leaves nothing to join.
    explicit HookRunner(std::function<void(const KeyEvent&)> also = nullptr) : also_(std::move(also)) {
        installed_ = hook_.install();
        if (installed_) {
            thread_ = std::thread([this] {
                hook_.run([this](const KeyEvent& e) {
                    // also_ runs on the hook's thread before the event is stored, and outside the
                    // lock.
                    if (also_) also_(e);
                    std::lock_guard<std::mutex> l(m_);
                    events_.push_back(e);
                    cv_.notify_all();
                });
            });
        }
    }
    // stop must come first: it makes run return, and without it the join would wait forever.
    ~HookRunner() {
        hook_.stop();
        if (thread_.joinable()) thread_.join();
    }
    const Status& installed() const { return installed_; }
    // Waits up to 10 s for at least n events, then returns all events seen so far. After a timeout
    // that can be fewer than n, and an exact compare also fails on extra events.
    std::vector<KeyEvent> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, 10s, [&] { return events_.size() >= n; });
        return events_;
    }

private:
    XInput2KeyHook hook_;
    Status installed_;
    std::function<void(const KeyEvent&)> also_;
    std::thread thread_;
    // Guards events_, which the hook thread appends to and wait_for reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<KeyEvent> events_;
};

// Shorthand for expected events, which are real keys unless synthetic is set.
KeyEvent P(std::uint16_t vk, bool synthetic = false) { return {KeyAction::press, vk, synthetic}; }
KeyEvent R(std::uint16_t vk, bool synthetic = false) { return {KeyAction::release, vk, synthetic}; }

TEST(XInput2KeyHook, SeesPressesAndReleasesAsVirtualKeys) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    HookRunner runner;
    ASSERT_TRUE(runner.installed()) << runner.installed().error();
    XTestSender send;
    send.tap(108);  // right Alt
    send.tap(38);   // "a": no virtual key of ours, not delivered
    send.tap(105);  // right Control
    send.tap(9);    // Esc
    // F8 is held for 700 ms, yet the expected list has a single F8 press, so any repeated press
    // would fail the test.
    send.key(74, true);  // F8 held: raw events carry no auto-repeat
    std::this_thread::sleep_for(700ms);
    send.key(74, false);
    // Eight events, a press and a release for each of the four mapped keys, since "a" adds none.
    const auto got = runner.wait_for(8);
    EXPECT_EQ(got, (std::vector<KeyEvent>{P(0xA5), R(0xA5), P(0xA3), R(0xA3), P(0x1B), R(0x1B), P(0x77), R(0x77)}));
}

TEST(XInput2KeyHook, OurOwnXTestKeysAreMarkedSynthetic) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    HookRunner runner;
    ASSERT_TRUE(runner.installed()) << runner.installed().error();
    XTestSender send;
    // This records exactly one press and one release of 105 as our own, so only the first tap is
    // marked synthetic.
    note_synthetic_key(105, true);
    note_synthetic_key(105, false);
    send.tap(105);  // ours
    send.tap(105);  // another XTest client's (a remote desktop, say): a real key
    const auto got = runner.wait_for(4);
    EXPECT_EQ(got, (std::vector<KeyEvent>{P(0xA3, true), R(0xA3, true), P(0xA3), R(0xA3)}));
}

TEST(XInput2KeyHook, RightAltStaysRightAltWhenTheLayoutMakesItAltGr) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    XTestSender send;
    Display* d = send.display();
    int per = 0;
    // This reads the keysyms of keycode 108, and per receives how many keysyms each keycode has.
    KeySym* old = XGetKeyboardMapping(d, 108, 1, &per);
    ASSERT_NE(old, nullptr);
    // The mapping is copied before XFree so it can be put back after the test.
    std::vector<KeySym> saved(old, old + per);
    XFree(old);
    std::vector<KeySym> altgr(static_cast<std::size_t>(per), NoSymbol);
    altgr[0] = XK_ISO_Level3_Shift;
    // The change applies to the whole X server, so the old mapping is restored at the end.
    XChangeKeyboardMapping(d, 108, per, altgr.data(), 1);
    XSync(d, False);
    {
        // The inner scope makes the runner's destructor stop and join the hook before the mapping
        // is restored.
        HookRunner runner;
        ASSERT_TRUE(runner.installed());
        send.tap(108);
        // The virtual key stays the same although the keysym changed, so the hook maps by keycode.
        EXPECT_EQ(runner.wait_for(2), (std::vector<KeyEvent>{P(0xA5), R(0xA5)}));
    }
    XChangeKeyboardMapping(d, 108, per, saved.data(), 1);
    XSync(d, False);
}

TEST(XInput2KeyHook, NoDisplayIsAnInstallFailure) {
    XInput2KeyHook hook;
    const Status st = [&] {
        // DISPLAY names a display with no server, only while install runs, and is restored before
        // the checks.
        koru::testing::ScopedEnvVar display("DISPLAY", ":987");
        return hook.install();
    }();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "X ディスプレイに接続できません");
    // After a failed install, stop and run must both return, and the callback must never fire.
    hook.stop();
    hook.run([](const KeyEvent&) { FAIL(); });  // returns at once
}

// Counts the jobs started, with atomics because hotkey_thread calls these on the listener thread.
class CountingLauncher : public WorkerLauncher {
public:
    // The comma operator counts the job and then reports that it started.
    bool start_dictation(DictationJob) override { return ++dictations, true; }
    bool start_correction(CorrectionJob) override { return ++corrections, true; }
    bool start_discard(TakeSamples samples) override {
        discard_take(std::move(samples));
        return true;
    }
    std::atomic<int> dictations{0}, corrections{0};
};

TEST(XInput2KeyHook, RealKeysDriveTheListenerThread) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    Settings settings = default_settings();
    settings.hotkey = "AltRight";
    settings.mode = "hold";
    settings.correction_hotkey = "ControlRight";
    settings.personal_learning = true;
    apply_hotkey_settings(settings);
    AppState state = make_app_state(settings);
    auto app = std::make_shared<testing::RecordingAppHandle>();
    auto workers = std::make_shared<CountingLauncher>();
    KeyListenerDeps deps{app, state.settings, state.recorder, state.last_text, workers, nullptr, nullptr, nullptr};
    auto hook = std::make_shared<XInput2KeyHook>();
    // The listener thread owns the SharedHook, and the test keeps hook to stop it.
    std::thread listener([&] { hotkey_thread(deps, std::make_unique<SharedHook>(hook)); });
    XTestSender send;
    // has(n) waits up to 200 ms for at least n emitted events.
    const auto has = [&](std::size_t n) {
        return app->wait_for([n](const std::vector<testing::EmittedEvent>& e) { return e.size() >= n; }, 200ms);
    };
    // The listener thread installs the hook itself; tap the hotkey until a whole take
    // has been seen (a tap before the hook listens goes unseen).
    bool seen = false;
    // Up to 50 taps, each with a wait of up to 200 ms, so about 10 s for the listener to start
    // listening.
    for (int i = 0; i < 50 && !seen; ++i) {
        send.tap(108);
        seen = has(4);
    }
    ASSERT_TRUE(seen);
    send.key(105, true);
    send.key(105, false);
    ASSERT_TRUE(has(9));
    // Stopping the hook makes run return, which lets hotkey_thread end and the join finish.
    hook->stop();
    listener.join();
    EXPECT_EQ(workers->dictations.load(), 1);
    EXPECT_EQ(workers->corrections.load(), 1);
    // One started and stopped recording is expected for each of the two hotkeys.
    EXPECT_EQ(app->payloads("recording-changed"), (std::vector<std::string>{"true", "false", "true", "false"}));
}

// The front half of a dictation on real services: the hotkey held on the X server
// records what the PulseAudio source delivers, and the worker's job becomes a WAV file.
class FinishingLauncher : public WorkerLauncher {
public:
    // The promise can be set only once, so a second dictation would throw here.
    bool start_dictation(DictationJob job) override {
        result.set_value(finish_take(std::move(job.samples), job.sample_rate));
        return true;
    }
    bool start_correction(CorrectionJob) override { return true; }
    bool start_discard(TakeSamples samples) override {
        discard_take(std::move(samples));
        return true;
    }
    std::promise<std::optional<std::filesystem::path>> result;
};

TEST(XInput2KeyHook, HoldingTheHotkeyRecordsATakeFromTheMicrophone) {
    if (!have_display()) GTEST_SKIP() << "no X server for this test (KORU_TEST_DISPLAY unset)";
    if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
    const std::filesystem::path dir = koru::testing::make_temp_dir("koru-take");
    // Temporary files that go by TMPDIR land in dir, which is removed at the end.
    koru::testing::ScopedEnvVar tmpdir("TMPDIR", dir);

    Settings settings = default_settings();
    settings.hotkey = "AltRight";
    settings.mode = "hold";
    ::testing::internal::CaptureStdout();
    // Text printed while the capture stream opens is captured and thrown away.
    apply_hotkey_settings(settings);
    AppState state = make_app_state(settings);
    auto stream = open_capture(state.recorder, system_audio_capture());
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stream) << stream.error();

    // A tone into the null sink whose monitor is the default source. 550 Hz: the
    // capture test plays 440 Hz into the same sink, and the same pitch from two players
    // at once can cancel out.
    koru::testing::write_file_bytes(dir / "tone.wav", koru::testing::tone_wav_bytes(20, 550, 0.5));
    // The child plays the tone, or exits with 127 if paplay cannot be started.
    const pid_t player = ::fork();
    if (player == 0) {
        ::execlp("paplay", "paplay", (dir / "tone.wav").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // This polls for up to 150 × 100 ms = 15 s until the recorder's level reaches 0.1, so sound is
    // flowing before the hotkey is held. If the level never gets there, the test goes on anyway.
    for (int i = 0; i < 150 && state.recorder->level_value() < 0.1f; ++i) std::this_thread::sleep_for(100ms);

    auto app = std::make_shared<testing::RecordingAppHandle>();
    auto workers = std::make_shared<FinishingLauncher>();
    auto result = workers->result.get_future();
    KeyListenerDeps deps{app, state.settings, state.recorder, state.last_text, workers, nullptr, nullptr, nullptr};
    auto hook = std::make_shared<XInput2KeyHook>();
    std::promise<bool> installed;
    auto installed_future = installed.get_future();
    // SharedHook fulfils installed from the listener thread, so the key below is pressed only once
    // the hook listens.
    std::thread listener([&] { hotkey_thread(deps, std::make_unique<SharedHook>(hook, &installed)); });
    ASSERT_TRUE(installed_future.get());

    XTestSender send;
    send.key(108, true);
    std::this_thread::sleep_for(1s);
    send.key(108, false);
    const bool done = result.wait_for(10s) == std::future_status::ready;
    // The threads and the player are cleaned up before any assertion that could return early. The
    // player is killed even if the tone is still playing.
    hook->stop();
    listener.join();
    ::kill(player, SIGTERM);
    ::waitpid(player, nullptr, 0);
    ASSERT_TRUE(done);
    const auto path = result.get();
    // An empty optional means finish_take wrote no file.
    ASSERT_TRUE(path);
    const std::string bytes = koru::testing::read_file_bytes(*path);
    // After the 44-byte header, more than 8000 samples of 16 bits each must be present.
    ASSERT_GT(bytes.size(), 44u + 2 * 8000u);
    double sum = 0;
    const std::size_t n = (bytes.size() - 44) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        // Each sample is two bytes, low byte first, put back together as a signed 16-bit value.
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                                 static_cast<unsigned char>(bytes[45 + 2 * i]) << 8);
        sum += (v / 32767.0) * (v / 32767.0);
    }
    // A pure sine with peak a has an RMS of about 0.707a, so passing needs a captured peak above
    // about 0.28.
    EXPECT_GT(std::sqrt(sum / static_cast<double>(n)), 0.2);
    // A single take gives one true and one false.
    EXPECT_EQ(app->payloads("recording-changed"), (std::vector<std::string>{"true", "false"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace koru::platform
