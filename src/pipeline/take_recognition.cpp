#include "pipeline/take_recognition.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/recorder.h"
#include "engine/whisper.h"
#include "util/road_trace.h"

namespace koru {
namespace {

std::mutex& take_file_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

TakeRecognition recognise_take(TakeSamples samples, std::uint32_t rate, const Settings& settings,
                               const std::function<void(const std::filesystem::path&)>& on_written) {
    TakeRecognition out;
    out.held = std::unique_lock<std::mutex>(take_file_lock());
    road_mark("take-lock");
    const std::optional<std::filesystem::path> wav = finish_take(std::move(samples), rate);
    road_mark("wav-written");
    if (!wav) return out;
    out.written = true;
    if (on_written) on_written(*wav);
    road_mark("recognising-announced");
    out.transcript = run_whisper_cli(*wav, settings);
    road_mark("engine-result");
    return out;
}

std::string unwritten_take_status(const SharedRecorder& recorder, bool take_was_empty, std::uint64_t buffers_at_end,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds silence_limit) {
    if (!recorder) return {};
    // The first buffer comes on the capture thread, which may not wake anyone: the
    // state is looked at every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (recorder->capture.load() == CaptureState::opening && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!recorder->stream_running()) return kNoInputDevice;
    if (!take_was_empty) return {};
    // Nothing came during the take: a buffer since its end (the first buffer of a
    // stream that was opening counts) shows that the stream still delivers.
    const auto quiet_until = std::chrono::steady_clock::now() + silence_limit;
    while (recorder->buffers_delivered.load() == buffers_at_end && recorder->stream_running() &&
           std::chrono::steady_clock::now() < quiet_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return recorder->buffers_delivered.load() != buffers_at_end ? std::string() : std::string(kNoInputDevice);
}

}  // namespace koru
