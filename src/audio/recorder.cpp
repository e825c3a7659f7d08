#include "audio/recorder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/temp_dir.h"
#include "util/log.h"
#include "util/road_trace.h"

namespace koru {
namespace {

// The longest the level loop sleeps between two looks at whether a take runs.
constexpr std::chrono::milliseconds kLevelLoopWakeLimit{500};

void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::int16_t to_pcm16(float y) {
    if (std::isnan(y)) return 0;
    const float clamped = std::min(std::max(y, -1.0f), 1.0f);
    return static_cast<std::int16_t>(clamped * 32767.0f);  // truncated toward zero
}

}  // namespace

namespace {

// One buffer: mix every whole frame to mono (each sample made a 32-bit float by
// `to_float` first), append the mix while a take runs, and store the level. The flag is
// read once, inside the store's writing section, so the key thread can tell when no
// buffer that saw the take running is still being appended.
template <class Sample, class ToFloat>
void process_buffer(RecorderState& recorder, std::span<const Sample> samples, std::uint16_t channels,
                    ToFloat to_float) {
    const std::size_t c = channels == 0 ? 1 : channels;
    const std::size_t frames = samples.size() / c;
    if (frames == 0) return;

    TakeStore& take = recorder.samples;
    const TakeStore::WritingSection writing(take);
    const bool recording = recorder.recording.load(std::memory_order_seq_cst);

    const float divisor = static_cast<float>(c);
    float sum = 0.0f;
    const Sample* p = samples.data();
    for (std::size_t f = 0; f < frames; ++f) {
        float mix = 0.0f;
        for (std::size_t ch = 0; ch < c; ++ch) mix += to_float(p[ch]);
        p += c;
        const float m = mix / divisor;
        if (recording) take.append(m);
        sum += m * m;
    }
    recorder.store_level(std::sqrt(sum / static_cast<float>(frames)));
}

}  // namespace

void on_audio_data(RecorderState& recorder, std::span<const float> samples, std::uint16_t channels) {
    process_buffer(recorder, samples, channels, [](float x) { return x; });
}

void on_audio_f32(RecorderState& recorder, std::span<const float> samples, std::uint16_t channels) {
    on_audio_data(recorder, samples, channels);
}

void on_audio_i16(RecorderState& recorder, std::span<const std::int16_t> samples, std::uint16_t channels) {
    process_buffer(recorder, samples, channels, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
}

void on_audio_u16(RecorderState& recorder, std::span<const std::uint16_t> samples, std::uint16_t channels) {
    process_buffer(recorder, samples, channels,
                   [](std::uint16_t x) { return (static_cast<float>(x) / 65535.0f) * 2.0f - 1.0f; });
}

namespace {

// The bytes of a file written earlier, kept for the next one: fresh memory costs a page
// fault every 4 KiB where it is first written, and a buffer already written is
// resident. One buffer is kept at most, the one with the most room.
class KeptFileBytes {
public:
    std::string take() {
        std::string taken;
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(kept_);
        return taken;
    }

    // Keeps `bytes` when it has more room than the one kept; the other is freed on
    // return, after the lock.
    void keep(std::string bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bytes.capacity() > kept_.capacity()) bytes.swap(kept_);
    }

private:
    std::mutex mutex_;
    std::string kept_;
};

KeptFileBytes& kept_file_bytes() {
    static KeptFileBytes kept;
    return kept;
}

}  // namespace

void keep_take_room(RecorderState& recorder) { recorder.samples.replenish(); }

void begin_take(RecorderState& recorder) {
    // A take begun again without a stop first: the buffer being appended ends before
    // the store is emptied.
    recorder.recording.store(false, std::memory_order_seq_cst);
    recorder.samples.wait_for_writer();
    recorder.samples.clear();
    recorder.samples.replenish();
    // A take without a stream asks for another try; until that try has an outcome the
    // take cannot tell a short take from one without a device.
    CaptureState unavailable = CaptureState::unavailable;
    recorder.capture.compare_exchange_strong(unavailable, CaptureState::opening);
    recorder.recording.store(true, std::memory_order_seq_cst);
    recorder.take_begun.notify();
}

TakeSamples take_samples(RecorderState& recorder) {
    recorder.recording.store(false, std::memory_order_seq_cst);
    recorder.samples.wait_for_writer();
    return recorder.samples.take();
}

namespace {

// A take's samples as the resampler reads them: one list, or the blocks of a take.
struct ContiguousSamples {
    const float* data;
    std::size_t count;
    std::size_t size() const { return count; }
    float operator[](std::size_t i) const { return data[i]; }
    // Samples first..last (inclusive) as one run from `first` on.
    const float* run(std::size_t first, std::size_t) const { return data + first; }
    template <class Emit>
    void emit_all(Emit& emit) const {
        emit(data, count);
    }
};

struct BlockedSamples {
    const float* const* starts;  // every block full but the last
    std::size_t count;
    std::size_t size() const { return count; }
    float operator[](std::size_t i) const { return starts[i / kTakeBlockSamples][i % kTakeBlockSamples]; }
    // Samples first..last (inclusive) as one run from `first` on, when one block holds
    // them all (nearly always: a block is far longer than a run); else null.
    const float* run(std::size_t first, std::size_t last) const {
        if (first / kTakeBlockSamples != last / kTakeBlockSamples) return nullptr;
        return starts[first / kTakeBlockSamples] + first % kTakeBlockSamples;
    }
    template <class Emit>
    void emit_all(Emit& emit) const {
        for (std::size_t at = 0, b = 0; at < count; at += kTakeBlockSamples, ++b)
            emit(starts[b], std::min(kTakeBlockSamples, count - at));
    }
};

// How many 16 kHz samples a take of `c` samples at `rate` gives (rate not 0).
std::size_t resampled_length(std::size_t c, std::uint32_t rate) {
    if (rate == kWavSampleRate || c == 0) return c;
    const float ratio = 16000.0f / static_cast<float>(rate);
    return static_cast<std::size_t>(static_cast<float>(c) * ratio);
}

// Linear interpolation to 16 kHz, handing the output samples to `emit` in order, a
// block at a time (pointer and count). p is never negative, so truncation is its floor;
// for p of 2^24 and more every float is whole and the round trip gives p itself. Bit
// for bit what std::floor gives, without a library call per sample on a processor
// without SSE4.1. The positions of a block are worked out first, in a loop of its own
// that the compiler can run on several samples at once; the values are the same.
template <class Samples, class Emit>
void resample_blocks(const Samples& in, std::uint32_t rate, std::size_t n, Emit&& emit) {
    const std::size_t c = in.size();
    if (rate == kWavSampleRate || c == 0) {
        in.emit_all(emit);
        return;
    }
    const float ratio = 16000.0f / static_cast<float>(rate);
    const std::size_t last = c - 1;
    constexpr std::size_t kBlock = 64;
    float whole_part[kBlock];
    float fraction[kBlock];
    float out[kBlock];
    std::size_t i = 0;
    // Positions and indexes fit 32 bits for any take shorter than hours.
    if (c < (std::size_t{1} << 30)) {
        for (; i + kBlock <= n; i += kBlock) {
            for (std::size_t k = 0; k < kBlock; ++k) {
                const float p = static_cast<float>(static_cast<std::int32_t>(i + k)) / ratio;
                const float w = static_cast<float>(static_cast<std::int32_t>(p));
                whole_part[k] = w;
                fraction[k] = p - w;
            }
            // The positions only grow: the block's samples lie between its first and
            // its last position's.
            const std::size_t lo = std::min(static_cast<std::size_t>(whole_part[0]), last);
            const std::size_t hi = std::min(static_cast<std::size_t>(whole_part[kBlock - 1]) + 1, last);
            if (const float* run = in.run(lo, hi)) {
                for (std::size_t k = 0; k < kBlock; ++k) {
                    const auto t = static_cast<std::size_t>(whole_part[k]);
                    const float a = run[std::min(t, last) - lo];
                    const float b = run[std::min(t + 1, last) - lo];
                    out[k] = (b - a) * fraction[k] + a;
                }
            } else {
                for (std::size_t k = 0; k < kBlock; ++k) {
                    const auto t = static_cast<std::size_t>(whole_part[k]);
                    const float a = in[std::min(t, last)];
                    const float b = in[std::min(t + 1, last)];
                    out[k] = (b - a) * fraction[k] + a;
                }
            }
            emit(out, kBlock);
        }
    }
    std::size_t filled = 0;
    for (; i < n; ++i) {
        const float p = static_cast<float>(i) / ratio;
        const auto whole = static_cast<std::int64_t>(p);  // one instruction, unlike to unsigned
        const auto t = static_cast<std::size_t>(whole);
        const float f = p - static_cast<float>(whole);
        const float a = in[std::min(t, last)];
        const float b = in[std::min(t + 1, last)];
        out[filled++] = (b - a) * f + a;
        if (filled == kBlock) {
            emit(out, filled);
            filled = 0;
        }
    }
    if (filled > 0) emit(out, filled);
}

// The 44-byte header for n samples of 16-bit mono PCM at 16 kHz, with both sizes set.
void put_wav_header(std::string& out, std::size_t n) {
    const auto data_bytes = static_cast<std::uint32_t>(n * 2);
    std::memcpy(out.data(), "RIFF", 4);
    put_u32(out, 4, 36 + data_bytes);
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    put_u32(out, 16, 16);
    put_u16(out, 20, 1);
    put_u16(out, 22, 1);
    put_u32(out, 24, kWavSampleRate);
    put_u32(out, 28, kWavSampleRate * 2);
    put_u16(out, 32, 2);
    put_u16(out, 34, 16);
    std::memcpy(out.data() + 36, "data", 4);
    put_u32(out, 40, data_bytes);
}

// The whole file for a take at `rate` (not 0), laid out in `out` in one pass: each
// interpolated sample goes straight to its two bytes, with no 16 kHz list in between.
template <class Samples>
void lay_out_wav(std::string& out, const Samples& input, std::uint32_t rate) {
    const std::size_t n = resampled_length(input.size(), rate);
    out.resize(44 + 2 * n);
    put_wav_header(out, n);
    auto* at = reinterpret_cast<unsigned char*>(out.data()) + 44;
    resample_blocks(input, rate, n, [&at](const float* ys, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            const auto s = static_cast<std::uint16_t>(to_pcm16(ys[k]));
            at[2 * k] = static_cast<unsigned char>(s & 0xFF);
            at[2 * k + 1] = static_cast<unsigned char>(s >> 8);
        }
        at += 2 * count;
    });
}

}  // namespace

