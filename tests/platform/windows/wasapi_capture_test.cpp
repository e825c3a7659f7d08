// WASAPI capture plumbing on the test machine's input device (under Wine a null
// device that delivers silence): the default device, its mix format and name, and
// streams that deliver buffers until they are discarded. Never timing.
#include "platform/windows/wasapi_capture.h"
#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <mmreg.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace koru::platform {
namespace {

// Plain tags are decided by tag and bits, while the extensible tag is decided by its subformat.
// 24-bit PCM, 16-bit float and a non-PCM subformat have no SampleFormat.
TEST(WasapiSampleFormat, NamesTheFormatsOfWaveFormats) {
    constexpr unsigned kExtensible = WAVE_FORMAT_EXTENSIBLE;
    const struct {
        unsigned tag, bits;
        unsigned long subformat;
        std::optional<SampleFormat> format;
    } cases[] = {
        {WAVE_FORMAT_IEEE_FLOAT, 32, 0, SampleFormat::F32},
        {WAVE_FORMAT_IEEE_FLOAT, 64, 0, SampleFormat::F64},
        {WAVE_FORMAT_PCM, 16, 0, SampleFormat::I16},
        {WAVE_FORMAT_PCM, 8, 0, SampleFormat::U8},
        {WAVE_FORMAT_PCM, 32, 0, SampleFormat::I32},
        {kExtensible, 32, WAVE_FORMAT_IEEE_FLOAT, SampleFormat::F32},
        {kExtensible, 16, WAVE_FORMAT_PCM, SampleFormat::I16},
        {kExtensible, 32, WAVE_FORMAT_PCM, SampleFormat::I32},
        {WAVE_FORMAT_PCM, 24, 0, std::nullopt},
        {WAVE_FORMAT_IEEE_FLOAT, 16, 0, std::nullopt},
        {kExtensible, 16, 0x0055 /* MP3 */, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wasapi_sample_format(c.tag, c.bits, c.subformat), c.format) << c.tag << "/" << c.bits;
}

// Polls every 10 ms and gives up after 20 seconds.
bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class WasapiCaptureTest : public ::testing::Test {
protected:
    // Every capture test needs the default input device and its default config, and fails here
    // without them.
    void SetUp() override {
        device_ = system_audio_capture().default_input_device();
        ASSERT_NE(device_, nullptr) << "no capture device (Wine needs a null ALSA device in ~/.asoundrc)";
        auto config = device_->default_config();
        ASSERT_TRUE(config) << config.error();
        config_ = *config;
    }

    std::unique_ptr<InputDevice> device_;
    InputConfig config_;
};

TEST_F(WasapiCaptureTest, TheDeviceOffersItsMixFormatAndName) {
    EXPECT_GT(config_.channels, 0);
    EXPECT_GT(config_.sample_rate, 0u);
    auto name = device_->name();
    ASSERT_TRUE(name) << name.error();
    EXPECT_FALSE(name->empty());
}

TEST_F(WasapiCaptureTest, StreamsOfEitherTypeDeliverWholeFramesUntilDiscarded) {
    // Each pass builds a fresh stream, once with a float callback and once with a 16-bit one.
    for (bool as_f32 : {true, false}) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto partial = std::make_shared<std::atomic<int>>(0);
        const std::size_t channels = config_.channels;
        // The callbacks hold their own shares of the counters, so the counters stay valid as long
        // as any copy of a callback does. partial counts buffers whose sample count is not a whole
        // number of frames.
        auto count = [calls, partial, channels](std::size_t samples) {
            if (samples % channels != 0) ++*partial;
            ++*calls;
        };
        DataCallback on_data = as_f32 ? DataCallback(F32Callback([count](std::span<const float> s) { count(s.size()); }))
                                      : DataCallback(I16Callback([count](std::span<const std::int16_t> s) { count(s.size()); }));
        std::atomic<int> errors{0};
        // The error callback only counts reports, and any report fails the pass.
        auto stream = device_->build_stream(config_, on_data, [&errors](const std::string&) { ++errors; });
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE((*stream)->start());
        // Waiting for three buffers shows that delivery keeps going after the first one.
        EXPECT_TRUE(wait_until([&] { return calls->load() >= 3; })) << (as_f32 ? "F32" : "I16");
        // Resetting the unique pointer discards the stream. If the count is unchanged 50 ms later,
        // delivery has stopped.
        stream->reset();
        const int after = calls->load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls->load(), after);  // nothing is delivered once the stream is gone
        EXPECT_EQ(partial->load(), 0);
        EXPECT_EQ(errors.load(), 0);
    }
}

TEST_F(WasapiCaptureTest, BuffersArriveOnAnAudioThread) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto realtime = std::make_shared<std::atomic<bool>>(false);
    // Records whether the delivering thread runs with audio scheduling. The error callback is left
    // null.
    auto stream = device_->build_stream(config_, F32Callback([calls, realtime](std::span<const float>) {
                                            realtime->store(current_thread_is_realtime());
                                            ++*calls;
                                        }),
                                        nullptr);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->start());
    ASSERT_TRUE(wait_until([&] { return calls->load() >= 1; }));
    stream->reset();
    // Read after the stream is discarded, so the value seen is the one from the last buffer.
    EXPECT_TRUE(realtime->load());
}

// Building a stream and then destroying it without ever calling start must succeed without error.
TEST_F(WasapiCaptureTest, AStreamThatNeverStartsGoesAwayQuietly) {
    auto stream = device_->build_stream(config_, F32Callback([](std::span<const float>) {}), nullptr);
    ASSERT_TRUE(stream) << stream.error();
}

TEST_F(WasapiCaptureTest, UnsignedSixteenBitIsRefused) {
    // The default config is kept, so only the unsigned 16-bit callback type causes the refusal.
    auto stream = device_->build_stream(config_, U16Callback([](std::span<const std::uint16_t>) {}), nullptr);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "WASAPI has no unsigned 16-bit input");
}

}  // namespace
}  // namespace koru::platform
