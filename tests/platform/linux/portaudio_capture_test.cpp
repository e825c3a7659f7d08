#include "platform/linux/portaudio_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "platform/linux/realtime_refusal.h"
#include "platform/thread_priority.h"
#include "audio/recorder.h"
#include "pipeline/take_recognition.h"
#include "support/tone_wav.h"
#include "support/child_process.h"
#include "support/env_vars.h"
#include "support/own_process.h"
#include "support/private_sound_server.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

using Child = koru::testing::ChildProcess;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<float> sine(std::size_t n, float amplitude) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return v;
}

TEST(PortAudioCapture, RecordsWhatThePulseAudioSinkPlays) {
    if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
    const fs::path dir = koru::testing::make_temp_dir("koru-audio");
    koru::testing::ScopedEnvVar tmpdir("TMPDIR", dir);
    const fs::path tone = dir / "tone.wav";
    koru::testing::write_file_bytes(tone, wav_bytes(sine(16000 * 20, 0.5f)));

    auto rec = std::make_shared<RecorderState>();
    ::testing::internal::CaptureStdout();
    auto stream = open_capture(rec, system_audio_capture());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_NE(out.find("[audio] device="), std::string::npos);
    EXPECT_NE(out.find(" fmt=F32（常時オープン）"), std::string::npos) << out;
    const std::uint32_t rate = rec->sample_rate.load();
    EXPECT_GT(rate, 0u);
    EXPECT_NE(*rec->device_name.lock(), "（未取得）");

    // Play the tone into the sink whose monitor is the default source, and wait until
    // it arrives (an idle null sink takes a while to deliver its first buffer).
    Child player({"paplay", tone.string()});
    bool loud = false;
    for (int i = 0; i < 150 && !loud; ++i) {
        std::this_thread::sleep_for(100ms);
        loud = rec->level_value() > 0.1f;
    }
    ASSERT_TRUE(loud) << "level " << rec->level_value();

    begin_take(*rec);
    std::this_thread::sleep_for(1s);
    rec->recording.store(false);
    const auto path = finish_recording(*rec);
    ASSERT_TRUE(path);
    const std::string bytes = koru::testing::read_file_bytes(*path);
    ASSERT_GT(bytes.size(), 44u + 2 * 8000u);  // at least half a second at 16 kHz
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(bytes[22]), 1);  // mono
    EXPECT_EQ(static_cast<unsigned char>(bytes[24]) | static_cast<unsigned char>(bytes[25]) << 8, 16000);
    EXPECT_GT(koru::testing::rms_of_wav(bytes), 0.2);  // a 0.5 sine has an RMS of 0.35; silence is 0

    fs::remove_all(dir);
}

// Starts a stream on the default device from the calling thread and waits for a few
// buffers; how many arrived, and whether the thread that delivered them ran real-time.
struct Delivery {
    int buffers = 0;
    bool realtime = false;
};
Delivery deliver_a_few_buffers() {
    auto buffers = std::make_shared<std::atomic<int>>(0);
    auto realtime = std::make_shared<std::atomic<bool>>(false);
    auto device = system_audio_capture().default_input_device();
    if (!device) {
        ADD_FAILURE() << "no default input device";
        return {};
    }
    auto config = device->default_config();
    if (!config) {
        ADD_FAILURE() << config.error();
        return {};
    }
    auto stream = device->build_stream(*config, F32Callback([buffers, realtime](std::span<const float>) {
                                           realtime->store(current_thread_is_realtime());
                                           ++*buffers;
                                       }),
                                       nullptr);
    if (!stream) {
        ADD_FAILURE() << stream.error();
        return {};
    }
    const Status started = (*stream)->start();
    if (!started) {
        ADD_FAILURE() << started.error();
        return {};
    }
    // An idle null sink takes a while to deliver its first buffer.
    for (int i = 0; i < 200 && buffers->load() < 3; ++i) std::this_thread::sleep_for(100ms);
    stream->reset();
    return {buffers->load(), realtime->load()};
}

TEST(PortAudioCapture, TheCaptureThreadRunsRealTimeWhereAllowedAndRecordsWhereRefused) {
    if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
    if (koru::testing::process_may_use_realtime()) {
        const Delivery allowed = deliver_a_few_buffers();
        EXPECT_GE(allowed.buffers, 3);
        EXPECT_TRUE(allowed.realtime);
    }
    // Refused: no privilege and no real-time allowance, as for most desktop users.
    Delivery refused;
    ASSERT_TRUE(koru::testing::run_without_realtime_privilege(0, [&] { refused = deliver_a_few_buffers(); }));
    EXPECT_GE(refused.buffers, 3);
    EXPECT_FALSE(refused.realtime);
}

