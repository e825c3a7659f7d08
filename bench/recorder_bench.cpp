#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "platform/temp_dir.h"

namespace koru {
namespace {

// The same buffer's mono mix and level into storage made beforehand, without the
// recorder, its lock or its growing take: what any capture callback has to do. Its
// slowest call in the same run is the machine's own floor (preemption, a busy host).
float bare_mix(const std::vector<float>& buffer, std::vector<float>& out) {
    float sum = 0.0f;
    for (std::size_t f = 0; f < out.size(); ++f) {
        const float m = (buffer[2 * f] + buffer[2 * f + 1]) / 2.0f;
        out[f] = m;
        sum += m * m;
    }
    return std::sqrt(sum / static_cast<float>(out.size()));
}

// One 10 ms buffer of 48 kHz stereo, as the capture thread receives it while a take runs.
void BM_OnAudioData10msStereo48k(benchmark::State& state) {
    RecorderState rec;
    std::vector<float> buffer(480 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    begin_take(rec);
    std::size_t appended = 0;
    for (auto _ : state) {
        on_audio_data(rec, buffer, 2);
        if (++appended == 6000) {  // a minute of audio: start a new take so memory stays bounded
            begin_take(rec);
            appended = 0;
        }
    }
    benchmark::DoNotOptimize(rec.level.load());
}
BENCHMARK(BM_OnAudioData10msStereo48k);

// Resampling a 48 kHz take to 16 kHz and writing "koru_last.wav".
void BM_FinishRecording48k(benchmark::State& state) {
    const std::filesystem::path dir = platform::system_temp_dir() / "koru-bench";
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto seconds = static_cast<std::size_t>(state.range(0));
    std::vector<float> take(48000 * seconds);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    RecorderState rec;
    rec.sample_rate.store(48000);
    for (auto _ : state) {
        state.PauseTiming();
        *rec.samples.lock() = take;
        state.ResumeTiming();
        benchmark::DoNotOptimize(finish_recording(rec));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FinishRecording48k)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// The capture callback as takes really run, timed call by call: a fresh recorder, then
// ten takes of 60 s each of 10 ms buffers of 48 kHz stereo. Between takes the key
// listener's steps run as in the program (the flag cleared, the samples taken at the
// release, the next take begun on the next press) and a worker thread resamples and
// writes each finished take while the next one is being captured. The buffers come at
// the real pattern, one every period; the period is the argument in microseconds
// (10000 is real time, 10 minutes; smaller values compress the same pattern). The
// figure is the slowest single call; the goal is below 1 ms. Beside it, the slowest call
// of the bare mix (bare_mix) made right after each call: on a busy machine both hold
// preemption, and only what the recorder's call takes beyond that floor is its own. The
// calls during which the thread was switched out are counted (getrusage), and the
// slowest call without such a switch is given, as are the calls that took a page fault.
void BM_CaptureCallbackWorstCaseOverTakes(benchmark::State& state) {
    const std::filesystem::path dir = platform::system_temp_dir() / "koru-bench-capture";
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto period = std::chrono::microseconds(state.range(0));
    constexpr int kTakes = 10;
    constexpr int kBuffersPerTake = 6000;  // 60 s of 10 ms
    std::vector<float> buffer(480 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;

    std::vector<double> calls, bare, calls_on_cpu;
    calls.reserve(static_cast<std::size_t>(kTakes) * kBuffersPerTake);
    bare.reserve(calls.capacity());
    calls_on_cpu.reserve(calls.capacity());
    long preempted = 0, blocked = 0, faulting = 0;
    std::vector<float> bare_out(480);
    for (auto _ : state) {
        auto rec = std::make_shared<RecorderState>();
        rec->sample_rate.store(48000);
        prepare_take_room(*rec);  // as the capture start does once the stream runs
        std::future<void> worker;
        auto next = std::chrono::steady_clock::now();
        for (int take = 0; take < kTakes; ++take) {
            begin_take(*rec);
            for (int b = 0; b < kBuffersPerTake; ++b) {
                next += period;
                std::this_thread::sleep_until(next);
                rusage u0{}, u1{};
                getrusage(RUSAGE_THREAD, &u0);
                const auto t0 = std::chrono::steady_clock::now();
                on_audio_f32(*rec, buffer, 2);
                const auto t1 = std::chrono::steady_clock::now();
                getrusage(RUSAGE_THREAD, &u1);
                const bool switched = u1.ru_nivcsw != u0.ru_nivcsw || u1.ru_nvcsw != u0.ru_nvcsw;
                if (u1.ru_nivcsw != u0.ru_nivcsw) ++preempted;
                if (u1.ru_nvcsw != u0.ru_nvcsw) ++blocked;  // waited, for the lock or anything else
                if (u1.ru_minflt != u0.ru_minflt || u1.ru_majflt != u0.ru_majflt) ++faulting;
                benchmark::DoNotOptimize(bare_mix(buffer, bare_out));
                const auto t2 = std::chrono::steady_clock::now();
                calls.push_back(std::chrono::duration<double>(t1 - t0).count());
                if (!switched) calls_on_cpu.push_back(calls.back());
                bare.push_back(std::chrono::duration<double>(t2 - t1).count());
            }
            rec->recording.store(false);
            std::vector<float> samples = take_samples(*rec);
            if (worker.valid()) worker.wait();
            worker = std::async(std::launch::async, [s = std::move(samples)]() mutable {
                benchmark::DoNotOptimize(finish_take(std::move(s), 48000));
            });
        }
        if (worker.valid()) worker.wait();
    }
    std::sort(calls.begin(), calls.end());
    std::sort(bare.begin(), bare.end());
    std::sort(calls_on_cpu.begin(), calls_on_cpu.end());
    if (!calls_on_cpu.empty()) state.counters["worst_unswitched_call_us"] = calls_on_cpu.back() * 1e6;
    // Calls during which the thread was preempted, or waited (the lock, say), and calls
    // that took a page fault.
    state.counters["preempted_calls"] = static_cast<double>(preempted);
    state.counters["waiting_calls"] = static_cast<double>(blocked);
    state.counters["faulting_calls"] = static_cast<double>(faulting);
    if (!calls.empty()) {
        state.counters["bare_worst_us"] = bare.back() * 1e6;
        state.counters["bare_p999_us"] = bare[bare.size() * 999 / 1000] * 1e6;
        state.counters["worst_call_us"] = calls.back() * 1e6;
        state.counters["p999_call_us"] = calls[calls.size() * 999 / 1000] * 1e6;
        state.counters["median_call_us"] = calls[calls.size() / 2] * 1e6;
        // The slowest call as a share of the 10 ms buffer period of the device.
        state.counters["worst_to_period"] = calls.back() / 0.010;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureCallbackWorstCaseOverTakes)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace koru
