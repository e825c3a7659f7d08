// The pipeline's own overhead for one take: from the release of the hotkey to the paste
// keystroke, for a 10 s take at 48 kHz, less the fixed 30 ms wait and less the stand-in
// engine's own run in that take (the engine is started through the timer program of
// bench/tools, which notes its span); the bare stand-in also runs on the same WAV with
// the same arguments right after each take, for the ratio against the tool alone. The real
// key listener starts the real worker thread; the take is resampled and written as
// "koru_last.wav", the stand-in engine is started and read like whisper-cli, the
// transcript cleaned, and inject_text runs with its real 30 ms wait in front of the
// paste; only the clipboard, the focused program and the keys are fakes, and the
// fake keyboard notes the moment the paste key goes down.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/recorder.h"
#include "bare_run.h"
#include "engine/command_line.h"
#include "engine/engine_home.h"
#include "engine/locate.h"
#include "engine/whisper.h"
#include "hotkey/hotkey_keys.h"
#include "hotkey/key_listener.h"
#include "inject/inject.h"
#include "pipeline/worker_launcher.h"
#include "support/recording_app_handle.h"

namespace koru {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kAltRight = 0xA5;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTakeSamples = 10 * kRate;

struct PasteClock {
    std::mutex mutex;
    std::condition_variable pasted;
    std::optional<Clock::time_point> at;
};

class NullClipboard : public Clipboard {
public:
    Result<std::string> read_text() override { return std::string("earlier"); }
    Status set_text(std::string_view) override { return {}; }
};

class NamedForeground : public ForegroundApp {
public:
    std::string name() override { return "gedit"; }
};

class TimingKeys : public KeySimulator {
public:
    explicit TimingKeys(PasteClock& clock) : clock_(clock) {}
    Status key(NamedKey, KeyAction) override { return {}; }
    Status character(char32_t c, KeyAction action) override {
        if (c == U'v' && action != KeyAction::Release) {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(clock_.mutex);
            clock_.at = now;
            clock_.pasted.notify_all();
        }
        return {};
    }

private:
    PasteClock& clock_;
};

// inject_text with the fakes above and the real waits.
class TimingInjector : public TextInjector {
public:
    explicit TimingInjector(PasteClock& clock) {
        services_.clipboard = &clipboard_;
        services_.foreground = &foreground_;
        services_.new_key_simulator = [&clock] { return std::make_unique<TimingKeys>(clock); };
        const InjectServices system = system_inject_services();
        services_.sleep = system.sleep;
        services_.sleep_until = system.sleep_until;
    }
    Status inject_text(std::string_view text, bool restore_clipboard, bool auto_enter) override {
        return inject_text_with(services_, text, restore_clipboard, auto_enter);
    }

private:
    NullClipboard clipboard_;
    NamedForeground foreground_;
    InjectServices services_;
};

// The workers' and the key listener's log lines would drown the report.
class QuietOutput {
public:
    QuietOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
    ~QuietOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
    }

private:
    int saved_out_ = -1, saved_err_ = -1;
};

std::size_t count_status(const std::vector<testing::EmittedEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == "status" ? 1 : 0;
    return n;
}

// A fresh data directory with the stand-in engine and a model, and the take's
// temporary folder inside it.
struct BenchEngineHome {
    BenchEngineHome() {
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
        home.install_engine("bin/whisper-cli", KORU_BENCH_ENGINE_TIMER);
        home.add_model("small");
        tmp = home.root() / "tmp";
        std::filesystem::create_directories(tmp);
        engine_times = home.root() / "engine-times";
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::setenv("KORU_STAND_IN_STDOUT", "\n ノーションで議事録を共有します", 1);
        ::setenv("KORU_BENCH_REAL_ENGINE", KORU_STAND_IN_WHISPER, 1);
        ::setenv("KORU_BENCH_ENGINE_TIMES", engine_times.c_str(), 1);
    }
    ~BenchEngineHome() {
        if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
        ::unsetenv("KORU_STAND_IN_STDOUT");
        ::unsetenv("KORU_BENCH_REAL_ENGINE");
        ::unsetenv("KORU_BENCH_ENGINE_TIMES");
    }
    std::optional<std::string> old_tmpdir;
    testing::EngineHome home;
    std::filesystem::path tmp, engine_times;
};

