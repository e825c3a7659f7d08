#include "audio/capture.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "pipeline/take_recognition.h"
#include "util/recent_events.h"

namespace koru {
namespace {

using platform::InputConfig;
using platform::SampleFormat;

// A capture service whose answers each test chooses; its stream hands the data
// callback to the test so buffers can be fed as the capture thread would.
struct Script {
    bool has_device = true;
    Result<InputConfig> config = InputConfig{2, 48000, SampleFormat::F32};
    Result<std::string> name = std::string("Test Mic");
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    // What the fake saw.
    platform::DataCallback data;
    platform::ErrorCallback error;
    bool built = false;
    bool stream_destroyed = false;
    // Streams started, for a test on another thread than "koru-audio" to wait for
    // (shared by copies of the script).
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
};

class FakeStream : public platform::InputStream {
public:
    explicit FakeStream(Script& s) : s_(s) {}
    ~FakeStream() override { s_.stream_destroyed = true; }
    Status start() override {
        if (s_.start_error) return Err(*s_.start_error);
        s_.started->fetch_add(1);
        return {};
    }

private:
    Script& s_;
};

class FakeDevice : public platform::InputDevice {
public:
    explicit FakeDevice(Script& s) : s_(s) {}
    Result<InputConfig> default_config() override { return s_.config; }
    Result<std::string> name() override { return s_.name; }
    Result<std::unique_ptr<platform::InputStream>> build_stream(const InputConfig&, platform::DataCallback on_data,
                                                                platform::ErrorCallback on_error) override {
        if (s_.build_error) return Err(*s_.build_error);
        s_.data = std::move(on_data);
        s_.error = std::move(on_error);
        s_.built = true;
        return std::unique_ptr<platform::InputStream>(new FakeStream(s_));
    }

private:
    Script& s_;
};

class FakeCapture : public platform::AudioCapture {
public:
    explicit FakeCapture(Script& s) : s_(s) {}
    std::unique_ptr<platform::InputDevice> default_input_device() override {
        if (!s_.has_device) return nullptr;
        return std::make_unique<FakeDevice>(s_);
    }

private:
    Script& s_;
};

struct Outcome {
    std::string out, err;
    std::optional<std::string> failure;
    std::unique_ptr<platform::InputStream> stream;
};

Outcome open(Script& script, const SharedRecorder& rec) {
    FakeCapture capture(script);
    Outcome o;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = open_capture(rec, capture);
    if (r) o.stream = std::move(*r);
    else o.failure = r.error();
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

TEST(OpenCapture, StoresTheDeviceAndFeedsTheRecorder) {
    Script script;
    auto rec = std::make_shared<RecorderState>();
    Outcome o = open(script, rec);
    ASSERT_FALSE(o.failure) << *o.failure;
    EXPECT_EQ(o.out, "[audio] device=Test Mic rate=48000Hz ch=2 fmt=F32（常時オープン）\n");
    EXPECT_EQ(rec->sample_rate.load(), 48000u);
    EXPECT_EQ(*rec->device_name.lock(), "Test Mic");
    EXPECT_EQ(recent_events_snapshot().back(), "audio: device=Test Mic rate=48000Hz ch=2");

    // Started is not running yet: the stream runs from its first buffer on.
    EXPECT_EQ(rec->capture.load(), CaptureState::opening);

    // The data callback is bound to the recorder and the channel count; a take that
    // began before the first buffer keeps that buffer whole.
    ASSERT_TRUE(std::holds_alternative<platform::F32Callback>(script.data));
    begin_take(*rec);
    const std::vector<float> stereo = {0.5f, 0.5f, 1.0f, 0.0f};
    std::get<platform::F32Callback>(script.data)(stereo);
    EXPECT_EQ(rec->samples.copy_held(), (std::vector<float>{0.5f, 0.5f}));
    EXPECT_TRUE(rec->stream_running());

    ::testing::internal::CaptureStderr();
    script.error("device unplugged");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] stream callback error: device unplugged\n");
    EXPECT_EQ(rec->capture.load(), CaptureState::unavailable);
    EXPECT_TRUE(rec->stream_stopped.load());
}

TEST(OpenCapture, IntegerFormatsGetTheirOwnCallbacks) {
    for (SampleFormat f : {SampleFormat::I16, SampleFormat::U16}) {
        Script script;
        script.config = InputConfig{1, 16000, f};
        auto rec = std::make_shared<RecorderState>();
        Outcome o = open(script, rec);
        ASSERT_FALSE(o.failure);
        begin_take(*rec);
        if (f == SampleFormat::I16) {
            ASSERT_TRUE(std::holds_alternative<platform::I16Callback>(script.data));
            std::get<platform::I16Callback>(script.data)(std::vector<std::int16_t>{32767});
            EXPECT_NE(o.out.find(" fmt=I16"), std::string::npos);
        } else {
            ASSERT_TRUE(std::holds_alternative<platform::U16Callback>(script.data));
            std::get<platform::U16Callback>(script.data)(std::vector<std::uint16_t>{65535});
            EXPECT_NE(o.out.find(" fmt=U16"), std::string::npos);
        }
        EXPECT_EQ(rec->samples.copy_held(), std::vector<float>{1.0f});
    }
}

struct FailureCase {
    const char* name;
    Script script;
    std::string failure;
    bool device_stored;  // rate and name were stored before the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OpenCaptureFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OpenCaptureFailure, GivesTheTextAndKeepsWhatTookEffect) {
    FailureCase c = GetParam();
    auto rec = std::make_shared<RecorderState>();
    Outcome o = open(c.script, rec);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(*o.failure, c.failure);
    if (c.device_stored) {
        EXPECT_EQ(rec->sample_rate.load(), 44100u);
        EXPECT_EQ(*rec->device_name.lock(), "Test Mic");
        EXPECT_NE(o.out.find("[audio] device=Test Mic rate=44100Hz ch=2 fmt="), std::string::npos);
    } else {
        EXPECT_EQ(rec->sample_rate.load(), 16000u);
        EXPECT_EQ(*rec->device_name.lock(), "（未取得）");
        EXPECT_EQ(o.out, "");
    }
}

Script with(std::function<void(Script&)> change) {
    Script s;
    s.config = InputConfig{2, 44100, SampleFormat::F32};
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenCaptureFailure,
    ::testing::Values(
        FailureCase{"NoDevice", with([](Script& s) { s.has_device = false; }), "入力デバイスが見つかりません", false},
        FailureCase{"NoConfig", with([](Script& s) { s.config = Err("config unavailable"); }), "config unavailable",
                    false},
        FailureCase{"I32", with([](Script& s) { s.config = InputConfig{2, 44100, SampleFormat::I32}; }),
                    "未対応のサンプル形式: I32", true},
        FailureCase{"F64", with([](Script& s) { s.config = InputConfig{2, 44100, SampleFormat::F64}; }),
                    "未対応のサンプル形式: F64", true},
        FailureCase{"BuildFails", with([](Script& s) { s.build_error = "cannot build"; }), "cannot build", true},
        FailureCase{"StartFails", with([](Script& s) { s.start_error = "cannot start"; }), "cannot start", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(OpenCapture, UnreadableNameBecomesUnknown) {
    Script script;
    script.name = Err("no name");
    auto rec = std::make_shared<RecorderState>();
    Outcome o = open(script, rec);
    ASSERT_FALSE(o.failure);
    EXPECT_EQ(*rec->device_name.lock(), "unknown");
    EXPECT_NE(o.out.find("device=unknown "), std::string::npos);
}

TEST(OpenCapture, AStreamThatCannotStartIsDiscarded) {
    Script script;
    script.start_error = "cannot start";
    auto rec = std::make_shared<RecorderState>();
    Outcome o = open(script, rec);
    EXPECT_TRUE(script.built);
    EXPECT_TRUE(script.stream_destroyed);
}

TEST(RunCapture, AFailedStartWritesTheLineAndTakesSayThereIsNoDevice) {
    Script script;
    script.has_device = false;
    FakeCapture capture(script);
    auto rec = std::make_shared<RecorderState>();
    ::testing::internal::CaptureStderr();
    run_capture(rec, capture, [tries = 0]() mutable { return tries++ == 0; });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
    EXPECT_EQ(*rec->capture_failure.lock(), "入力デバイスが見つかりません");
    EXPECT_EQ(rec->capture.load(), CaptureState::unavailable);
    // Every take is then too short; its begin asks for another try, so the capture
    // counts as opening again until that try has an outcome.
    begin_take(*rec);
    EXPECT_EQ(rec->capture.load(), CaptureState::opening);
    EXPECT_FALSE(finish_recording(*rec));
}

// A capture service whose device can appear and whose stream can stop while
// "koru-audio" runs on a thread of its own; it counts the tries to open a stream.
class ChangingCapture : public platform::AudioCapture {
public:
    std::unique_ptr<platform::InputDevice> default_input_device() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++tries;
        tried.notify_all();
        if (!has_device) return nullptr;
        return std::make_unique<FakeDevice>(script);
    }
    // Waits (a generous limit) until `done` holds under the lock.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return tried.wait_for(lock, std::chrono::seconds(30), done);
    }
    std::mutex mutex;
    std::condition_variable tried;
    int tries = 0;
    bool has_device = false;
    Script script;
};

bool eventually(const std::function<bool()>& done) {
    return koru::testing::wait_until(done, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

TEST(RunCapture, ATakeOpensTheStreamAgainAtMostOnceASecond) {
    ChangingCapture capture;
    auto rec = std::make_shared<RecorderState>();
    std::atomic<bool> running{true};
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    std::thread service([&] { run_capture(rec, capture, [&] { return running.load(); }); });
    ASSERT_TRUE(capture.wait([&] { return capture.tries == 1; }));

    // Two takes at once without a device: one more try, and none within the second.
    const auto first_take = std::chrono::steady_clock::now();
    begin_take(*rec);
    ASSERT_TRUE(capture.wait([&] { return capture.tries == 2; }));
    begin_take(*rec);
    ASSERT_TRUE(capture.wait([&] { return capture.tries == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - first_take, std::chrono::milliseconds(900));
    (void)take_samples(*rec);

    // The microphone appears: the next take opens it. It runs from its first buffer,
    // which the take keeps.
    {
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.has_device = true;
    }
    begin_take(*rec);
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 1; }));
    EXPECT_FALSE(rec->stream_running());
    std::get<platform::F32Callback>(capture.script.data)(std::vector<float>{0.5f, 0.5f});
    EXPECT_TRUE(rec->stream_running());
    EXPECT_TRUE(rec->capture_failure.lock()->empty());
    EXPECT_EQ(take_samples(*rec).to_vector(), std::vector<float>{0.5f});

    // The stream stops (the service reports it): the next take opens a new one, after
    // the stopped one was closed, and that one too runs from its first buffer.
    capture.script.error("input stream stopped");
    EXPECT_FALSE(rec->stream_running());
    begin_take(*rec);
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 2; }));
    EXPECT_TRUE(capture.script.stream_destroyed);
    EXPECT_EQ(rec->capture.load(), CaptureState::opening);
    std::get<platform::F32Callback>(capture.script.data)(std::vector<float>{0.25f, 0.25f});
    EXPECT_TRUE(rec->stream_running());
    EXPECT_EQ(take_samples(*rec).to_vector(), std::vector<float>{0.25f});

