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

void on_audio_data(RecorderState& recorder, std::span<const float> samples, std::uint16_t channels) {
    const std::size_t c = channels == 0 ? 1 : channels;
    const std::size_t frames = samples.size() / c;
    if (frames == 0) return;

    const bool recording = recorder.recording.load();
    std::optional<Guarded<std::vector<float>>::Guard> guard;
    std::vector<float>* take = nullptr;
    if (recording) {
        guard.emplace(recorder.samples.lock());
        take = &guard->get();
        try {
            // Room for the whole buffer up front, growing geometrically: an exact
            // reserve per buffer would copy the whole take every time.
            const std::size_t needed = take->size() + frames;
            if (needed > take->capacity()) take->reserve(std::max(needed, 2 * take->capacity()));
        } catch (const std::bad_alloc&) {
            take = nullptr;  // out of memory: this buffer is measured but not kept
        }
    }

    const float divisor = static_cast<float>(c);
    float sum = 0.0f;
    const float* p = samples.data();
    for (std::size_t f = 0; f < frames; ++f) {
        float mix = 0.0f;
        for (std::size_t ch = 0; ch < c; ++ch) mix += p[ch];
        p += c;
        const float m = mix / divisor;
        if (take) take->push_back(m);  // room was reserved: never allocates
        sum += m * m;
    }
    recorder.store_level(std::sqrt(sum / static_cast<float>(frames)));
}

void on_audio_f32(RecorderState& recorder, std::span<const float> samples, std::uint16_t channels) {
    on_audio_data(recorder, samples, channels);
}

