#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/recorder.h"
#include "platform/temp_dir.h"

namespace koru {
namespace {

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

}  // namespace
}  // namespace koru