// Runs `command` through the shell (with this process's PULSE_SERVER); true when it
// ended with 0.
bool run_ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Waits up to 30 s for `done`, looking every 20 ms.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Each buffer holds a sixtieth of a second of the device's rate, whatever the sound
// server's own fragments: few enough wake-ups a second that an idle program costs
// little, and still two buffers for every level event.
TEST(PortAudioCapture, EachBufferHoldsASixtiethOfASecond) {
    if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
    auto device = system_audio_capture().default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_config();
    ASSERT_TRUE(config) << config.error();
    ASSERT_GT(config->channels, 0);
    constexpr int kBuffers = 12;
    auto sizes = std::make_shared<std::array<std::atomic<std::size_t>, kBuffers>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto stream = device->build_stream(*config, F32Callback([sizes, count](std::span<const float> samples) {
                                           const int i = count->load();
                                           if (i >= kBuffers) return;
                                           (*sizes)[static_cast<std::size_t>(i)].store(samples.size());
                                           count->store(i + 1);
                                       }),
                                       nullptr);
    ASSERT_TRUE(stream) << stream.error();
    const Status started = (*stream)->start();
    ASSERT_TRUE(started) << started.error();
    // An idle null sink takes a while to deliver its first buffer.
    const bool delivered = eventually([&] { return count->load() >= kBuffers; });
    stream->reset();
    ASSERT_TRUE(delivered) << count->load() << " buffers";
    const std::size_t expected = std::size_t{config->sample_rate} / 60 * config->channels;
    for (int i = 0; i < kBuffers; ++i)
        EXPECT_EQ((*sizes)[static_cast<std::size_t>(i)].load(), expected)
            << "buffer " << i << " at " << config->sample_rate << " Hz";
}

