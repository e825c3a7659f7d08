#include <benchmark/benchmark.h>
#include <time.h>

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

// CPU time of the calling thread: the part of a call's time that it really ran, without
// the time the scheduler gave to others on a busy machine.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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
// figure is the slowest single call, in wall time and in the thread's own CPU time (on a
// busy machine the wall time also holds preemption); the goal is below 1 ms.
void BM_CaptureCallbackWorstCaseOverTakes(benchmark::State& state) {
    const std::filesystem::path dir = platform::system_temp_dir() / "koru-bench-capture";
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto period = std::chrono::microseconds(state.range(0));
    constexpr int kTakes = 10;
    constexpr int kBuffersPerTake = 6000;  // 60 s of 10 ms
    std::vector<float> buffer(480 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;

    std::vector<double> calls, cpu;
    calls.reserve(static_cast<std::size_t>(kTakes) * kBuffersPerTake);
    cpu.reserve(calls.capacity());
    for (auto _ : state) {
        auto rec = std::make_shared<RecorderState>();
        rec->sample_rate.store(48000);
        std::future<void> worker;
        auto next = std::chrono::steady_clock::now();
        for (int take = 0; take < kTakes; ++take) {
            begin_take(*rec);
            for (int b = 0; b < kBuffersPerTake; ++b) {
                next += period;
                std::this_thread::sleep_until(next);
                const double c0 = thread_cpu_seconds();
                const auto t0 = std::chrono::steady_clock::now();
                on_audio_f32(*rec, buffer, 2);
                calls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                cpu.push_back(thread_cpu_seconds() - c0);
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
    std::sort(cpu.begin(), cpu.end());
    if (!calls.empty()) {
        state.counters["worst_call_cpu_us"] = cpu.back() * 1e6;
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
