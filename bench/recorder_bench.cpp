#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "platform/temp_dir.h"
#include "platform/thread_priority.h"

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

// What "koru-audio" does while a take runs: tops the take's spare blocks up every
// `every` until stopped.
class SpareKeeper {
public:
    SpareKeeper(RecorderState& rec, std::chrono::microseconds every)
        : thread_([this, &rec, every] {
              while (!stop_.load()) {
                  keep_take_room(rec);
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~SpareKeeper() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One 10 ms buffer of 48 kHz stereo, as the capture thread receives it while a take runs.
void BM_OnAudioData10msStereo48k(benchmark::State& state) {
    RecorderState rec;
    std::vector<float> buffer(480 * 2);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    begin_take(rec);
    std::size_t appended = 0;
    for (auto _ : state) {
        on_audio_data(rec, buffer, 2);
        if (++appended % 500 == 0) {  // the spare blocks topped up, as "koru-audio" does
            state.PauseTiming();
            if (appended == 6000) {  // a minute of audio: a new take, so memory stays bounded
                (void)take_samples(rec);
                begin_take(rec);
                appended = 0;
            }
            keep_take_room(rec);
            state.ResumeTiming();
        }
    }
    state.counters["dropped_samples"] = static_cast<double>(rec.samples.dropped());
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
    for (auto _ : state) {
        state.PauseTiming();
        TakeSamples samples(take);
        state.ResumeTiming();
        benchmark::DoNotOptimize(finish_take(std::move(samples), 48000));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FinishRecording48k)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// Steal time of the whole machine so far in seconds (/proc/stat, all processors):
// the time a hypervisor ran something else while this machine's processors had work.
double machine_steal_seconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (!stat || cpu != "cpu") return 0.0;
    return static_cast<double>(steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Processor time of the calling thread in seconds. The kernel leaves out what a
// hypervisor stole and, where it accounts interrupt time, the interrupts.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the capture loop saw, call by call.
struct CaptureCalls {
    std::vector<double> calls, bare, calls_on_cpu;
    long preempted = 0, waiting = 0, faulting = 0;
    long slow = 0, slow_unswitched = 0, slow_bare = 0;  // above 1 ms
    long slow_beside_worker = 0;  // above 1 ms while the worker resampled and wrote a take
    bool worst_unswitched_faulted = false;
    double worst_unswitched_cpu = 0.0;  // the thread's own processor time in that call
    long slow_mostly_elsewhere = 0;     // slow unswitched calls, under half of them the thread's own processor time
    bool realtime = false;
};

// The capture thread's part: one buffer every period from `start` on, `count` buffers.
// The thread is made a real-time audio thread by the rule the capture backend applies
// to its own thread.
void capture_loop(RecorderState& rec, std::chrono::steady_clock::time_point start,
                  std::chrono::microseconds period, int count, const std::atomic<bool>& worker_busy,
                  CaptureCalls& out) {
    out.realtime = platform::make_current_thread_realtime_audio();
    // What the device delivers: a tone with a little noise, never the same two buffers
    // (as from a microphone), copied into the buffer the service hands to the callback
    // before the call, as PortAudio's ALSA host and the sound server's plugin do.
    std::vector<float> tone(480 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
    std::vector<float> buffer(tone.size());
    std::uint32_t noise = 12345;
    std::vector<float> bare_out(480);
    constexpr double kSlow = 1e-3;
    double worst_unswitched = 0.0;
    auto next = start;
    for (int b = 0; b < count; ++b) {
        next += period;
        std::this_thread::sleep_until(next);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            buffer[i] = tone[i] + static_cast<float>(noise >> 8) * (0.01f / 16777216.0f);
        }
        benchmark::ClobberMemory();
        const bool beside_worker = worker_busy.load();
        rusage u0{}, u1{};
        getrusage(RUSAGE_THREAD, &u0);
        const double cpu0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        on_audio_f32(rec, buffer, 2);
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu1 = thread_cpu_seconds();
        getrusage(RUSAGE_THREAD, &u1);
        benchmark::DoNotOptimize(bare_mix(buffer, bare_out));
        const auto t2 = std::chrono::steady_clock::now();
        const bool preempted = u1.ru_nivcsw != u0.ru_nivcsw;
        const bool waited = u1.ru_nvcsw != u0.ru_nvcsw;  // for the lock, or anything else
        const bool faulted = u1.ru_minflt != u0.ru_minflt || u1.ru_majflt != u0.ru_majflt;
        const double call = std::chrono::duration<double>(t1 - t0).count();
        const double bare = std::chrono::duration<double>(t2 - t1).count();
        out.preempted += preempted;
        out.waiting += waited;
        out.faulting += faulted;
        out.slow += call > kSlow;
        out.slow_beside_worker += call > kSlow && (beside_worker || worker_busy.load());
        out.slow_bare += bare > kSlow;
        out.calls.push_back(call);
        out.bare.push_back(bare);
        if (!preempted && !waited) {
            out.calls_on_cpu.push_back(call);
            out.slow_unswitched += call > kSlow;
            out.slow_mostly_elsewhere += call > kSlow && (cpu1 - cpu0) < call / 2;
            if (call > worst_unswitched) {
                worst_unswitched = call;
                out.worst_unswitched_faulted = faulted;
                out.worst_unswitched_cpu = cpu1 - cpu0;
            }
        }
    }
}

// The capture callback as takes really run, timed call by call: a fresh recorder, then
// takes of a little under the second argument's length in seconds (with half a second
// between them; ten minutes of audio in all: ten takes of 60 s, two of 300 s) of 10 ms
// buffers of 48 kHz stereo. The threads are those of the program: a capture thread
// calls the callback once every period; the key listener's steps run on another thread
// at normal priority (the next take begun on the press, the samples taken out on the
// release), a worker thread at normal priority resamples them and writes the file
// while the next take is being captured, and a thread tops the take's spare blocks up
// as "koru-audio" does (every 200 ms of audio). The period is the first argument in
// microseconds (10000 is real time; smaller values compress the same pattern). The
// figure is the slowest single call; the goal is below 1 ms.
// Beside it, the slowest call of the bare mix (bare_mix) made right after each call:
// on a busy machine both hold preemption and the host's stolen time, and only what the
// recorder's call takes beyond that floor is its own. The twin benchmark without takes
// runs the same threads and gives the machine's floor for the same call. The calls
// during which the thread was switched out are counted (getrusage: preempted, or
// waiting for anything), and the slowest call without such a switch is given, as are
// the calls that took a page fault, the calls above 1 ms (and those of them made while
// the worker was busy with a take), whether the capture thread ran under real-time
// scheduling, the samples dropped for want of a spare block (none is the goal), and
// the machine's steal time over the run.
void capture_pattern(benchmark::State& state, bool with_takes) {
    // A folder of this process's own: two of these benchmarks may run side by side.
    const std::filesystem::path dir =
        platform::system_temp_dir() / ("koru-bench-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    const auto period = std::chrono::microseconds(state.range(0));
    const auto take_seconds = static_cast<int>(state.range(1));
    const int kTakes = std::max(1, 600 / take_seconds);
    const int kBuffersPerTake = 100 * take_seconds;  // of 10 ms
    constexpr int kGapBuffers = 50;                  // between release and the next press
    const auto take_span = period * kBuffersPerTake;
    const auto recorded_span = period * (kBuffersPerTake - kGapBuffers);

    CaptureCalls seen;
    seen.calls.reserve(static_cast<std::size_t>(kTakes) * kBuffersPerTake);
    seen.bare.reserve(seen.calls.capacity());
    seen.calls_on_cpu.reserve(seen.calls.capacity());
    double steal = 0.0;
    std::uint64_t dropped = 0;
    for (auto _ : state) {
        auto rec = std::make_shared<RecorderState>();
        rec->sample_rate.store(48000);
        keep_take_room(*rec);  // as the capture start does once the stream runs
        const SpareKeeper keeper(*rec, period * 20);
        const double steal_before = machine_steal_seconds();
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        std::atomic<bool> worker_busy{false};
        std::thread capture(
            [&] { capture_loop(*rec, start, period, kTakes * kBuffersPerTake, worker_busy, seen); });
        std::future<void> worker;
        for (int take = 0; take < kTakes; ++take) {
            std::this_thread::sleep_until(start + take_span * take);
            if (with_takes) begin_take(*rec);
            std::this_thread::sleep_until(start + take_span * take + recorded_span);
            auto samples = std::make_shared<TakeSamples>(take_samples(*rec));
            if (worker.valid()) worker.wait();
            worker = std::async(std::launch::async, [samples, rate = rec->sample_rate.load(), &worker_busy] {
                worker_busy.store(true);
                benchmark::DoNotOptimize(finish_take(std::move(*samples), rate));
                worker_busy.store(false);
            });
        }
        capture.join();
        if (worker.valid()) worker.wait();
        steal += machine_steal_seconds() - steal_before;
        dropped += rec->samples.dropped();
    }
    auto& calls = seen.calls;
    auto& bare = seen.bare;
    std::sort(calls.begin(), calls.end());
    std::sort(bare.begin(), bare.end());
    std::sort(seen.calls_on_cpu.begin(), seen.calls_on_cpu.end());
    state.counters["realtime"] = seen.realtime ? 1.0 : 0.0;
    state.counters["dropped_samples"] = static_cast<double>(dropped);
    if (!seen.calls_on_cpu.empty()) state.counters["worst_unswitched_call_us"] = seen.calls_on_cpu.back() * 1e6;
    state.counters["worst_unswitched_faulted"] = seen.worst_unswitched_faulted ? 1.0 : 0.0;
    // How much of that call the thread itself ran: the rest went to the machine (a
    // hypervisor's other guests, interrupts).
    state.counters["worst_unswitched_on_cpu_us"] = seen.worst_unswitched_cpu * 1e6;
    state.counters["slow_unswitched_mostly_elsewhere"] = static_cast<double>(seen.slow_mostly_elsewhere);
    // Calls during which the thread was preempted, or waited (the lock, say), and calls
    // that took a page fault.
    state.counters["preempted_calls"] = static_cast<double>(seen.preempted);
    state.counters["waiting_calls"] = static_cast<double>(seen.waiting);
    state.counters["faulting_calls"] = static_cast<double>(seen.faulting);
    state.counters["slow_calls"] = static_cast<double>(seen.slow);
    state.counters["slow_unswitched_calls"] = static_cast<double>(seen.slow_unswitched);
    state.counters["slow_bare_calls"] = static_cast<double>(seen.slow_bare);
    state.counters["slow_calls_beside_worker"] = static_cast<double>(seen.slow_beside_worker);
    // Per processor, over the run.
    state.counters["steal_ms_per_cpu"] = steal * 1e3 / static_cast<double>(std::thread::hardware_concurrency());
    if (!calls.empty()) {
        state.counters["bare_worst_us"] = bare.back() * 1e6;
        state.counters["bare_p999_us"] = bare[bare.size() * 999 / 1000] * 1e6;
        state.counters["worst_call_us"] = calls.back() * 1e6;
        state.counters["p999_call_us"] = calls[calls.size() * 999 / 1000] * 1e6;
        state.counters["median_call_us"] = calls[calls.size() / 2] * 1e6;
        // The slowest call as a share of the 10 ms buffer period of the device.
        state.counters["worst_to_period"] = calls.back() / 0.010;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
void BM_CaptureCallbackWorstCaseOverTakes(benchmark::State& state) { capture_pattern(state, true); }
BENCHMARK(BM_CaptureCallbackWorstCaseOverTakes)
    ->ArgsProduct({{1000, 10000}, {60, 300}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The same pattern and threads with no take ever begun: each call only mixes and
// measures, without the take's storage. Its slowest calls, in a run beside
// the one above, are what the machine does to a call of a few microseconds.
void BM_CaptureCallbackWorstCaseWithoutTakes(benchmark::State& state) { capture_pattern(state, false); }
BENCHMARK(BM_CaptureCallbackWorstCaseWithoutTakes)
    ->ArgsProduct({{1000, 10000}, {60, 300}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace koru
