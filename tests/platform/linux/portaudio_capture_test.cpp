#include "platform/linux/portaudio_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "platform/linux/realtime_refusal.h"
#include "platform/thread_priority.h"
#include "audio/recorder.h"
#include "support/tone_wav.h"
#include "support/child_process.h"
#include "support/env_vars.h"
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
    audio_thread(rec, system_audio_capture());
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (said != "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n")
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
