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

// Storage of a finished take, kept for the next one. Fresh memory costs the capture
// thread a page fault every few buffers, and on a busy machine a single fault can stall
// for milliseconds; storage that a take has already written is resident. One list is
// kept at most, the one with the most room. Never held together with the samples lock.
std::mutex& spare_lock() {
    static std::mutex m;
    return m;
}
std::vector<float>& spare_list() {
    static std::vector<float> spare;
    return spare;
}

// The kept list when it has room for `capacity` samples, else a new one.
std::vector<float> room_for(std::size_t capacity) {
    std::vector<float> room;
    {
        std::lock_guard<std::mutex> lock(spare_lock());
        if (spare_list().capacity() >= capacity) room.swap(spare_list());
    }
    if (room.capacity() >= capacity) return room;
    return list_with_room(capacity);
}

}  // namespace

void keep_take_storage(std::vector<float> storage) {
    storage.clear();
    {
        std::lock_guard<std::mutex> lock(spare_lock());
        if (storage.capacity() > spare_list().capacity()) storage.swap(spare_list());
    }
    // Whichever list is not kept is freed here, after the lock.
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

std::vector<float> resample_to_16k(const std::vector<float>& input, std::uint32_t rate) {
    const std::size_t c = input.size();
    if (rate == kWavSampleRate || c == 0) return input;
    if (rate == 0) return {};
    const float ratio = 16000.0f / static_cast<float>(rate);
    const auto n = static_cast<std::size_t>(static_cast<float>(c) * ratio);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float p = static_cast<float>(i) / ratio;
        // p is never negative, so truncation is its floor; for p of 2^24 and more every
        // float is whole and the round trip gives p itself. Bit for bit what std::floor
        // gives, without a library call per sample on a processor without SSE4.1.
        const auto whole = static_cast<std::int64_t>(p);  // one instruction, unlike to unsigned
        const auto t = static_cast<std::size_t>(whole);
        const float floor_p = static_cast<float>(whole);
        const float f = p - floor_p;
        const float a = input[std::min(t, c - 1)];
        const float b = input[std::min(t + 1, c - 1)];
        out[i] = (b - a) * f + a;
    }
    return out;
}

std::string wav_bytes(const std::vector<float>& samples_16k) {
    const auto data_bytes = static_cast<std::uint32_t>(samples_16k.size() * 2);
    std::string out(44 + static_cast<std::size_t>(data_bytes), '\0');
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
    std::size_t at = 44;
    for (float y : samples_16k) {
        put_u16(out, at, static_cast<std::uint16_t>(to_pcm16(y)));
        at += 2;
    }
    return out;
}

std::optional<std::filesystem::path> finish_take(std::vector<float> samples, std::uint32_t rate) {
    if (samples.size() < min_take_samples(rate)) return std::nullopt;
    // A device that reports no rate gives samples that cannot be placed in time.
    if (rate == 0) return std::nullopt;
    const std::filesystem::path path = platform::system_temp_dir() / kWavFileName;

    // The file is laid out whole in memory, so it never holds size fields that
    // disagree with its samples; it is opened without following a planted link.
    std::string bytes;
    if (rate == kWavSampleRate) {
        bytes = wav_bytes(samples);
    } else {
        bytes = wav_bytes(resample_to_16k(samples, rate));
    }
    keep_take_storage(std::move(samples));
    auto file = platform::PrivateFile::open_for_writing(path);
    Status st = file ? Status{} : Status{Err(file.error())};
    if (st) st = (*file)->write(bytes);
    if (st) st = (*file)->close();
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
        std::this_thread::sleep_for(period);
        if (recorder.recording.load()) (void)app.emit("audio-level", level_json(recorder.level_value()));
    }
}

void audio_level_loop(std::shared_ptr<AppHandle> app, SharedRecorder recorder) {
    for (;;) run_level_loop(*app, *recorder, kLevelPeriod, [] { return true; });
}

}  // namespace koru
