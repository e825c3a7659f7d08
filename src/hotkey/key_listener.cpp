/*
 * Drives recording from global key events and launches the worker threads. hotkey_thread installs
 * the platform hook and hands each event to KeyListener::on_key_event, which compares it with the
 * keys read from the hotkey atomics and updates four flags: the down flags track a physical press,
 * the active flags a running take. Starting a take calls begin_take and emits events; ending one
 * copies the settings and moves the samples into a job that the WorkerLauncher runs on a detached
 * thread. ThreadWorkerLauncher can start the dictation thread when a take begins and hand it the
 * job through a WaitingWorker at the stop.
 */
#include "hotkey/key_listener.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "audio/recorder.h"
#include "hotkey/hotkey_keys.h"
#include "util/log.h"
#include "util/named_thread.h"
#include "util/recent_events.h"
#include "util/road_trace.h"

namespace koru {
namespace {

std::string json_string(std::string_view text) {
    // Quotes the text as a compact JSON string; invalid UTF-8 is replaced instead of throwing, so
    // building an event payload cannot fail on bad bytes.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Used where a take cannot go on without a settings copy: a poisoned settings lock logs and ends
// the process.
[[noreturn]] void settings_lock_breach() {
    log_error("hotkey", "設定のロックが壊れています");
    std::abort();
}

}  // namespace

// ---- events ----

void emit_recording_changed(AppHandle& app, bool recording) {
    (void)app.emit("recording-changed", recording ? "true" : "false");
}

void emit_status(AppHandle& app, std::string_view text) { (void)app.emit("status", json_string(text)); }

void emit_cue(AppHandle& app, Guarded<Settings>& settings, std::string_view cue) {
    // The flag is read in its own scope so the settings mutex is not held during app.emit; a
    // poisoned lock sends no cue.
    bool on = false;
    {
        auto guard = settings.lock();
        if (guard.poisoned()) return;
        on = guard->sound_feedback;
    }
    if (on) (void)app.emit("cue", json_string(cue));
}

// ---- workers ----

// A worker thread that exists before its job: it waits for the job, or for word that
// none will come.
struct ThreadWorkerLauncher::WaitingWorker {
    // Shared through a shared_ptr by the key listener's thread and the waiting thread, so it lives
    // until the last of the two lets go.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<DictationJob> job;
    bool released = false;  // no job will come
};

ThreadWorkerLauncher::ThreadWorkerLauncher(std::function<void(DictationJob)> dictation_worker,
                                           std::function<void(CorrectionJob)> correction_worker)
    : dictation_worker_(std::move(dictation_worker)), correction_worker_(std::move(correction_worker)) {}

// Releases a thread still waiting, so it does not wait forever once no one can hand it a job.
ThreadWorkerLauncher::~ThreadWorkerLauncher() { release_waiting_worker(); }

void ThreadWorkerLauncher::expect_dictation() {
    // At most one thread waits at a time; a take begun while one still waits keeps using it.
    if (waiting_) return;
    auto waiting = std::make_shared<WaitingWorker>();
    const bool started = spawn_named_thread("koru-pipeline", [body = dictation_worker_, waiting] {
        std::optional<DictationJob> job;
        {
            std::unique_lock<std::mutex> lock(waiting->mutex);
            // Job and released are written under the mutex, so a notify sent before this wait
            // begins is not lost: the predicate sees the change at once.
            waiting->changed.wait(lock, [&] { return waiting->job.has_value() || waiting->released; });
            job = std::move(waiting->job);
        }
        // A released thread ends here with no job and never calls the worker body.
        if (job && body) body(std::move(*job));
    });
    // If the thread could not start, waiting_ stays empty and start_dictation later falls back to
    // a fresh thread.
    if (started) waiting_ = std::move(waiting);
}

void ThreadWorkerLauncher::release_waiting_worker() {
    // waiting_ is cleared first, so later calls find no waiting thread even while this one is
    // being released.
    const std::shared_ptr<WaitingWorker> waiting = std::exchange(waiting_, nullptr);
    if (!waiting) return;
    {
        std::lock_guard<std::mutex> lock(waiting->mutex);
        waiting->released = true;
    }
    waiting->changed.notify_one();
}

bool ThreadWorkerLauncher::start_dictation(DictationJob job) {
    // The job goes to the thread made at the take's begin, which already exists, so this path
    // always reports true.
    if (const std::shared_ptr<WaitingWorker> waiting = std::exchange(waiting_, nullptr)) {
        {
            std::lock_guard<std::mutex> lock(waiting->mutex);
            waiting->job = std::move(job);
        }
        waiting->changed.notify_one();
        return true;
    }
    // No thread is waiting (none was expected, or it could not be started): a fresh thread is made
    // now.
    auto shared_job = std::make_shared<DictationJob>(std::move(job));  // a thread's body must be copyable
    return spawn_named_thread("koru-pipeline", [body = dictation_worker_, shared_job] {
        if (body) body(std::move(*shared_job));
    });
}

bool ThreadWorkerLauncher::start_correction(CorrectionJob job) {
    auto shared_job = std::make_shared<CorrectionJob>(std::move(job));  // a thread's body must be copyable
    return spawn_named_thread("koru-correction", [body = correction_worker_, shared_job] {
        if (body) body(std::move(*shared_job));
    });
}

bool ThreadWorkerLauncher::start_discard(TakeSamples samples) {
    // Ends the thread expect_dictation made for this take, which would otherwise wait for a job
    // that never comes.
    release_waiting_worker();  // the discarded take has no worker
    // A thread's body must be copyable; the take is not.
    auto take = std::make_shared<TakeSamples>(std::move(samples));
    return spawn_named_thread("koru-discard", [take] { discard_take(std::move(*take)); });
}

void discard_take(TakeSamples samples) { samples = TakeSamples(); }

// ---- the key listener ----

KeyListener::KeyListener(KeyListenerDeps deps) : deps_(std::move(deps)) {}

void KeyListener::on_key_event(const platform::KeyEvent& event) {
    // Our own pastes and key presses must never start or stop a take.
    if (event.synthetic) return;

    // Each value is loaded once, so the whole event is judged against the same rows and mode.
    const std::uint8_t main_row = hotkey_main_index.load();
    const std::uint8_t correction_row = hotkey_correction_index.load();
    const bool hold = hotkey_hold_mode.load() != 0;
    const auto main_vk = hotkey_vk(main_row);
    const auto correction_vk = hotkey_vk(correction_row);

    if (event.action == platform::KeyAction::press) {
        if (main_vk && event.vk == *main_vk) {
            // exchange makes the menu-suppress key go out once per physical press; auto-repeat
            // presses find the flag already set.
            if (!main_down_.exchange(true)) send_menu_suppress_key(main_row);
            // In hold mode the first press starts the take and auto-repeats do nothing; in toggle
            // mode a press only marks the key down and the take changes on release.
            if (hold && !main_active_.exchange(true)) start_recording();
            return;
        }
        if (correction_vk && event.vk == *correction_vk) {
            if (!correction_down_.exchange(true)) send_menu_suppress_key(correction_row);
            // A correction take already running ignores further presses, such as auto-repeats.
            if (correction_active_.load()) return;
            bool learning = false;
            {
                auto guard = deps_.settings->lock();
                if (guard.poisoned()) return;
                learning = guard->personal_learning;
            }
            // With personal learning off, the correction key only sends the menu-suppress key and
            // starts nothing.
            if (!learning) return;
            correction_active_.store(true);
            begin_correction();
            return;
        }
        if (event.vk == kVkEscape) {
            // Esc cancels the main take if one runs, otherwise the correction take, never both;
            // with nothing running it does nothing.
            const bool main_was = main_active_.exchange(false);
            bool correction_was = false;
            if (!main_was) correction_was = correction_active_.exchange(false);
            if (main_was || correction_was) discard();
        }
        return;
    }

    if (main_vk && event.vk == *main_vk) {
        const bool was_down = main_down_.exchange(false);
        if (hold) {
            // A release after Esc has cleared main_active_ stops nothing, so a discarded take is
            // not transcribed.
            if (main_active_.exchange(false)) stop_and_transcribe();
        } else if (was_down) {
            // A toggle take starts and stops on releases. A release that follows no
            // press (some X clients send a key's release twice) must not toggle again.
            const bool was_active = main_active_.load();
            // Example in toggle mode: the first press and release start a take (active false to
            // true); the next press and release stop it and start transcription.
            main_active_.store(!was_active);
            if (was_active) stop_and_transcribe();
            else start_recording();
        }
        return;
    }
    if (correction_vk && event.vk == *correction_vk) {
        correction_down_.store(false);
        // A release after an Esc discard finds correction_active_ already false and starts no
        // correction worker.
        if (correction_active_.exchange(false)) end_correction();
    }
}

void KeyListener::start_recording() {
    begin_take(*deps_.recorder);
    log_info("hotkey", "▶ 録音開始");
    deps_.app->show_hud();
    emit_recording_changed(*deps_.app, true);
    emit_cue(*deps_.app, *deps_.settings, "start");
    // Called last, so the worker thread is made while the user speaks and start_dictation at the
    // stop only hands the job over.
    deps_.workers->expect_dictation();
}

void KeyListener::stop_and_transcribe() {
    road_mark("stop");
    // The recording flag is cleared before the samples are taken below.
    deps_.recorder->recording.store(false);
    emit_recording_changed(*deps_.app, false);
    emit_cue(*deps_.app, *deps_.settings, "stop");
    log_info("hotkey", "⏹ 録音停止 → 認識へ");
    road_mark("stop-announced");

    DictationJob job;
    // An empty dependency yields an empty application name.
    job.app_name = deps_.foreground_app_name ? deps_.foreground_app_name() : std::string();
    road_mark("foreground-named");
    // Asked before the copy: a key that opens in between is then in the copy already.
    job.copied_while_key_opens = deps_.key_still_opening && deps_.key_still_opening();
    job.settings = copy_settings_or_die();
    job.app = deps_.app;
    job.recorder = deps_.recorder;
    job.last_text = deps_.last_text;
    job.sample_rate = deps_.recorder->sample_rate.load();
    // The samples are moved out here, on this thread, so a take begun right after the stop starts
    // with the recorder empty.
    job.samples = take_samples(*deps_.recorder);
    job.buffers_at_end = deps_.recorder->buffers_delivered.load();
    road_mark("samples-taken");
    (void)deps_.workers->start_dictation(std::move(job));
    road_mark("worker-started");
}

void KeyListener::begin_correction() {
    begin_take(*deps_.recorder);
    log_info("hotkey", "▶ 訂正モード録音開始");
    deps_.app->show_hud();
    emit_recording_changed(*deps_.app, true);
    emit_status(*deps_.app, kCorrectionPrompt);
    emit_cue(*deps_.app, *deps_.settings, "start");
}

void KeyListener::end_correction() {
    // Mirrors stop_and_transcribe without the application name or the key-opening flag, and adds
    // shared_settings so the worker can store a learned rule.
    deps_.recorder->recording.store(false);
    emit_recording_changed(*deps_.app, false);
    emit_cue(*deps_.app, *deps_.settings, "stop");
    log_info("hotkey", "⏹ 訂正モード停止 → 認識へ");

    CorrectionJob job;
    job.settings = copy_settings_or_die();
    job.app = deps_.app;
    job.recorder = deps_.recorder;
    job.shared_settings = deps_.settings;
    job.last_text = deps_.last_text;
    job.sample_rate = deps_.recorder->sample_rate.load();
    job.samples = take_samples(*deps_.recorder);
    job.buffers_at_end = deps_.recorder->buffers_delivered.load();
    (void)deps_.workers->start_correction(std::move(job));
}

void KeyListener::discard() {
    // The samples leave the recorder here, on this thread, as at a stop: a take begun
    // right after the Esc then starts empty and keeps its own flag and samples.
    TakeSamples discarded = take_samples(*deps_.recorder);
    emit_recording_changed(*deps_.app, false);
    // The empty status clears a prompt such as the correction take's.
    emit_status(*deps_.app, "");
    emit_cue(*deps_.app, *deps_.settings, "cancel");
    log_info("hotkey", "✕ 録音を破棄（Esc）");
    push_recent_event_text("hotkey: Escで録音を破棄");
    (void)deps_.workers->start_discard(std::move(discarded));
}

void KeyListener::send_menu_suppress_key(std::uint8_t row) {
    // Only the Alt and Windows rows send anything, and only when a sender is provided.
    if (!is_menu_modifier_row(row) || !deps_.send_menu_key) return;
    const unsigned sent = deps_.send_menu_key();
    // Fewer than two accepted events is only logged; the take goes on as usual.
    if (sent != 2) log_error("hotkey", "メニュー抑止キーの送信に失敗（sent=" + std::to_string(sent) + "）");
}

Settings KeyListener::copy_settings_or_die() {
    // The copy is returned while the guard is held and the lock is released on return; a poisoned
    // lock ends the process.
    auto guard = deps_.settings->lock();
    if (guard.poisoned()) settings_lock_breach();
    return *guard;
}

// ---- the listener thread ----

void hotkey_thread(KeyListenerDeps deps, std::unique_ptr<platform::KeyHook> hook) {
    // The listener lives in this frame, and hook->run serves events here for the life of the
    // process, so the reference captured below stays valid.
    auto listener = std::make_shared<KeyListener>(std::move(deps));
    // Without a hook, or when it cannot be installed, the function logs and returns, and no key
    // event is ever handled.
    if (!hook) {
        log_error("hotkey", "キーの監視を開始できません（keyboard フックがありません）（本番の検証は Windows 実機で）");
        return;
    }
    Status installed = hook->install();
    if (!installed) {
        log_error("hotkey", "キーの監視を開始できません（keyboard フック: " + installed.error() +
                                "）（本番の検証は Windows 実機で）");
        return;
    }
    hook->run([&listener](const platform::KeyEvent& event) { listener->on_key_event(event); });
}

}  // namespace koru
