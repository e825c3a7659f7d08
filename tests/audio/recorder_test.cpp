#include "audio/recorder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_vars.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"

// Counts the allocations made through operator new on each thread, for the test that
// a capture callback never allocates. Replacing the global operator new covers every
// other form (array, nothrow), which forward to it.
namespace {
thread_local std::uint64_t t_allocations = 0;
}  // namespace

// All kept out of line: inlined into a caller, GCC pairs the malloc() or free() inside
// with the other side's operator and takes that for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace koru {
namespace {

namespace fs = std::filesystem;

std::uint64_t allocations_on_this_thread() { return t_allocations; }

// Times the calling thread gave up its processor to wait (for a lock, a sleep, any
// blocking call); not counted on Windows.
long waits_of_this_thread() {
#ifdef _WIN32
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
#endif
}

// ---- buffer processing ----

struct BufferCase {
    const char* name;
    std::vector<float> samples;
    std::uint16_t channels;
    bool recording;
    std::vector<float> kept;
    std::optional<float> level;  // none: the level keeps its earlier value
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class OnAudioData : public ::testing::TestWithParam<BufferCase> {};

TEST_P(OnAudioData, MixesKeepsAndMeasures) {
    const BufferCase& c = GetParam();
    RecorderState rec;
    rec.store_level(0.125f);
    if (c.recording) begin_take(rec);
    on_audio_data(rec, c.samples, c.channels);
    EXPECT_EQ(rec.samples.copy_held(), c.kept);
    EXPECT_EQ(rec.level_value(), c.level.value_or(0.125f));
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, OnAudioData,
    ::testing::Values(
        BufferCase{"FewerSamplesThanChannels", {0.9f}, 2, true, {}, std::nullopt},
        BufferCase{"EmptyBuffer", {}, 1, true, {}, std::nullopt},
        BufferCase{"ZeroChannelsIsMono", {0.5f, -0.5f}, 0, true, {0.5f, -0.5f}, 0.5f},
        BufferCase{"TrailingPartialFrameIgnored", {1.0f, -1.0f, 0.25f, 0.75f, 0.9f}, 2, true, {0.0f, 0.5f},
                   std::sqrt(0.125f)},
        BufferCase{"OppositeStereoMixesToSilence", {1.0f, -1.0f, 1.0f, -1.0f}, 2, true, {0.0f, 0.0f}, 0.0f},
        BufferCase{"ConstantHalf", {0.5f, 0.5f, 0.5f}, 1, true, {0.5f, 0.5f, 0.5f}, 0.5f},
        BufferCase{"NotRecordingKeepsNothingButMeasures", {0.5f, 0.5f}, 1, false, {}, 0.5f},
        BufferCase{"FourChannels", {0.25f, 0.25f, 0.5f, 1.0f}, 4, true, {0.5f}, 0.5f}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

TEST(Recorder, BuffersAppendInCaptureOrderAndBeginTakeEmpties) {
    RecorderState rec;
    begin_take(rec);
    on_audio_data(rec, std::vector<float>{0.1f, 0.2f}, 1);
    on_audio_data(rec, std::vector<float>{0.3f}, 1);
    EXPECT_EQ(rec.samples.copy_held(), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    rec.recording.store(false);
    on_audio_data(rec, std::vector<float>{0.4f}, 1);
    EXPECT_EQ(rec.samples.size(), 3u);
    begin_take(rec);
    EXPECT_TRUE(rec.samples.empty());
    EXPECT_TRUE(rec.recording.load());
}

TEST(Recorder, IntegerConversions) {
    RecorderState rec;
    begin_take(rec);
    on_audio_i16(rec, std::vector<std::int16_t>{-32768, 32767, 0, 16384}, 1);
    on_audio_u16(rec, std::vector<std::uint16_t>{0, 65535, 32768}, 1);
    const std::vector<float> got = rec.samples.copy_held();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_FLOAT_EQ(got[0], -1.0000305f);  // divided by 32767, not 32768
    EXPECT_EQ(got[1], 1.0f);
    EXPECT_EQ(got[2], 0.0f);
    EXPECT_EQ(got[3], 16384.0f / 32767.0f);
    EXPECT_EQ(got[4], -1.0f);
    EXPECT_EQ(got[5], 1.0f);
    // About 0.0000153; in 32-bit floats exactly 2^-16 (64-bit arithmetic would give 1.5259022e-05).
    EXPECT_EQ(got[6], 0x1p-16f);
}

TEST(Recorder, IntegerStereoIsMixedLikeFloat) {
    RecorderState rec;
    begin_take(rec);
    on_audio_i16(rec, std::vector<std::int16_t>{32767, -32767, 32767}, 2);
    EXPECT_EQ(rec.samples.copy_held(), std::vector<float>{0.0f});
}

// ---- resampling ----

std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

TEST(Resample, SixteenKilohertzIsUnchanged) {
    const std::vector<float> in = {0.1f, -0.7f, kNaN, 2.0f};
    const auto out = resample_to_16k(in, 16000);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), 4 * sizeof(float)), 0);
    EXPECT_TRUE(resample_to_16k({}, 48000).empty());
}

TEST(Resample, FortyEightKilohertzTakesEveryThirdSampleExactly) {
    const auto in = ramp(48000);
    const auto out = resample_to_16k(in, 48000);
    ASSERT_EQ(out.size(), 16000u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(3 * i)) << i;
}

TEST(Resample, FortyFourPointOneKilohertzInterpolates) {
    std::vector<float> in = {0.0f, 0.0f, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const auto out = resample_to_16k(in, 44100);
    ASSERT_EQ(out.size(), 4u);  // 12 * 0.36281 = 4.35, truncated
    // Output sample 1 sits at captured position 2.7562499: sample 2 plus 0.7562499 of
    // the step to sample 3.
    EXPECT_FLOAT_EQ(out[1], 1.7562499f);
    const auto positions = resample_to_16k(ramp(44100), 44100);
    ASSERT_EQ(positions.size(), 16000u);
    EXPECT_EQ(positions[1], 2.7562499f);
}

TEST(Resample, LastSamplesNeverReadPastTheEnd) {
    // 7 samples at 8 kHz give 14 outputs; the last ones interpolate towards sample 6.
    std::vector<float> in = {0, 0, 0, 0, 0, 0, 1.0f};
    const auto out = resample_to_16k(in, 8000);
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out[12], 1.0f);
    EXPECT_EQ(out[13], 1.0f);  // position 6.5: a and b both held at the last sample
    EXPECT_EQ(out[11], 0.5f);
}

// The interpolation exactly as the take's steps give it, one sample at a time.
std::vector<float> reference_resample(const std::vector<float>& in, std::uint32_t rate) {
    const std::size_t c = in.size();
    const float ratio = 16000.0f / static_cast<float>(rate);
    const auto n = static_cast<std::size_t>(static_cast<float>(c) * ratio);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float p = static_cast<float>(i) / ratio;
        const float t = std::floor(p);
        const float f = p - t;
        const auto ti = static_cast<std::size_t>(t);
        const float a = in[std::min(ti, c - 1)];
        const float b = in[std::min(ti + 1, c - 1)];
        out[i] = (b - a) * f + a;
    }
    return out;
}

// Random samples beyond the full scale, with a NaN and infinities among them.
std::vector<float> noisy_take(std::size_t c, unsigned seed) {
    std::vector<float> in(c);
    unsigned x = seed;
    for (float& v : in) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int>(x >> 8) - (1 << 23)) / static_cast<float>(1 << 22);
    }
    if (c > 20) {
        in[3] = kNaN;
        in[11] = std::numeric_limits<float>::infinity();
        in[17] = -std::numeric_limits<float>::infinity();
    }
    return in;
}

