// What the always-open input stream costs while no take runs: koru's own capture (the
// PortAudio backend with the recorder's callback) on the default device, with nothing
// else of the program around it. Each iteration is a stretch of ten seconds; reported
// are the CPU time of this process (the callback's thread and the threads of ALSA's
// sound-server plugin; the benchmark's own thread sleeps) and of the sound server
// itself in milliseconds a second, thread by thread, and how the buffers came: how
// many a second, their size, and the times between them (buffers come in bursts, as
// the sound server hands them over).
// Then a take of ten seconds with the program's level loop (run_level_loop, sending
// the latest buffer's level every 33 ms): level_events_without_a_fresh_buffer counts
// the events for which no buffer had come since the event before.
// Needs the PulseAudio of scripts/test-env.sh (its null sink's monitor is the default
// source); skips with a message otherwise:
//   source scripts/test-env.sh; koru_env_start
//   build/release/koru_bench --benchmark_filter=CaptureStream
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "bare_run.h"
#include "platform/app_handle.h"
#include "platform/audio_capture.h"
#include "process_tree_cpu.h"
#include "support/wait_until.h"

namespace koru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The sound server this process talks to: the pulseaudio whose command line names the
// folder that holds the socket of PULSE_SERVER (scripts/test-env.sh puts its
// configuration there); 0 when there is none. Other sound servers of the machine, of
// other test environments, are not counted.
pid_t sound_server_pid() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || std::string(server).rfind("unix:", 0) != 0) return 0;
    const std::string folder = fs::path(std::string(server).substr(5)).parent_path().parent_path().string();
    if (folder.empty() || folder == "/") return 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (bench::first_line(entry.path() / "comm") != "pulseaudio") continue;
        std::ifstream in(entry.path() / "cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(folder + "/") != std::string::npos) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

double total_ms(const std::map<std::string, double>& used) {
    double total = 0;
    for (const auto& [name, ms] : used) total += ms;
    return total;
}

// Buffer arrivals as the callback notes them: written only by the callback's thread,
// each entry published by the count.
struct Arrivals {
    static constexpr std::size_t kMost = 1 << 17;  // far more than a run of this benchmark brings
    std::vector<long long> at_ns = std::vector<long long>(kMost);
    std::vector<std::uint32_t> frames = std::vector<std::uint32_t>(kMost);
    std::atomic<std::size_t> count{0};
};

// Stands in for the application handle of the level loop: notes, at each "audio-level"
// event, how many buffers had come so far. Only the level loop's thread emits.
class LevelWatch : public AppHandle {
public:
    explicit LevelWatch(const Arrivals& arrivals) : arrivals_(arrivals) {}
    Status emit(std::string_view event, std::string) override {
        if (event == "audio-level") {
            std::lock_guard<std::mutex> lock(mutex_);
            counts_.push_back(arrivals_.count.load(std::memory_order_acquire));
        }
        return {};
    }
    bool post_to_main(std::function<void()>) override { return false; }
    void show_hud() override {}
    std::vector<std::size_t> counts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    const Arrivals& arrivals_;
    mutable std::mutex mutex_;
    std::vector<std::size_t> counts_;
};

void BM_CaptureStreamAtIdleAndLevels(benchmark::State& state) {
    if (std::getenv("KORU_TEST_PULSE") == nullptr) {
        state.SkipWithError("needs the PulseAudio of scripts/test-env.sh (KORU_TEST_PULSE)");
        return;
    }
    auto device = platform::system_audio_capture().default_input_device();
    if (!device) {
        state.SkipWithError("no default input device");
        return;
    }
    const auto config = device->default_config();
    if (!config || config->format != platform::SampleFormat::F32) {
        state.SkipWithError("the default device offers no 32-bit float input");
        return;
    }
    auto rec = std::make_shared<RecorderState>();
    rec->sample_rate.store(config->sample_rate);
    auto arrivals = std::make_shared<Arrivals>();
    const std::uint16_t channels = config->channels;
    auto stream = device->build_stream(
        *config,
        platform::F32Callback([rec, arrivals, channels](std::span<const float> samples) {
            on_audio_f32(*rec, samples, channels);
            const std::size_t i = arrivals->count.load(std::memory_order_relaxed);
            if (i >= Arrivals::kMost) return;
            arrivals->at_ns[i] = monotonic_ns();
            arrivals->frames[i] = static_cast<std::uint32_t>(samples.size() / std::max<std::uint16_t>(channels, 1));
            arrivals->count.store(i + 1, std::memory_order_release);
        }),
        nullptr);
    if (!stream) {
        state.SkipWithError(stream.error().c_str());
        return;
    }
    if (const Status started = (*stream)->start(); !started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    // An idle null sink takes a while to deliver its first buffer; then a second more,
    // so that the stream's own start is over.
    if (!testing::wait_until([&] { return arrivals->count.load() >= 3; }, 20s)) {
        state.SkipWithError("no buffers within 20 s");
        return;
    }
    std::this_thread::sleep_for(1s);

    const pid_t server = sound_server_pid();
    std::vector<double> own, server_ms, per_second, gaps, sizes;
    bench::ThreadCpuTable own_threads, server_threads;
    const std::vector<pid_t> server_tree = server ? std::vector<pid_t>{server} : std::vector<pid_t>{};
    for (auto _ : state) {
        const bench::TreeCpu own_from = bench::TreeCpu::read({::getpid()});
        const bench::TreeCpu server_from = bench::TreeCpu::read(server_tree);
        const std::size_t first = arrivals->count.load(std::memory_order_acquire);
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        const std::size_t last = arrivals->count.load(std::memory_order_acquire);
        const auto own_used = bench::TreeCpu::read({::getpid()}).since(own_from);
        const auto server_used = bench::TreeCpu::read(server_tree).since(server_from);
        state.SetIterationTime(seconds);
        own.push_back(total_ms(own_used) / seconds);
        server_ms.push_back(total_ms(server_used) / seconds);
        std::map<std::string, double> own_rate, server_rate;
        for (const auto& [name, ms] : own_used) own_rate[name] = ms / seconds;
        for (const auto& [name, ms] : server_used) server_rate[name] = ms / seconds;
        own_threads.add(own_rate);
        server_threads.add(server_rate);
        per_second.push_back(static_cast<double>(last - first) / seconds);
        for (std::size_t i = first; i < last; ++i) {
            sizes.push_back(arrivals->frames[i]);
            if (i > first) gaps.push_back(static_cast<double>(arrivals->at_ns[i] - arrivals->at_ns[i - 1]) / 1e6);
        }
    }

    // A take with the level loop; the take's spare blocks are topped up as "koru-audio"
    // does.
    LevelWatch watch(*arrivals);
    std::atomic<bool> level_running{true};
    begin_take(*rec);
    std::thread level([&] { run_level_loop(watch, *rec, kLevelPeriod, [&] { return level_running.load(); }); });
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        keep_take_room(*rec);
        std::this_thread::sleep_for(200ms);
    }
    level_running.store(false);
    level.join();
    rec->recording.store(false);
    stream->reset();
    (void)take_samples(*rec);
    const std::vector<std::size_t> seen = watch.counts();
    long stale = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) stale += seen[i] == seen[i - 1];

    std::sort(gaps.begin(), gaps.end());
    state.counters["cpu_ms_per_s"] = bench::median(own);
    state.counters["cpu_ms_per_s_min"] = bench::minimum(own);
    state.counters["cpu_ms_per_s_max"] = own.empty() ? 0 : *std::max_element(own.begin(), own.end());
    if (server) state.counters["sound_server_ms_per_s"] = bench::median(server_ms);
    state.counters["buffers_per_s"] = bench::median(per_second);
    state.counters["frames_per_buffer"] = bench::median(sizes);
    state.counters["frames_per_buffer_min"] = bench::minimum(sizes);
    state.counters["frames_per_buffer_max"] = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    state.counters["rate_Hz"] = config->sample_rate;
    if (!gaps.empty()) {
        state.counters["gap_median_ms"] = bench::median(gaps);
        state.counters["gap_p999_ms"] = gaps[gaps.size() * 999 / 1000];
        state.counters["longest_gap_ms"] = gaps.back();
        state.counters["gaps_of_33ms_or_more"] =
            static_cast<double>(gaps.end() - std::lower_bound(gaps.begin(), gaps.end(), 33.0));
    }
    state.counters["level_events"] = static_cast<double>(seen.size());
    state.counters["level_events_without_a_fresh_buffer"] = static_cast<double>(stale);
    std::printf("CPU at idle with the stream open (median milliseconds per second, process/thread):\n");
    for (const auto& [name, ms] : own_threads.medians(0.005)) std::printf("  %-40s %8.3f\n", name.c_str(), ms);
    for (const auto& [name, ms] : server_threads.medians(0.005)) std::printf("  %-40s %8.3f\n", name.c_str(), ms);
}
BENCHMARK(BM_CaptureStreamAtIdleAndLevels)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace koru
