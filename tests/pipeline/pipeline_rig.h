// What the worker tests share: a fresh data directory with the stand-in engine and a
// model in place, the temporary folder of the take's WAV file inside it, the shared
// state, a recording application handle, a fake injector and a plain key protection.
// One per test (each test runs in its own process, so the environment is its own).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "engine/engine_home.h"
#include "hotkey/key_listener.h"
#include "audio/recorder.h"
#include "state/app_state.h"
#include "pipeline/pipeline_deps.h"
#include "support/env_vars.h"
#include "support/platform_differences.h"
#include "support/recording_app_handle.h"
#include "support/wait_until.h"

namespace koru::testing {

struct InjectCall {
    std::string text;
    bool restore_clipboard = false;
    bool auto_enter = false;
    bool operator==(const InjectCall&) const = default;
};

// Records what it is asked to type; fails with `failure` when that is set.
class FakeInjector : public TextInjector {
public:
    Status inject_text(std::string_view text, bool restore_clipboard, bool auto_enter) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({std::string(text), restore_clipboard, auto_enter});
        if (failure) return Err(*failure);
        return {};
    }
    std::vector<InjectCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::optional<std::string> failure;

private:
    mutable std::mutex mutex_;
    std::vector<InjectCall> calls_;
};

// Seals by reversing behind a marker: enough for a settings file to round-trip.
class PlainProtection : public DataProtection {
public:
    Result<std::string> protect(std::string_view plain) override { return "P:" + std::string(plain.rbegin(), plain.rend()); }
    Result<std::string> unprotect(std::string_view blob) override {
        if (!blob.starts_with("P:")) return Err("not ours");
        blob.remove_prefix(2);
        return std::string(blob.rbegin(), blob.rend());
    }
};

// A machine without a microphone: the capture service finds no input device.
class NoDeviceCapture : public platform::AudioCapture {
public:
    std::unique_ptr<platform::InputDevice> default_input_device() override { return nullptr; }
};

inline void PrintTo(const InjectCall& c, std::ostream* os) {
    *os << "{\"" << c.text << "\", restore=" << c.restore_clipboard << ", enter=" << c.auto_enter << "}";
}
inline void PrintTo(const EmittedEvent& e, std::ostream* os) { *os << e.name << " " << e.payload; }

class PipelineRig {
public:
    PipelineRig() {
        tmp_ = home_.root() / "tmp";
        std::filesystem::create_directories(tmp_);
        env_.set(koru::testing::kTempDirVariable, tmp_);
        home_.install_engine("bin/whisper-cli");
        home_.add_model("small");
        record_ = home_.root() / "engine-record";
        env_.set("KORU_STAND_IN_RECORD", record_);
        deps.injector = &injector;
        deps.protection = &protection;
        state.recorder->capture.store(CaptureState::running);  // as with a microphone, unless a test says otherwise
    }

    ~PipelineRig() {
        if (!capture_service_.joinable()) return;
        capture_running_.store(false);
        state.recorder->take_begun.notify();  // wakes the service to see that it is to end
        capture_service_.join();
    }

    // What the stand-in engine writes to standard output (the real one starts with a
    // line feed and a blank), and how it ends.
    void engine_says(const std::string& out, const std::string& err = "", int exit_code = 0) {
        env_.set("KORU_STAND_IN_STDOUT", out);
        env_.set("KORU_STAND_IN_STDERR", err);
        env_.set("KORU_STAND_IN_EXIT", std::to_string(exit_code));
    }

    bool engine_ran() const { return std::filesystem::exists(record_); }
    std::filesystem::path wav_path() const { return tmp_ / "koru_last.wav"; }
    std::filesystem::path data_dir() const { return home_.data_dir(); }
    std::filesystem::path root() const { return home_.root(); }
    EngineHome& engine_home() { return home_; }

    // Half a second of silence at 48 kHz: long enough to be recognised.
    static TakeSamples take(double seconds = 0.5, std::uint32_t rate = 48000) {
        return TakeSamples(std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f));
    }

    DictationJob dictation_job(const Settings& settings, std::string app_name = "gedit") {
        DictationJob job;
        job.app = app;
        job.settings = settings;
        job.app_name = std::move(app_name);
        job.recorder = state.recorder;
        job.last_text = state.last_text;
        job.samples = take();
        job.sample_rate = 48000;
        return job;
    }

    CorrectionJob correction_job(const Settings& settings) {
        CorrectionJob job;
        job.app = app;
        job.settings = settings;
        job.recorder = state.recorder;
        job.shared_settings = state.settings;
        job.last_text = state.last_text;
        job.samples = take();
        job.sample_rate = 48000;
        return job;
    }

    // Runs "koru-audio" as the program does on a machine without a microphone, until the
    // rig ends (each take's begin makes it try again, as there), and returns the
    // standard-error line of its first try.
    std::string start_capture_without_device() {
        state.recorder->capture.store(CaptureState::opening);
        ::testing::internal::CaptureStderr();
        capture_service_ = std::thread(
            [this] { run_capture(state.recorder, no_device_, [this] { return capture_running_.load(); }); });
        const bool tried = wait_until([this] { return !state.recorder->capture_failure.lock()->empty(); },
                                      std::chrono::seconds(20));
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(tried) << "the capture service never tried to open the stream";
        return said;
    }

    // What the key listener hands over when a take ends: the recorder's samples and rate.
    void take_from_recorder(TakeSamples& samples, std::uint32_t& rate) {
        begin_take(*state.recorder);
        state.recorder->recording.store(false);
        rate = state.recorder->sample_rate.load();
        samples = take_samples(*state.recorder);
    }

    std::string last_text() { return *state.last_text->lock(); }
    void set_last_text(std::string text) { *state.last_text->lock() = std::move(text); }

    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    AppState state = make_app_state(default_settings());
    FakeInjector injector;
    PlainProtection protection;
    PipelineDeps deps;

private:
    NoDeviceCapture no_device_;
    std::atomic<bool> capture_running_{true};
    std::thread capture_service_;
    EngineHome home_;
    std::filesystem::path tmp_, record_;
    // The temporary folder and what the stand-in engine is told; put back at the end.
    ScopedEnvVars env_;
};

}  // namespace koru::testing

namespace koru {
inline void PrintTo(const Replacement& r, std::ostream* os) {
    *os << "{\"" << r.from << "\" -> \"" << r.to << "\", " << (r.enabled ? "on" : "off") << "}";
}
}  // namespace koru