TEST(Resample, EveryRateAndLengthGivesTheStepByStepValuesBitForBit) {
    for (std::uint32_t rate : {44100u, 48000u, 22050u, 8000u, 96000u, 11025u, 32000u, 17000u}) {
        // Lengths around the whole blocks of 64 output samples and a long take.
        for (std::size_t c : {std::size_t{1}, std::size_t{2}, std::size_t{190}, std::size_t{192}, std::size_t{193},
                              std::size_t{389}, std::size_t{66150}, std::size_t{480001}}) {
            const std::vector<float> in = noisy_take(c, rate + static_cast<unsigned>(c));
            const std::vector<float> want = reference_resample(in, rate);
            const std::vector<float> got = resample_to_16k(in, rate);
            ASSERT_EQ(got.size(), want.size()) << rate << " Hz, " << c;
            ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << rate << " Hz, " << c;
        }
    }
}

// ---- WAV bytes ----

std::uint32_t u32_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(WavBytes, HeaderFields) {
    const std::string b = wav_bytes(std::vector<float>(5, 0.0f));
    ASSERT_EQ(b.size(), 44u + 10u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 36u + 10u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1u);
    EXPECT_EQ(u16_at(b, 22), 1u);
    EXPECT_EQ(u32_at(b, 24), 16000u);
    EXPECT_EQ(u32_at(b, 28), 32000u);
    EXPECT_EQ(u16_at(b, 32), 2u);
    EXPECT_EQ(u16_at(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32_at(b, 40), 10u);
}

TEST(WavBytes, SampleValues) {
    const std::vector<float> in = {0.5f, -0.5f, 1.5f, -1.5f, kNaN, kInf, -kInf, 0.0f, 1.0f, -1.0f, 0.99999f};
    const std::vector<std::int16_t> want = {16383, -16383, 32767, -32767, 0, 32767, -32767, 0, 32767, -32767, 32766};
    const std::string b = wav_bytes(in);
    ASSERT_EQ(b.size(), 44u + 2 * in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(static_cast<std::int16_t>(u16_at(b, 44 + 2 * i)), want[i]) << i;
}

// ---- finishing a take ----

class FinishTake : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::make_temp_dir("koru-recorder");
        tmpdir_.set(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path wav() const { return dir_ / "koru_last.wav"; }
    fs::path dir_;
    koru::testing::ScopedEnvVar tmpdir_{testing::kTempDirVariable};
};

// A five-minute take at 48 kHz, delivered as the device does (10 ms stereo buffers on a
// capture thread of its own) while another thread tops the spare blocks up as
// "koru-audio" does: no call on the capture thread allocates or waits, and the finished
// take holds every sample in capture order and gives the file the contiguous samples give.
TEST_F(FinishTake, AFiveMinuteTakeNeverAllocatesOrWaitsOnTheCaptureThread) {
    constexpr std::size_t kFrames = 480;
    constexpr int kBuffers = 5 * 60 * 100;
    RecorderState rec;
    rec.sample_rate.store(48000);
    begin_take(rec);

    // The keeper sleeps until the capture thread asks for a top-up, as "koru-audio"
    // sleeps until a take begins: on a mutex and a condition variable, with a limit on
    // each sleep in case a wake-up is lost.
    std::mutex ask_mutex;
    std::condition_variable ask_changed;
    bool done = false;          // under ask_mutex
    std::uint64_t asked = 0;    // top-ups the capture thread has asked for, under ask_mutex
    const auto ask = [&](bool last) {
        {
            std::lock_guard<std::mutex> lock(ask_mutex);
            ++asked;
            done = done || last;
        }
        ask_changed.notify_one();
    };
    std::atomic<std::uint64_t> top_ups{0};
    std::thread keeper([&] {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(ask_mutex);
                while (asked == seen && !done) ask_changed.wait_for(lock, std::chrono::milliseconds(100));
                if (done) return;
                seen = asked;
            }
            keep_take_room(rec);
            top_ups.fetch_add(1);
        }
    });

    std::uint64_t allocations = 0;
    long waits = 0;
    std::thread capture([&] {
        std::vector<float> buffer(kFrames * 2);
        std::uint64_t seen_top_ups = top_ups.load();
        for (int b = 0; b < kBuffers; ++b) {
            // Between buffers, as a device's period gives it: a second of audio at most
            // before the keeper has had its turn (an observed state, not a timed pause).
            if (b % 100 == 0) {
                ask(false);
                while (top_ups.load() == seen_top_ups) std::this_thread::yield();
                seen_top_ups = top_ups.load();
            }
            for (std::size_t f = 0; f < kFrames; ++f) {
                const auto value = static_cast<float>(static_cast<std::size_t>(b) * kFrames + f);
                buffer[2 * f] = value;  // the mono mix of (v, v) is v exactly below 2^24
                buffer[2 * f + 1] = value;
            }
            const long waited_before = waits_of_this_thread();
            const std::uint64_t allocated_before = allocations_on_this_thread();
            on_audio_f32(rec, buffer, 2);
            allocations += allocations_on_this_thread() - allocated_before;
            waits += waits_of_this_thread() - waited_before;
        }
    });
    capture.join();
    ask(true);  // wakes the keeper to see that it is done
    keeper.join();

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(rec.samples.dropped(), 0u);
    TakeSamples take = take_samples(rec);
    const std::size_t total = kFrames * kBuffers;
    ASSERT_EQ(take.size(), total);
    const std::vector<float> all = take.to_vector();
    std::size_t out_of_order = 0;
    for (std::size_t i = 0; i < total; ++i) out_of_order += all[i] != static_cast<float>(i);
    EXPECT_EQ(out_of_order, 0u);

    ASSERT_TRUE(finish_take(std::move(take), 48000));
    EXPECT_TRUE(testing::read_file_bytes(wav()) == wav_bytes(resample_to_16k(all, 48000)));
}

