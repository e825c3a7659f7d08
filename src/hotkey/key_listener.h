// The key listener: turns global key events into takes. on_key_event runs on the
// "koru-hotkey" thread, one event at a time, and only does quick work (flags, short
// lock sections, events, starting a thread); recognition, typing and discarding run
// on the short-lived worker threads it starts ("koru-pipeline", "koru-correction",
// "koru-discard"), never joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "state/app_state.h"
#include "platform/app_handle.h"
#include "platform/key_hook.h"

namespace koru {

// What a "koru-pipeline" worker receives when a main take ends; the worker owns it.
struct DictationJob {
    std::shared_ptr<AppHandle> app;
    Settings settings;     // copy taken at the stop
    std::string app_name;  // foreground program at the stop; empty when there is none
    SharedRecorder recorder;
    SharedText last_text;
    // The take, moved out of the recorder at the stop, and its rate, so that a take
    // that begins before this worker runs cannot empty it.
    TakeSamples samples;
    std::uint32_t sample_rate = 16000;
    // The recorder's `buffers_delivered` when the take ended: whether the stream still
    // delivers after a take that got nothing from it.
    std::uint64_t buffers_at_end = 0;
    // The copy was taken while start-up was still opening the stored API key, so its
    // key may be missing only for that reason (the worker may borrow the opened one).
    bool copied_while_key_opens = false;
};

// What a "koru-correction" worker receives when the correction key is released.
struct CorrectionJob {
    std::shared_ptr<AppHandle> app;
    Settings settings;  // copy taken at the release
    SharedRecorder recorder;
    SharedSettings shared_settings;  // where a learned rule is added
    SharedText last_text;
    TakeSamples samples;  // the take, moved out at the release
    std::uint32_t sample_rate = 16000;
    std::uint64_t buffers_at_end = 0;  // as in DictationJob
};

// Starts the workers. Each call starts one detached thread and returns at once;
// false when the thread could not be started (the job is then dropped).
class WorkerLauncher {
public:
    virtual ~WorkerLauncher() = default;
    virtual bool start_dictation(DictationJob job) = 0;
    virtual bool start_correction(CorrectionJob job) = 0;
    // The discarded take's samples, already moved out of the recorder on the key
    // listener's thread; the discard thread only frees them.
    virtual bool start_discard(TakeSamples samples) = 0;
    // A main take has begun: the thread of its worker may be made now, while the user
    // speaks, and wait for the job, so that start_dictation at the stop only hands the
    // job over. Optional; a discard lets such a thread end without a job.
    virtual void expect_dictation() {}
};

// The launcher of the running program: named detached threads running the given
// worker bodies, and discard_take for "koru-discard".
class ThreadWorkerLauncher : public WorkerLauncher {
public:
    ThreadWorkerLauncher(std::function<void(DictationJob)> dictation_worker,
                         std::function<void(CorrectionJob)> correction_worker);
    ~ThreadWorkerLauncher() override;
    bool start_dictation(DictationJob job) override;
    bool start_correction(CorrectionJob job) override;
    bool start_discard(TakeSamples samples) override;
    void expect_dictation() override;

private:
    struct WaitingWorker;
    void release_waiting_worker();

    std::function<void(DictationJob)> dictation_worker_;
    std::function<void(CorrectionJob)> correction_worker_;
    // The "koru-pipeline" thread made at a take's begin, waiting for that take's job;
    // touched only by the thread that calls the launcher (the key listener's).
    std::shared_ptr<WaitingWorker> waiting_;
};

// The foreground program's name (file name of its executable, no directory or
// extension; empty when there is none).
using ForegroundAppName = std::function<std::string()>;

// Sends the menu-suppress key (a key that types nothing, down then up) and answers how
// many of the two key events the system accepted. Left empty on a platform where a lone
// Alt or Windows key opens no menu.
using MenuKeySender = std::function<unsigned()>;

// True while start-up is still opening the stored API key.
using KeyStillOpening = std::function<bool()>;

struct KeyListenerDeps {
    std::shared_ptr<AppHandle> app;
    SharedSettings settings;
    SharedRecorder recorder;
    SharedText last_text;
    std::shared_ptr<WorkerLauncher> workers;
    ForegroundAppName foreground_app_name;  // empty: no name
    MenuKeySender send_menu_key;            // empty: nothing is sent
    KeyStillOpening key_still_opening;      // empty: no key is being opened
};

class KeyListener {
public:
    explicit KeyListener(KeyListenerDeps deps);

    // One key event from the hook. Keys this program sent itself are ignored.
    void on_key_event(const platform::KeyEvent& event);

    bool main_down() const { return main_down_.load(); }
    bool main_active() const { return main_active_.load(); }
    bool correction_down() const { return correction_down_.load(); }
    bool correction_active() const { return correction_active_.load(); }

private:
    void start_recording();
    void stop_and_transcribe();
    void begin_correction();
    void end_correction();
    void discard();
    void send_menu_suppress_key(std::uint8_t row);
    Settings copy_settings_or_die();

    KeyListenerDeps deps_;
    std::atomic<bool> main_down_{false};
    std::atomic<bool> main_active_{false};
    std::atomic<bool> correction_down_{false};
    std::atomic<bool> correction_active_{false};
};

// Body of "koru-hotkey": installs `hook` and serves it for the life of the process.
// When the hook cannot be installed it writes the "[hotkey] ..." failure line to
// standard error and returns; the rest of the program runs on without hotkeys.
void hotkey_thread(KeyListenerDeps deps, std::unique_ptr<platform::KeyHook> hook);

// Body of "koru-discard": frees the discarded take's samples (a long take holds many
// blocks), off the key listener's thread.
void discard_take(TakeSamples samples);

// The three recording-state events; a failed emission is ignored.
void emit_recording_changed(AppHandle& app, bool recording);
void emit_status(AppHandle& app, std::string_view text);
// Sends "cue" only while `sound_feedback` is on (nothing when the lock is poisoned).
void emit_cue(AppHandle& app, Guarded<Settings>& settings, std::string_view cue);

// The correction take's prompt.
inline constexpr std::string_view kCorrectionPrompt =
    "訂正モード：話してください（例:「ノーションを Notion に」）";

}  // namespace koru