    running.store(false);
    begin_take(*rec);  // wakes the service to see that it is to end
    service.join();
    (void)::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[audio] stream callback error: input stream stopped\n"), std::string::npos) << err;
}

// The first take after a start, begun while the stream is open but has delivered
// nothing yet: it keeps every sample from the first buffer on, and one that ends
// before that buffer is only a short take once the stream delivers, never a take
// without a device.
TEST(RunCapture, ATakeBegunBeforeTheFirstBufferKeepsItAndAShortOneWaitsForIt) {
    ChangingCapture capture;
    capture.has_device = true;
    auto rec = std::make_shared<RecorderState>();
    std::atomic<bool> running{true};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread service([&] { run_capture(rec, capture, [&] { return running.load(); }); });
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 1; }));
    const auto deliver = std::get<platform::F32Callback>(capture.script.data);

    // Ended before any buffer: the status waits for the stream's outcome.
    begin_take(*rec);
    EXPECT_TRUE(take_samples(*rec).empty());
    const std::uint64_t at_end = rec->buffers_delivered.load();
    std::optional<std::string> status;
    std::thread worker([&] { status = unwritten_take_status(rec, true, at_end, std::chrono::seconds(30)); });
    deliver(std::vector<float>{0.5f, 0.5f});
    worker.join();
    EXPECT_EQ(status, std::optional<std::string>(""));

    // Begun before the first buffer of a reopened stream: that buffer is its first.
    capture.script.error("input stream stopped");
    begin_take(*rec);
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 2; }));
    EXPECT_FALSE(rec->stream_running());
    std::get<platform::F32Callback>(capture.script.data)(std::vector<float>{0.25f, 0.25f, 0.75f, 0.75f});
    EXPECT_EQ(take_samples(*rec).to_vector(), (std::vector<float>{0.25f, 0.75f}));

    running.store(false);
    rec->take_begun.notify();  // wakes the service to see that it is to end
    service.join();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] stream callback error: input stream stopped\n");
}

