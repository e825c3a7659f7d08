// Turning a finished take into a transcript: writes "koru_last.wav" and runs the local
// engine on it while holding one process-wide lock, so that a take which ends while an
// earlier one is still being recognised cannot replace the file under the engine.
// Called by the dictation and correction workers on their own threads; blocks for the
// engine's run (and for an earlier take's run still holding the lock).
#pragma once

#include <chrono>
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

// How long a take that ended too short waits for a capture stream that is still
// opening (or has not delivered its first buffer) to deliver or fail. An idle sound
// server takes about 2 s to deliver a stream's first buffer, a loaded machine longer.
inline constexpr std::chrono::milliseconds kCaptureOutcomeLimit{10000};
// How long a take that got no buffer at all from a running stream waits for the
// stream's next buffer. A running stream delivers some 60 buffers a second.
inline constexpr std::chrono::milliseconds kRunningStreamSilenceLimit{2000};

// The status a take that could not be written ends with: the empty text (idle) when
// the capture stream delivers (the take was only too short, also when it began before
// the stream's first buffer); "入力デバイスが見つかりません" when it could not be opened
// or stopped (no microphone, or one that went away), whatever the stream's own error
// was, and when it gives nothing. While the stream is still opening it waits for the
// outcome, up to `limit`; a stream that has delivered nothing by then counts as no
// device. A take that got no sample (`take_was_empty`) from a stream that counts as
// running waits up to `silence_limit` for a buffer after the take's end (the
// recorder's `buffers_delivered` was `buffers_at_end` then): a stream that delivers
// none (a sound server that stopped answering) gives nothing. Call it without the
// take lock: it may wait for seconds.
std::string unwritten_take_status(const SharedRecorder& recorder, bool take_was_empty, std::uint64_t buffers_at_end,
                                  std::chrono::milliseconds limit = kCaptureOutcomeLimit,
                                  std::chrono::milliseconds silence_limit = kRunningStreamSilenceLimit);

}  // namespace koru