void on_audio_i16(RecorderState& recorder, std::span<const std::int16_t> samples, std::uint16_t channels) {
    std::vector<float> converted;
    try {
        converted.resize(samples.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (std::size_t i = 0; i < samples.size(); ++i) converted[i] = static_cast<float>(samples[i]) / 32767.0f;
    on_audio_data(recorder, converted, channels);
}

void on_audio_u16(RecorderState& recorder, std::span<const std::uint16_t> samples, std::uint16_t channels) {
    std::vector<float> converted;
    try {
        converted.resize(samples.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    for (std::size_t i = 0; i < samples.size(); ++i)
        converted[i] = (static_cast<float>(samples[i]) / 65535.0f) * 2.0f - 1.0f;
    on_audio_data(recorder, converted, channels);
}

namespace {

// Seconds of audio that the sample list has room for before a take starts. The capture
// thread appends under the samples lock every 10 ms; growing the list there would copy
// the whole take while holding it, longer than a buffer period for a long take.
constexpr std::size_t kTakeRoomSeconds = 60;

// An empty list with room for `capacity` samples; empty without room when memory is short.
std::vector<float> list_with_room(std::size_t capacity) {
    std::vector<float> room;
    try {
        room.reserve(capacity);
    } catch (const std::bad_alloc&) {
    }
    return room;
}

// One buffer of a finished take kept for the next take: fresh memory costs a page fault
// every 4 KiB where it is first written (on the capture thread for the sample lists, on
// the way to the engine for the file's bytes), and on a busy machine a single fault can
// stall for milliseconds; a buffer a take has already written is resident. One buffer
// is kept at most, the one with the most room. Never held together with the samples lock.
template <class Buffer>
class KeptBuffer {
public:
    // The kept buffer when it has room for `capacity` elements, else an empty one.
    Buffer take(std::size_t capacity = 0) {
        Buffer taken;
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.capacity() >= capacity) taken.swap(kept_);
        return taken;
    }

    // Keeps `buffer`, emptied, when it has more room than the one kept. Whichever is not
    // kept is freed on return, after the lock.
    void keep(Buffer buffer) {
        buffer.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (buffer.capacity() > kept_.capacity()) buffer.swap(kept_);
    }

private:
    std::mutex mutex_;
    Buffer kept_;
};

KeptBuffer<std::vector<float>>& kept_sample_list() {
    static KeptBuffer<std::vector<float>> kept;
    return kept;
}

// The kept list when it has room for `capacity` samples, else a new one.
std::vector<float> room_for(std::size_t capacity) {
    std::vector<float> room = kept_sample_list().take(capacity);
    if (room.capacity() >= capacity) return room;
    return list_with_room(capacity);
}

}  // namespace

void keep_take_storage(std::vector<float> storage) {
    kept_sample_list().keep(std::move(storage));
}

namespace {
// An empty list with room for `capacity` samples, all of it written once; empty when
// memory is short.
std::vector<float> resident_room(std::size_t capacity) {
    std::vector<float> room;
    try {
        room.resize(capacity);
    } catch (const std::bad_alloc&) {
        return {};
    }
    room.clear();
    return room;
}
}  // namespace

void prepare_take_room(RecorderState& recorder) {
    const std::size_t wanted = static_cast<std::size_t>(recorder.sample_rate.load()) * kTakeRoomSeconds;
    // Two lists: the one the first take is written into, and the one left behind when
    // that take is handed over (takes then alternate between them).
    keep_take_storage(resident_room(wanted));
    std::vector<float> room = resident_room(wanted);
    {
        auto guard = recorder.samples.lock();
        if (room.capacity() <= guard->capacity()) return;
        room.insert(room.end(), guard->begin(), guard->end());  // samples already taken stay
        guard->swap(room);
    }
}

void begin_take(RecorderState& recorder) {
    const std::size_t wanted = static_cast<std::size_t>(recorder.sample_rate.load()) * kTakeRoomSeconds;
    std::size_t capacity = 0;
    {
        auto guard = recorder.samples.lock();
        guard->clear();  // keeps the storage for the new take
        capacity = guard->capacity();
    }
    if (capacity < wanted) {
        // Made outside the lock; until `recording` is set below nothing is appended.
        std::vector<float> room = room_for(wanted);
        {
            auto guard = recorder.samples.lock();
            if (room.capacity() > guard->capacity()) {
                guard->clear();
                guard->swap(room);
            }
        }
        keep_take_storage(std::move(room));
    }
    recorder.recording.store(true);
    recorder.recording.notify_all();  // the level loop waits for a take to start
}

std::vector<float> take_samples(RecorderState& recorder) {
    std::size_t capacity = 0;
    {
        auto guard = recorder.samples.lock();
        capacity = guard->capacity();
    }
    // The list that stays behind gets as much room as the take had (the storage of an
    // earlier take when there is one), so that the next take of the same length never
    // grows it under the lock.
    std::vector<float> room = room_for(capacity);
    std::vector<float> taken;
    auto guard = recorder.samples.lock();
    taken.swap(*guard);
    guard->swap(room);
    return taken;
}

namespace {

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
template <class Emit>
void resample_blocks(const std::vector<float>& input, std::uint32_t rate, std::size_t n, Emit&& emit) {
    const std::size_t c = input.size();
    if (rate == kWavSampleRate || c == 0) {
        emit(input.data(), c);
        return;
    }
    const float ratio = 16000.0f / static_cast<float>(rate);
    const float* in = input.data();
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
            for (std::size_t k = 0; k < kBlock; ++k) {
                const auto t = static_cast<std::size_t>(whole_part[k]);
                const float a = in[std::min(t, last)];
                const float b = in[std::min(t + 1, last)];
                out[k] = (b - a) * fraction[k] + a;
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
void lay_out_wav(std::string& out, const std::vector<float>& input, std::uint32_t rate) {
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

// The bytes of the last file written, kept for the next one.
KeptBuffer<std::string>& kept_file_bytes() {
    static KeptBuffer<std::string> kept;
    return kept;
}

}  // namespace

std::vector<float> resample_to_16k(const std::vector<float>& input, std::uint32_t rate) {
    if (rate == kWavSampleRate || input.empty()) return input;
    if (rate == 0) return {};
    const std::size_t n = resampled_length(input.size(), rate);
    std::vector<float> out;
    out.reserve(n);
    resample_blocks(input, rate, n, [&out](const float* ys, std::size_t count) { out.insert(out.end(), ys, ys + count); });
    return out;
}

std::string wav_bytes(const std::vector<float>& samples_16k) {
    std::string out;
    lay_out_wav(out, samples_16k, kWavSampleRate);
    return out;
}

std::optional<std::filesystem::path> finish_take(std::vector<float> samples, std::uint32_t rate) {
    if (samples.size() < min_take_samples(rate)) return std::nullopt;
    // A device that reports no rate gives samples that cannot be placed in time.
    if (rate == 0) return std::nullopt;
    const std::filesystem::path path = platform::system_temp_dir() / kWavFileName;

    // The file is laid out whole in memory, so it never holds size fields that
    // disagree with its samples; it is opened without following a planted link.
    std::string bytes = kept_file_bytes().take();
    lay_out_wav(bytes, samples, rate);
    road_mark("wav-bytes");
    keep_take_storage(std::move(samples));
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
    std::vector<float> samples = take_samples(recorder);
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
    while (keep_running()) {
        // Between takes there is nothing to send, so the loop sleeps until a take
        // starts instead of waking every period (also while the engine runs).
        recorder.recording.wait(false);
        std::this_thread::sleep_for(period);
        if (recorder.recording.load()) (void)app.emit("audio-level", level_json(recorder.level_value()));
    }
}

void audio_level_loop(std::shared_ptr<AppHandle> app, SharedRecorder recorder) {
    for (;;) run_level_loop(*app, *recorder, kLevelPeriod, [] { return true; });
}

}  // namespace koru