// The sound server says that it has a new input: while the stream does not run,
// "koru-audio" opens it then, without waiting for a take, so that the next take
// records from its first moment; a stream that has not delivered yet is given up for
// the new input, and one that runs is kept.
TEST(RunCapture, ANewInputOpensTheStreamBeforeAnyTakeWhileItDoesNotRun) {
    ChangingCapture capture;
    auto rec = std::make_shared<RecorderState>();
    std::atomic<bool> running{true};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread service([&] { run_capture(rec, capture, [&] { return running.load(); }); });
    ASSERT_TRUE(capture.wait([&] { return capture.tries == 1; }));  // no microphone at the start

    {
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.has_device = true;
    }
    sound_input_changed(*rec);
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 1; }));
    EXPECT_FALSE(rec->recording.load());
    EXPECT_EQ(rec->capture.load(), CaptureState::opening);

    // Another new input before that stream's first buffer: a new stream, a second later.
    const auto opened = std::chrono::steady_clock::now();
    sound_input_changed(*rec);
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(900));
    EXPECT_TRUE(capture.script.stream_destroyed);
    const auto deliver = std::get<platform::F32Callback>(capture.script.data);
    deliver(std::vector<float>{0.5f, 0.5f});
    EXPECT_TRUE(rec->stream_running());

    // A new input while it runs leaves it as it is; once it has stopped, one opens it again.
    sound_input_changed(*rec);
    capture.script.error("input stream stopped");
    sound_input_changed(*rec);
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 3; }));

    running.store(false);
    rec->take_begun.notify();  // wakes the service to see that it is to end
    service.join();
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(capture.mutex);
    EXPECT_EQ(capture.tries, 4);
}

