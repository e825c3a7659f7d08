#include "audio/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/recorder.h"
#include "util/log.h"
#include "util/recent_events.h"

namespace koru {

using platform::SampleFormat;

void note_buffer_delivered(RecorderState& recorder) {
    recorder.buffers_delivered.fetch_add(1, std::memory_order_relaxed);
    // One relaxed load per buffer once the capture runs.
    if (recorder.capture.load(std::memory_order_relaxed) != CaptureState::opening) return;
    CaptureState opening = CaptureState::opening;
    recorder.capture.compare_exchange_strong(opening, CaptureState::running);
}

void sound_input_changed(RecorderState& recorder) { recorder.take_begun.notify_input_changed(); }

Result<std::unique_ptr<platform::InputStream>> open_capture(const SharedRecorder& recorder,
                                                            platform::AudioCapture& capture) {
    std::unique_ptr<platform::InputDevice> device = capture.default_input_device();
    if (!device) return Err(kNoInputDevice);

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
            on_data = platform::F32Callback([recorder, ch](std::span<const float> s) {
                note_buffer_delivered(*recorder);
                on_audio_f32(*recorder, s, ch);
            });
            break;
        case SampleFormat::I16:
            on_data = platform::I16Callback([recorder, ch](std::span<const std::int16_t> s) {
                note_buffer_delivered(*recorder);
                on_audio_i16(*recorder, s, ch);
            });
            break;
        case SampleFormat::U16:
            on_data = platform::U16Callback([recorder, ch](std::span<const std::uint16_t> s) {
                note_buffer_delivered(*recorder);
                on_audio_u16(*recorder, s, ch);
            });
            break;
        default:
            return Err("未対応のサンプル形式: " + std::string(format));
    }

    // The services report an error only when their stream has stopped for good; the
    // next take then opens a new one.
    auto on_error = [recorder](const std::string& text) {
        log_error("audio", "stream callback error: " + text);
        recorder->stream_stopped.store(true);
        recorder->capture.store(CaptureState::unavailable);
    };
    auto stream = device->build_stream(*config, std::move(on_data), on_error);
    if (!stream) return Err(stream.error());
    Status started = (*stream)->start();
    if (!started) return Err(started.error());  // the built stream is discarded here
    // Running only from its first buffer: a started stream may take a while (seconds,
    // from an idle sound server) to deliver one.
    keep_take_room(*recorder);
    return std::move(*stream);
}

namespace {

// How long the service sleeps between two top-ups of the take's spare blocks: while a
// take runs (a 48 kHz take fills about three blocks a second, and kSpareBlocks last
// about 11 s) and while none does (the spares are full then; the wait only bounds how
// long a missed wake-up could go unnoticed).
constexpr std::chrono::milliseconds kTopUpWhileRecording{200};
constexpr std::chrono::milliseconds kIdleWait{1000};
// The least time between two tries to open the stream.
constexpr std::chrono::milliseconds kReopenInterval{1000};
// How often an opened stream is looked at until it has delivered its first buffer.
constexpr std::chrono::milliseconds kFirstBufferLook{50};

// One try to open the stream; on failure the start-failure line and the reason kept.
std::unique_ptr<platform::InputStream> try_open(const SharedRecorder& recorder, platform::AudioCapture& capture) {
    recorder->stream_stopped.store(false);
    recorder->capture.store(CaptureState::opening);
    auto stream = open_capture(recorder, capture);
    if (!stream) {
        *recorder->capture_failure.lock() = stream.error();
        recorder->capture.store(CaptureState::unavailable);
        log_error("audio", "ストリーム起動失敗: " + stream.error() + "（マイク確認は Windows 実機で）");
        return nullptr;
    }
    recorder->capture_failure.lock()->clear();
    return std::move(*stream);
}

}  // namespace

void run_capture(const SharedRecorder& recorder, platform::AudioCapture& capture,
                 const std::function<bool()>& keep_running) {
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<platform::InputStream> stream;
    bool told_running = false;  // the held stream's first buffer has been told
    std::optional<Clock::time_point> last_try;
    bool try_wanted = true;  // the first try, at start-up
    std::uint64_t takes_seen = 0;
    std::uint64_t inputs_seen = 0;
    TakeBeginSignal& signal = recorder->take_begun;
    // No stream held, or the one held has stopped: a take's begin then asks for a try.
    const auto without_stream = [&] { return !stream || recorder->stream_stopped.load(); };
    while (keep_running()) {
        if (without_stream()) stream.reset();  // a stream that stopped is closed before another is opened
        // A new input asked for a try while the held stream had not delivered; it has since.
        if (try_wanted && stream && recorder->stream_running()) try_wanted = false;
        if (try_wanted && (!last_try || Clock::now() - *last_try >= kReopenInterval)) {
            last_try = Clock::now();
            try_wanted = false;
            stream.reset();  // one still waiting for its first buffer is given up for the new input
            stream = try_open(recorder, capture);
            told_running = false;
        }
        if (stream && !told_running && recorder->stream_running()) {
            told_running = true;
            log_info("audio", "入力ストリームが動き始めました");
        }
        keep_take_room(*recorder);

        auto wait = recorder->recording.load() ? std::chrono::milliseconds(kTopUpWhileRecording) : kIdleWait;
        // The first buffer comes on the capture thread, which wakes no one: looked for.
        if (stream && !told_running && !recorder->stream_stopped.load()) wait = std::min(wait, kFirstBufferLook);
        if (try_wanted && last_try) {
            const auto until_retry =
                std::chrono::ceil<std::chrono::milliseconds>(*last_try + kReopenInterval - Clock::now());
            wait = std::clamp(until_retry, std::chrono::milliseconds(1), wait);
        }
        std::unique_lock<std::mutex> lock(signal.mutex);
        signal.changed.wait_for(lock, wait, [&] {
            return signal.takes_begun != takes_seen || signal.inputs_changed != inputs_seen || !keep_running();
        });
        if (signal.takes_begun != takes_seen) {
            takes_seen = signal.takes_begun;
            if (without_stream()) try_wanted = true;
        }
        if (signal.inputs_changed != inputs_seen) {
            inputs_seen = signal.inputs_changed;
            if (!recorder->stream_running()) try_wanted = true;
        }
    }
}

void audio_thread(SharedRecorder recorder, platform::AudioCapture& capture) {
    run_capture(recorder, capture, [] { return true; });
}

}  // namespace koru