// A sound server with no source at all: a take says that there is no input device;
// once a source is loaded while "koru-audio" runs, the next take opens the stream and
// records from it, without a restart.
TEST(PortAudioCapture, ATakeWithoutASourceSaysSoAndASourceLoadedLaterIsUsed) {
    if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    // A PulseAudio of this test's own, with the protocol module only.
    const fs::path dir = koru::testing::make_temp_dir("koru-no-source");
    fs::create_directories(dir / "runtime");
    fs::create_directories(dir / "home");
    const fs::path socket = dir / "runtime" / "pulse-native";
    koru::testing::write_file_bytes(
        dir / "bare.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() + "\n");
    // Through env(1), which replaces variables of the test environment's own server
    // (its runtime folder, its session bus) rather than adding second ones.
    Child server({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "HOME=" + (dir / "home").string(),
                  "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
                  "PULSE_STATE_PATH=" + (dir / "home").string(), "pulseaudio", "-n", "-F", (dir / "bare.pa").string(),
                  "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--disallow-exit", "--use-pid-file=false"});
    ASSERT_TRUE(server.started());
    // Before PortAudio is first used in this process, which is why the test has a process
    // of its own.
    koru::testing::ScopedEnvVar pulse("PULSE_SERVER", "unix:" + socket.string());
    ASSERT_TRUE(eventually([] { return run_ok("pactl info"); }));
    ASSERT_FALSE(run_ok("pactl list short sources | grep -q ."));  // no source

    koru::testing::ScopedEnvVar tmpdir("TMPDIR", dir.string());
    auto rec = std::make_shared<RecorderState>();
    std::atomic<bool> running{true};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread service([&] { run_capture(rec, system_audio_capture(), [&] { return running.load(); }); });
    EXPECT_TRUE(eventually([&] { return !rec->capture_failure.lock()->empty(); }));  // the start-up try failed

    // The take's begin makes "koru-audio" try again; the status comes once that try failed too.
    begin_take(*rec);
    EXPECT_FALSE(finish_recording(*rec));
    EXPECT_EQ(unwritten_take_status(rec, true, rec->buffers_delivered.load()), "入力デバイスが見つかりません");
    EXPECT_EQ(rec->capture.load(), CaptureState::unavailable);

    // A source appears; the next take opens the stream and records what it delivers.
    ASSERT_TRUE(run_ok("pactl load-module module-null-sink sink_name=late && pactl set-default-source late.monitor"));
    const fs::path tone = dir / "tone.wav";
    koru::testing::write_file_bytes(tone, wav_bytes(sine(16000 * 30, 0.5f)));
    Child player({"paplay", "--device=late", tone.string()});
    begin_take(*rec);
    const bool opened = eventually([&] { return rec->stream_running(); });  // its first buffer came
    const bool loud = opened && eventually([&] { return rec->level_value() > 0.1f; });
    std::this_thread::sleep_for(500ms);  // half a second of the tone in the take
    const auto path = finish_recording(*rec);
    running.store(false);
    begin_take(*rec);  // wakes the service to see that it is to end
    service.join();
    (void)take_samples(*rec);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << err;
    ASSERT_TRUE(loud) << "level " << rec->level_value();
    EXPECT_NE(err.find("[audio] ストリーム起動失敗: "), std::string::npos) << err;
    EXPECT_NE(out.find("[audio] device="), std::string::npos) << out;
    ASSERT_TRUE(path);
    EXPECT_GT(koru::testing::rms_of_wav(koru::testing::read_file_bytes(*path)), 0.2);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A sound server that stops answering while the stream runs (stopped with SIGSTOP, as
// one stuck after a suspend): the stream reports nothing and still counts as running,
// but a take that got nothing from it says that there is no input device, not that it
// was too short; once the server goes on, a take that got nothing only for being short
// is a short take again.
TEST(PortAudioCapture, ATakeWhileTheSoundServerDoesNotAnswerSaysThereIsNoDevice) {
    if (std::getenv("KORU_TEST_PULSE") == nullptr) GTEST_SKIP() << "no PulseAudio for this test (KORU_TEST_PULSE unset)";
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    koru::testing::PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("mic"));
    // Before PortAudio is first used in this process.
    koru::testing::ScopedEnvVar pulse("PULSE_SERVER", server.address());
    auto rec = std::make_shared<RecorderState>();
    std::atomic<bool> running{true};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread service([&] { run_capture(rec, system_audio_capture(), [&] { return running.load(); }); });
    const bool opened = eventually([&] { return rec->stream_running(); });

    server.pause();
    // The take while it does not answer: what the stream had buffered may still come
    // first, so the user tries again until a take gets nothing.
    std::string status;
    const bool silent = opened && eventually([&] {
        begin_take(*rec);
        std::this_thread::sleep_for(300ms);
        const bool empty = take_samples(*rec).empty();
        if (empty) status = unwritten_take_status(rec, true, rec->buffers_delivered.load());
        return empty;
    });
    const bool still_running = rec->stream_running();

    server.resume();
    std::string status_after;
    if (silent) {
        begin_take(*rec);
        const bool empty = take_samples(*rec).empty();
        status_after = unwritten_take_status(rec, empty, rec->buffers_delivered.load());
    }
    running.store(false);
    rec->take_begun.notify();  // wakes the service to see that it is to end
    service.join();
    (void)::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << err;
    ASSERT_TRUE(silent) << "every take got sound from the stopped server";
    EXPECT_TRUE(still_running) << err;
    EXPECT_EQ(status, "入力デバイスが見つかりません");
    EXPECT_EQ(status_after, "");
}

// The start without a sound server, in a fresh copy of this test program: PortAudio
// stays initialised for the life of a process, so a start without the server here
// would leave the other tests of this process without the test's sound server. What
// it found goes to standard error as the last line: "checked", "skipped: ..." or what
// differed.
[[noreturn]] void start_capture_without_a_sound_server() {
    koru::testing::ScopedEnvVar server("PULSE_SERVER", "unix:/nonexistent/koru-no-pulse");
    koru::testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", "/nonexistent/koru-no-runtime");
    ::testing::internal::CaptureStderr();
    auto device = system_audio_capture().default_input_device();
    const std::string noise = ::testing::internal::GetCapturedStderr();
    if (device) {
        std::fprintf(stderr, "skipped: this machine has an audio input without a sound server\n");
        std::_Exit(0);
    }
    std::string differed;
    // ALSA's and JACK's probing messages are silenced. (The ALSA JACK plugin still warns
    // that a client name over 31 bytes was cut; that comes from this test program's long
    // name, not from "koru".)
    for (const char* message : {"ALSA lib", "Cannot connect to server", "jack server is not running"})
        if (noise.find(message) != std::string::npos) differed += "probing said \"" + std::string(message) + "\": " + noise;

    auto rec = std::make_shared<RecorderState>();
    ::testing::internal::CaptureStderr();
    run_capture(rec, system_audio_capture(), [tries = 0]() mutable { return tries++ == 0; });  // the first try
    // (The ALSA JACK plugin's warning about this test program's long name may come
    // again, from the device list made afresh.)
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (said.find("[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n") == std::string::npos ||
        said.find("ALSA lib") != std::string::npos)
        differed += "the recorder said: " + said;
    if (*rec->device_name.lock() != "（未取得）") differed += "device name: " + *rec->device_name.lock() + "\n";
    if (rec->sample_rate.load() != 16000u) differed += "sample rate: " + std::to_string(rec->sample_rate.load()) + "\n";
    std::fprintf(stderr, "%s", differed.empty() ? "checked\n" : differed.c_str());
    std::_Exit(differed.empty() ? 0 : 1);
}

TEST(PortAudioCapture, WithoutASoundServerThereIsNoDevice) {
    // PortAudio starts and reports no default input, and the capture start fails with
    // the recorder's text. "threadsafe" runs the test program afresh for it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_capture_without_a_sound_server(), ::testing::ExitedWithCode(0), "(checked|skipped: .*)\n$");
}

}  // namespace
}  // namespace koru::platform