struct BoundCase {
    std::uint32_t rate;
    std::size_t samples;
    bool file;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.samples << " samples at " << c.rate << " Hz"; }

class FinishTakeBound : public FinishTake, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(FinishTakeBound, ASeventhOfASecondIsEnough) {
    const BoundCase& c = GetParam();
    auto rec = std::make_shared<RecorderState>();
    rec->sample_rate.store(c.rate);
    begin_take(*rec);
    on_audio_data(*rec, std::vector<float>(c.samples, 0.25f), 1);
    const auto path = finish_recording(*rec);
    EXPECT_EQ(path.has_value(), c.file);
    EXPECT_EQ(fs::exists(wav()), c.file);
    EXPECT_TRUE(rec->samples.empty());  // the take is gone either way
    if (c.file) {
        EXPECT_EQ(*path, wav());
        const std::size_t n = c.rate == 16000 ? c.samples : 0;
        if (n) {
            EXPECT_EQ(fs::file_size(wav()), 44 + 2 * n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, FinishTakeBound,
                         ::testing::Values(BoundCase{48000, 6856, false}, BoundCase{48000, 6857, true},
                                           BoundCase{44100, 6299, false}, BoundCase{44100, 6300, true},
                                           BoundCase{16000, 2284, false}, BoundCase{16000, 2285, true},
                                           BoundCase{16000, 0, false}));

TEST_F(FinishTake, WritesA16kMonoFileAndReplacesItNextTime) {
    const auto first = finish_take(TakeSamples(std::vector<float>(48000, 0.5f)), 48000);
    ASSERT_TRUE(first);
    std::string bytes = testing::read_file_bytes(wav());
    ASSERT_EQ(bytes.size(), 44u + 32000u);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 32000u);
    EXPECT_EQ(u32_at(bytes, 40), 32000u);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(bytes, 44)), 16383);
    if (testing::kPosixFileModes) {
        EXPECT_EQ(fs::status(wav()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    const auto second = finish_take(TakeSamples(std::vector<float>(2285, -0.5f)), 16000);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    bytes = testing::read_file_bytes(wav());
    ASSERT_EQ(bytes.size(), 44u + 2 * 2285u);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(bytes, 44)), -16383);
}

TEST_F(FinishTake, TheFileHoldsTheResampledTakeWhateverTheRateAndLength) {
    // Takes of different lengths one after the other, as the kept buffer sees them.
    for (const auto& [rate, c] : std::vector<std::pair<std::uint32_t, std::size_t>>{
             {44100, 66150}, {48000, 7000}, {44100, 6301}, {16000, 3000}, {48000, 480000}, {22050, 4000}}) {
        const std::vector<float> take = noisy_take(c, rate ^ static_cast<unsigned>(c));
        ASSERT_TRUE(finish_take(TakeSamples(take), rate)) << rate << " Hz, " << c;
        EXPECT_TRUE(testing::read_file_bytes(wav()) == wav_bytes(resample_to_16k(take, rate))) << rate << " Hz, " << c;
    }
}

TEST_F(FinishTake, ADeviceRateOfZeroGivesNoFile) {
    EXPECT_FALSE(finish_take(TakeSamples(std::vector<float>(100, 0.5f)), 0));
    EXPECT_FALSE(fs::exists(wav()));
}

TEST_F(FinishTake, AFolderInTheWayIsAWriteFailure) {
    fs::create_directory(wav());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(finish_take(TakeSamples(std::vector<float>(16000, 0.1f)), 16000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[audio] WAV書き出し失敗: ", 0), 0u) << err;
    EXPECT_NE(err.find("(os error "), std::string::npos) << err;
}

TEST_F(FinishTake, APlantedLinkIsNotFollowed) {
    const fs::path target = dir_ / "victim";
    testing::write_file_bytes(target, "keep");
    if (!testing::can_make_symlinks(dir_)) GTEST_SKIP() << "this file system has no symbolic links";
    fs::create_symlink(target, wav());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(finish_take(TakeSamples(std::vector<float>(16000, 0.1f)), 16000));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[audio] WAV書き出し失敗: "), std::string::npos);
    EXPECT_EQ(testing::read_file_bytes(target), "keep");
}

// ---- level payload ----

TEST(LevelJson, ShortestFormOfTheFloat) {
    EXPECT_EQ(level_json(0.1f), "0.1");
    EXPECT_EQ(level_json(0.5f), "0.5");
    EXPECT_EQ(level_json(0.0f), "0");
    EXPECT_EQ(level_json(1.0f), "1");
    EXPECT_EQ(level_json(std::sqrt(0.125f)), "0.35355338");
    EXPECT_EQ(level_json(1e-5f), "1e-05");
    EXPECT_EQ(level_json(kNaN), "null");
    EXPECT_EQ(level_json(kInf), "null");
}

}  // namespace
}  // namespace koru
