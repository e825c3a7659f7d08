#include "audio/capture.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "audio/recorder.h"
#include "util/log.h"
#include "util/recent_events.h"

namespace koru {

using platform::SampleFormat;

Result<std::unique_ptr<platform::InputStream>> open_capture(const SharedRecorder& recorder,
                                                            platform::AudioCapture& capture) {
    std::unique_ptr<platform::InputDevice> device = capture.default_input_device();
    if (!device) return Err("入力デバイスが見つかりません");

    auto config = device->default_config();
    if (!config) return Err(config.error());

    recorder->sample_rate.store(config->sample_rate);
    auto name_result = device->name();
    const std::string name = name_result ? *name_result : std::string("unknown");
    {
        auto guard = recorder->device_name.lock();
        *guard = name;
    }

    const std::string rate = std::to_string(config->sample_rate);
    const std::string channels = std::to_string(config->channels);
    const std::string_view format = platform::sample_format_name(config->format);
    push_recent_event("audio: device=" + name + " rate=" + rate + "Hz ch=" + channels);
    log_info("audio", "device=" + name + " rate=" + rate + "Hz ch=" + channels + " fmt=" + std::string(format) +
                          "（常時オープン）");

    const std::uint16_t ch = config->channels;
    platform::DataCallback on_data;
    switch (config->format) {
        case SampleFormat::F32:
            on_data = platform::F32Callback(
                [recorder, ch](std::span<const float> s) { on_audio_f32(*recorder, s, ch); });
            break;
        case SampleFormat::I16:
            on_data = platform::I16Callback(
                [recorder, ch](std::span<const std::int16_t> s) { on_audio_i16(*recorder, s, ch); });
            break;
        case SampleFormat::U16:
            on_data = platform::U16Callback(
                [recorder, ch](std::span<const std::uint16_t> s) { on_audio_u16(*recorder, s, ch); });
            break;
        default:
            return Err("未対応のサンプル形式: " + std::string(format));
    }

    auto on_error = [](const std::string& text) { log_error("audio", "stream callback error: " + text); };
    auto stream = device->build_stream(*config, std::move(on_data), on_error);
    if (!stream) return Err(stream.error());
    Status started = (*stream)->start();
    if (!started) return Err(started.error());  // the built stream is discarded here
    prepare_take_room(*recorder);
    return std::move(*stream);
}

UserError start_capture(const SharedRecorder& recorder, platform::AudioCapture& capture) {
    auto stream = open_capture(recorder, capture);
    if (!stream) return Err(stream.error());
    // The stream lives in this frame until the process ends; it is never stopped.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void audio_thread(SharedRecorder recorder, platform::AudioCapture& capture) {
    const UserError failure = start_capture(recorder, capture);
    // Every take now ends without samples; the workers tell the user why.
    *recorder->capture_failure.lock() = failure.text;
    log_error("audio", "ストリーム起動失敗: " + failure.text + "（マイク確認は Windows 実機で）");
}

}  // namespace koru
