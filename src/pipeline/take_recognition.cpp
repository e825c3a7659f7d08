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

std::string unwritten_take_status(const SharedRecorder& recorder, std::chrono::milliseconds limit) {
    if (!recorder) return {};
    // The first buffer comes on the capture thread, which may not wake anyone: the
    // state is looked at every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (recorder->capture.load() == CaptureState::opening && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return recorder->stream_running() ? std::string() : std::string(kNoInputDevice);
}

}  // namespace koru
