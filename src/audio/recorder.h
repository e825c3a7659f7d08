// The recorder: mixes every capture buffer to mono, keeps the samples while a take
// runs (in the blocks of state/take_store.h), measures the input level, and turns a
// finished take into "koru_last.wav" (16 kHz, 16-bit mono PCM) in the system
// temporary directory.
// Threads: the capture service's own thread calls on_audio_*; the key listener calls
// begin_take and take_samples; workers call finish_take; "koru-audio" calls
// keep_take_room; "koru-audio-emit" runs audio_level_loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "platform/app_handle.h"

namespace koru {

inline constexpr std::uint32_t kWavSampleRate = 16000;
inline constexpr const char* kWavFileName = "koru_last.wav";
inline constexpr std::chrono::milliseconds kLevelPeriod{33};

// One delivered buffer of interleaved frames: appends the mono mix while recording
// and stores the buffer's level. A buffer shorter than one frame changes nothing.
void on_audio_data(RecorderState& recorder, std::span<const float> samples, std::uint16_t channels);

// Per-format capture callbacks: each sample is converted to a 32-bit float as it is
// mixed, with the same arithmetic as on_audio_data (and no temporary list).
void on_audio_f32(RecorderState& recorder, std::span<const float> samples, std::uint16_t channels);
void on_audio_i16(RecorderState& recorder, std::span<const std::int16_t> samples, std::uint16_t channels);
void on_audio_u16(RecorderState& recorder, std::span<const std::uint16_t> samples, std::uint16_t channels);

// Starts a take: empties the samples (once no buffer of an earlier take is still being
// appended), tops the spare blocks up, marks an unavailable capture as opening again,
// then sets `recording` and wakes "koru-audio", which keeps the spares topped up and
// reopens a stream that is not running, and the level loop, which sleeps between takes.
void begin_take(RecorderState& recorder);

// Clears `recording`, waits for a buffer that is still being appended (one buffer's
// work at most), and moves the whole take out, leaving the recorder empty. Constant
// time: the blocks are handed over, not copied.
TakeSamples take_samples(RecorderState& recorder);

// Tops the spare blocks of the take up (any thread but the capture thread).
void keep_take_room(RecorderState& recorder);

// Linear interpolation to 16 kHz in 32-bit floats; unchanged at 16 kHz.
std::vector<float> resample_to_16k(const std::vector<float>& input, std::uint32_t rate);

// The complete "koru_last.wav" bytes for 16 kHz samples (clamped, NaN as 0).
std::string wav_bytes(const std::vector<float>& samples_16k);

// Fewest samples at `rate` that make a take worth recognising (a seventh of a second).
constexpr std::size_t min_take_samples(std::uint32_t rate) { return rate / 7; }

// Writes a take captured at `rate` as "koru_last.wav"; no path when it is too short or
// the file cannot be written (then "[audio] WAV書き出し失敗: ..." on standard error).
std::optional<std::filesystem::path> finish_take(TakeSamples samples, std::uint32_t rate);

// Moves the take out of the recorder and finishes it at the recorder's rate.
std::optional<std::filesystem::path> finish_recording(RecorderState& recorder);

// The "audio-level" payload: the shortest text of the 32-bit float; null when not finite.
std::string level_json(float level);

// Body of "koru-audio-emit": every 33 ms, while a take runs, emits "audio-level".
// Between takes it sleeps until begin_take wakes it.
[[noreturn]] void audio_level_loop(std::shared_ptr<AppHandle> app, SharedRecorder recorder);

// The same loop, for as long as `keep_running` answers true (checked each period, and
// after a wake: a caller that ends it between takes sets `recording` and calls
// `take_begun.notify()`).
void run_level_loop(AppHandle& app, RecorderState& recorder, std::chrono::milliseconds period,
                    const std::function<bool()>& keep_running);

}  // namespace koru
