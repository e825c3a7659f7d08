// Turning a finished take into a transcript: writes "koru_last.wav" and runs the local
// engine on it while holding one process-wide lock, so that a take which ends while an
// earlier one is still being recognised cannot replace the file under the engine.
// Called by the dictation and correction workers on their own threads; blocks for the
// engine's run (and for an earlier take's run still holding the lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/settings.h"
#include "state/app_state.h"
#include "util/result.h"

namespace koru {

struct TakeRecognition {
    // False when the take was too short or its file could not be written; the engine
    // did not run then.
    bool written = false;
    // The transcript (possibly empty) or the engine's error text; only when written.
    Result<std::string> transcript = std::string();
    // The one-take-at-a-time lock, still held when it returns: the caller lets go once
    // the take's result is out (the dictation worker after its "transcription" event),
    // so that a following take's status never comes before it. Released with this
    // record at the latest.
    std::unique_lock<std::mutex> held;
};

// Writes the take captured at `rate`, calls `on_written(wav path)` (the caller's log
// line and status; nothing blocking), then runs the engine with `settings`. The result
// holds the take lock (see `held`).
TakeRecognition recognise_take(TakeSamples samples, std::uint32_t rate, const Settings& settings,
                               const std::function<void(const std::filesystem::path&)>& on_written);

// The status a take that could not be written ends with: "入力デバイスが見つかりません"
// when the take began, or ended, while the capture stream was not running (no
// microphone, or one that went away), whatever the stream's own error was; the empty
// text (idle) when the stream ran and the take was only too short.
std::string unwritten_take_status(const SharedRecorder& recorder);

}  // namespace koru