void BM_KeyReleaseToPaste10sAt48k(benchmark::State& state) {
    BenchEngineHome home;

    Settings settings = default_settings();
    settings.model = "small";
    settings.sound_feedback = false;
    settings.restore_clipboard = false;  // the restore comes after the paste
    settings.replacements = {{"ノーション", "Notion", true}};
    AppState app_state = make_app_state(settings);
    auto app = std::make_shared<testing::RecordingAppHandle>();
    PasteClock clock;
    TimingInjector injector(clock);
    PipelineDeps deps;
    deps.injector = &injector;
    deps.protection = nullptr;  // no correction runs here

    std::optional<QuietOutput> quiet(std::in_place);
    apply_hotkey_settings(settings);
    KeyListenerDeps listener_deps;
    listener_deps.app = app;
    listener_deps.settings = app_state.settings;
    listener_deps.recorder = app_state.recorder;
    listener_deps.last_text = app_state.last_text;
    listener_deps.workers = make_worker_launcher(deps);
    listener_deps.foreground_app_name = [] { return std::string("gedit"); };
    KeyListener listener(std::move(listener_deps));
    app_state.recorder->sample_rate.store(kRate);

    std::vector<float> take(kTakeSamples);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = 0.2f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.1f;

    const auto engine = resolve_engine_and_model(settings.model);
    if (!engine) {
        quiet.reset();
        state.SkipWithError(engine.error().c_str());
        return;
    }
    const std::filesystem::path wav = home.tmp / kWavFileName;
    const std::vector<std::string> engine_args =
        whisper_arguments(engine->model, wav, settings, logical_processor_count());

    std::vector<double> pastes, bares, overheads;
    for (auto _ : state) {
        listener.on_key_event({platform::KeyAction::press, kAltRight, false});
        on_audio_data(*app_state.recorder, take, 1);  // what the capture thread gathered meanwhile
        {
            std::lock_guard<std::mutex> lock(clock.mutex);
            clock.at.reset();
        }
        const std::size_t statuses_before = app->payloads("status").size();

        const auto released = Clock::now();
        listener.on_key_event({platform::KeyAction::release, kAltRight, false});
        std::unique_lock<std::mutex> lock(clock.mutex);
        if (!clock.pasted.wait_for(lock, std::chrono::seconds(30), [&] { return clock.at.has_value(); })) {
            state.SkipWithError("no paste within 30 s");
            break;
        }
        const double seconds = std::chrono::duration<double>(*clock.at - released).count();
        const Clock::time_point pasted_at = *clock.at;
        lock.unlock();

        // Let the worker end ("認識中…", then the final status) before the next take.
        app->wait_for([&](const std::vector<testing::EmittedEvent>& events) {
            return count_status(events) >= statuses_before + 2;
        });
        const auto span = bench::last_engine_span(home.engine_times);
        if (!span || span->first < released || span->second > pasted_at) {
            state.SkipWithError("the engine's run in this take was not noted");
            break;
        }
        // The same engine on the take's own file, as a shell would run it (at the niceness
        // koru gives it, so that a busy machine slows both alike).
        const bench::BareRun bare = bench::bare_run(KORU_STAND_IN_WHISPER, engine_args, engine->engine.parent_path(), "/dev/null", 10);
        if (!bare.ok) {
            state.SkipWithError("the bare engine run failed");
            break;
        }
        const double overhead = seconds - std::chrono::duration<double>(span->second - span->first).count() - 0.030;
        state.SetIterationTime(overhead > 0 ? overhead : 0);
        pastes.push_back(seconds);
        bares.push_back(bare.seconds);
        overheads.push_back(overhead);
    }
    // After its final status the worker only stores the text; give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quiet.reset();
    state.counters["overhead_median_ms"] = bench::median(overheads) * 1000.0;
    state.counters["overhead_min_ms"] = bench::minimum(overheads) * 1000.0;
    state.counters["paste_median_ms"] = bench::median(pastes) * 1000.0;
    state.counters["bare_engine_median_ms"] = bench::median(bares) * 1000.0;
    // Release -> paste as a multiple of what the bare engine and the fixed wait need.
    state.counters["ratio_to_bare"] = bench::median(pastes) / (bench::median(bares) + 0.030);
}
BENCHMARK(BM_KeyReleaseToPaste10sAt48k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

// The part of the above spent starting and reading the stand-in engine: one run on
// the 10 s take's WAV file, as the worker makes it.
void BM_StandInEngineRunOn10sTake(benchmark::State& state) {
    BenchEngineHome home;
    home.home.install_engine("bin/whisper-cli");  // the stand-in itself, without the timer
    Settings settings = default_settings();
    settings.model = "small";
    const std::vector<float> take(kTakeSamples, 0.05f);
    const auto wav = finish_take(TakeSamples(take), kRate);
    if (!wav) {
        state.SkipWithError("the take could not be written");
        return;
    }
    for (auto _ : state) {
        auto transcript = run_whisper_cli(*wav, settings);
        if (!transcript) state.SkipWithError(transcript.error().c_str());
        benchmark::DoNotOptimize(transcript);
    }
}
BENCHMARK(BM_StandInEngineRunOn10sTake)->Unit(benchmark::kMillisecond);

// The take's hand-over before the engine starts: resampling 10 s at 48 kHz to 16 kHz
// and writing "koru_last.wav".
void BM_FinishTake10sAt48k(benchmark::State& state) {
    BenchEngineHome home;
    const std::vector<float> take(kTakeSamples, 0.05f);
    for (auto _ : state) {
        state.PauseTiming();
        TakeSamples samples(take);  // as the capture thread left it
        state.ResumeTiming();
        auto wav = finish_take(std::move(samples), kRate);
        benchmark::DoNotOptimize(wav);
    }
}
BENCHMARK(BM_FinishTake10sAt48k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace koru
