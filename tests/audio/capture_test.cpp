#include "audio/capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/recorder.h"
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
};

class FakeStream : public platform::InputStream {
public:
    explicit FakeStream(Script& s) : s_(s) {}
    ~FakeStream() override { s_.stream_destroyed = true; }
    Status start() override {
        if (s_.start_error) return Err(*s_.start_error);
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

    // The data callback is bound to the recorder and the channel count.
    ASSERT_TRUE(std::holds_alternative<platform::F32Callback>(script.data));
    begin_take(*rec);
    const std::vector<float> stereo = {0.5f, 0.5f, 1.0f, 0.0f};
    std::get<platform::F32Callback>(script.data)(stereo);
    EXPECT_EQ(*rec->samples.lock(), (std::vector<float>{0.5f, 0.5f}));

    ::testing::internal::CaptureStderr();
    script.error("device unplugged");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[audio] stream callback error: device unplugged\n");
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
        EXPECT_EQ(*rec->samples.lock(), std::vector<float>{1.0f});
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

TEST(AudioThread, FailureLineAndTheThreadEnds) {
    Script script;
    script.has_device = false;
    FakeCapture capture(script);
    auto rec = std::make_shared<RecorderState>();
    ::testing::internal::CaptureStderr();
    audio_thread(rec, capture);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[audio] ストリーム起動失敗: 入力デバイスが見つかりません（マイク確認は Windows 実機で）\n");
    EXPECT_EQ(*rec->capture_failure.lock(), "入力デバイスが見つかりません");  // for the takes' status
    // Every take is then too short.
    begin_take(*rec);
    rec->recording.store(false);
    EXPECT_FALSE(finish_recording(*rec));
}

}  // namespace
}  // namespace koru