// A stream that counts as running but stops delivering without a word (a sound server
// that stopped answering): a take that got nothing from it says that there is no
// input, while one that got nothing only for being short is a short take once the
// stream delivers again.
TEST(RunCapture, ATakeThatARunningStreamGaveNothingSaysThereIsNoDevice) {
    ChangingCapture capture;
    capture.has_device = true;
    auto rec = std::make_shared<RecorderState>();
    std::atomic<bool> running{true};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::thread service([&] { run_capture(rec, capture, [&] { return running.load(); }); });
    ASSERT_TRUE(eventually([&] { return capture.script.started->load() == 1; }));
    const auto deliver = std::get<platform::F32Callback>(capture.script.data);
    deliver(std::vector<float>{0.5f, 0.5f});
    ASSERT_TRUE(rec->stream_running());

    begin_take(*rec);
    EXPECT_TRUE(take_samples(*rec).empty());
    EXPECT_TRUE(rec->stream_running());
    EXPECT_EQ(unwritten_take_status(rec, true, rec->buffers_delivered.load(), std::chrono::seconds(30),
                                    std::chrono::milliseconds(200)),
              "入力デバイスが見つかりません");

    begin_take(*rec);
    EXPECT_TRUE(take_samples(*rec).empty());
    const std::uint64_t at_end = rec->buffers_delivered.load();
    std::optional<std::string> status;
    std::thread worker([&] {
        status = unwritten_take_status(rec, true, at_end, std::chrono::seconds(30), std::chrono::seconds(30));
    });
    deliver(std::vector<float>{0.25f, 0.25f});
    worker.join();
    EXPECT_EQ(status, std::optional<std::string>(""));

    running.store(false);
    rec->take_begun.notify();  // wakes the service to see that it is to end
    service.join();
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace koru