std::vector<float> resample_to_16k(const std::vector<float>& input, std::uint32_t rate) {
    if (rate == kWavSampleRate || input.empty()) return input;
    if (rate == 0) return {};
    const std::size_t n = resampled_length(input.size(), rate);
    std::vector<float> out;
    out.reserve(n);
    resample_blocks(ContiguousSamples{input.data(), input.size()}, rate, n,
                    [&out](const float* ys, std::size_t count) { out.insert(out.end(), ys, ys + count); });
    return out;
}

std::string wav_bytes(const std::vector<float>& samples_16k) {
    std::string out;
    lay_out_wav(out, ContiguousSamples{samples_16k.data(), samples_16k.size()}, kWavSampleRate);
    return out;
}

std::optional<std::filesystem::path> finish_take(TakeSamples samples, std::uint32_t rate) {
    if (samples.size() < min_take_samples(rate)) return std::nullopt;
    // A device that reports no rate gives samples that cannot be placed in time.
    if (rate == 0) return std::nullopt;
    const std::filesystem::path path = platform::system_temp_dir() / kWavFileName;

    // The file is laid out whole in memory, so it never holds size fields that
    // disagree with its samples; it is opened without following a planted link.
    std::string bytes = kept_file_bytes().take();
    const std::vector<const float*> starts = samples.block_starts();
    lay_out_wav(bytes, BlockedSamples{starts.data(), samples.size()}, rate);
    road_mark("wav-bytes");
    samples = TakeSamples();  // its blocks go back for the next takes
    road_mark("storage-kept");
    auto file = platform::PrivateFile::open_for_writing(path);
    Status st = file ? Status{} : Status{Err(file.error())};
    if (st) st = (*file)->write(bytes);
    if (st) st = (*file)->close();
    kept_file_bytes().keep(std::move(bytes));
    if (!st) {
        log_error("audio", "WAV書き出し失敗: " + st.error());
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> finish_recording(RecorderState& recorder) {
    TakeSamples samples = take_samples(recorder);
    return finish_take(std::move(samples), recorder.sample_rate.load());
}

std::string level_json(float level) {
    if (!std::isfinite(level)) return "null";
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, level);
    return std::string(buf, res.ptr);
}

void run_level_loop(AppHandle& app, RecorderState& recorder, std::chrono::milliseconds period,
                    const std::function<bool()>& keep_running) {
    TakeBeginSignal& signal = recorder.take_begun;
    while (keep_running()) {
        // Between takes there is nothing to send, so the loop sleeps until a take
        // starts instead of waking every period (also while the engine runs). The flag
        // is set before the begin is signalled, so no begin goes unseen; the limit only
        // bounds what a wake-up the library lost would cost a take's meter.
        {
            std::unique_lock<std::mutex> lock(signal.mutex);
            while (!recorder.recording.load()) signal.changed.wait_for(lock, kLevelLoopWakeLimit);
        }
        std::this_thread::sleep_for(period);
        if (recorder.recording.load()) (void)app.emit("audio-level", level_json(recorder.level_value()));
    }
}

void audio_level_loop(std::shared_ptr<AppHandle> app, SharedRecorder recorder) {
    for (;;) run_level_loop(*app, *recorder, kLevelPeriod, [] { return true; });
}

}  // namespace koru
