#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "config/data_dir.h"
#include "config/settings_file.h"
#include "config/stored_key_opening.h"
#include "engine/locate.h"
#include "history/history_db.h"
#include "hotkey/hotkey_keys.h"
#include "config/app_config.h"
#include "commands/autostart.h"
#include "hotkey/key_listener.h"
#include "pipeline/pipeline_deps.h"
#include "pipeline/worker_launcher.h"
#include "platform/audio_capture.h"
#include "platform/foreground_app.h"
#include "platform/instance_lock.h"
#include "platform/key_hook.h"
#include "platform/key_simulator.h"
#include "platform/login_start.h"
#include "platform/program_image.h"
#include "platform/thread_name.h"
#include "secret/protections.h"
#include "commands/commands.h"
#include "platform/startup_thread.h"
#include "shell/desktop_shell.h"
#include "update/install.h"
#include "shell/startup_trace.h"
#include "util/log.h"
#include "util/os_error.h"

namespace koru {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// In the data folder: the file whose lock the running koru holds.
constexpr const char* kInstanceLockFile = "koru.lock";

[[noreturn]] void end_process(int code) {
    // Workers are never waited for: a take or a download in progress is cut off.
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(101);
}

// Starts a long-lived thread of the pipeline; the system's reason when it cannot.
Status spawn_thread(std::string name, std::function<void()> body) {
    try {
        std::thread t([name = std::move(name), body = std::move(body)] {
            platform::set_current_thread_name(name);
            body();
        });
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return Err(os_error_text(e.code()));
    }
}

void spawn_or_die(std::string name, std::function<void()> body, const char* failure) {
    Status started = spawn_thread(std::move(name), std::move(body));
    if (!started) fatal(std::string(failure) + ": " + started.error());
}


Settings copy_settings_or_die(const AppState& state) {
    auto guard = state.settings->lock();
    if (guard.poisoned()) fatal("settings lock poisoned");
    return *guard;
}

// Set-up steps up to the HUD: they need no settings, so they run while the settings
// may still be loading.
Status setup_windows(shell::DesktopShell& shell) {
    // Tray: "show" brings the main window back, "quit" ends the process at once.
    shell::DesktopShell* sh = &shell;
    shell::startup_trace("setup");
    Status tray = shell.create_tray("main-tray", "KORU — 右Alt長押しで音声入力",
                                    {{"show", "ウィンドウを表示"}, {"quit", "終了"}},
                                    [sh](const std::string& id) {
                                        if (id == "quit") {
                                            sh->quit(0);
                                        } else if (id == "show") {
                                            sh->show_main_window();
                                        }
                                    });
    if (!tray) return tray;

    if (Status hud = shell.create_hud(); !hud) return hud;
    shell.set_ignore_mouse("hud");
    shell.place_hud();
    return {};
}

// The rest of the set-up step, once the settings are loaded.
void setup_services(shell::DesktopShell& shell, const AppState& state, StoredKeyOpening& stored_key) {
    const Settings settings = copy_settings_or_die(state);

    remove_legacy_account_file();
    update::tidy_up_updates_at_start();

    if (started_at_login(platform::process_arguments())) {
        shell.hide_window("main");
        log_info("startup", "自動起動のためウィンドウは非表示（トレイに常駐）");
    }

    apply_autostart(platform::system_login_start(), settings.launch_at_login);

    // An install from before the data folder was kept private is tightened first.
    restrict_data_dir_to_owner();
    // No command runs before this step is done, so no save of ours is under way.
    remove_stale_data_temporaries();
    open_history_db();
    shell::startup_trace("setup-history");

    // The threads in their order: the capture first, so that a take begun as soon as
    // the hotkey is watched finds the stream opening or open already.
    std::shared_ptr<AppHandle> app = shell.app_handle();
    SharedRecorder recorder = state.recorder;
    spawn_or_die("koru-audio", [recorder] { audio_thread(recorder, platform::system_audio_capture()); },
                 "failed to spawn audio thread");
    spawn_or_die("koru-audio-emit", [app, recorder] { audio_level_loop(app, recorder); },
                 "failed to spawn audio-emit thread");
    shell::startup_trace("capture");
    // A failure to start the check is passed over without a word.
    (void)spawn_thread("koru-whisper-check", [model = settings.model] { engine_check_thread(model); });
    {
        auto guard = state.settings->lock();
        if (guard.poisoned()) fatal("settings lock poisoned");
        apply_hotkey_settings(*guard);
    }
    KeyListenerDeps deps;
    deps.app = app;
    deps.settings = state.settings;
    deps.recorder = state.recorder;
    deps.last_text = state.last_text;
    PipelineDeps pipeline = system_pipeline_deps();
    pipeline.stored_key = &stored_key;
    deps.workers = make_worker_launcher(pipeline);
    deps.foreground_app_name = [] { return platform::system_foreground_app().name(); };
    if (const auto send = platform::menu_suppress_key_sender()) deps.send_menu_key = send;
    deps.key_still_opening = [opening = &stored_key] { return !opening->ready(); };
    spawn_or_die("koru-hotkey", [deps] { hotkey_thread(deps, platform::make_system_key_hook()); },
                 "failed to spawn hotkey thread");
    shell::startup_trace("setup-done");
}

// The start-up's meeting point, on the main thread: the settings (read on a thread of
// their own while the windows are made), the first part of the set-up step, and the
// page commands that arrive before both are done. Those commands wait here in their
// order and run once the set-up step is complete, so no command ever sees the settings
// before they are loaded. A sealed key is opened afterwards (StoredKeyOpening): only
// what needs the key waits for that.
class StartupGate {
public:
    StartupGate(shell::DesktopShell& shell, const AppState& state, StoredKeyOpening& stored_key)
        : shell_(shell), state_(state), stored_key_(stored_key) {}

    // The set-up step's first part has run (main thread).
    void windows_ready() {
        windows_ready_ = true;
        finish_if_ready();
    }

    // The settings are in the shared state (main thread).
    void settings_loaded() {
        settings_loaded_ = true;
        finish_if_ready();
    }

    // Runs `command` now when start-up is done, else once it is (main thread).
    void run_or_hold(std::function<void()> command) {
        if (done_) {
            command();
            return;
        }
        held_.push_back(std::move(command));
    }

private:
    void finish_if_ready() {
        if (done_ || !windows_ready_ || !settings_loaded_) return;
        setup_services(shell_, state_, stored_key_);
        done_ = true;
        std::vector<std::function<void()>> held = std::move(held_);
        for (auto& command : held) command();
    }

    shell::DesktopShell& shell_;
    AppState state_;
    StoredKeyOpening& stored_key_;
    bool windows_ready_ = false;
    bool settings_loaded_ = false;
    bool done_ = false;
    std::vector<std::function<void()>> held_;
};

// Reads the settings on a thread of its own into the shared state, says so, and then
// opens a sealed key on the same thread (which may wait for the keyring).
class SettingsLoader {
public:
    SettingsLoader(SharedSettings settings, std::shared_ptr<StoredKeyOpening> stored_key)
        : settings_(std::move(settings)), stored_key_(std::move(stored_key)) {}

    void start() {
        try {
            std::thread t([this] {
                platform::set_current_thread_name("koru-settings");
                load();
            });
            t.detach();
        } catch (const std::system_error&) {
            load();  // no thread to be had: read them here, as a start without one would
        }
    }

    // `deliver` runs once the settings are in place, on whatever thread comes last.
    void when_loaded(std::function<void()> deliver) {
        std::lock_guard<std::mutex> lock(mutex_);
        deliver_ = std::move(deliver);
        deliver_locked();
    }

private:
    void load() {
        StoredSettings stored = read_settings_file();
        {
            auto guard = settings_->lock();
            if (guard.poisoned()) fatal("settings lock poisoned");
            *guard = std::move(stored.settings);
        }
        shell::startup_trace("settings");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loaded_ = true;
            deliver_locked();
        }
        stored_key_->open(stored.sealed_key, system_data_protection());
        // A key that opened with the key file's key asked nothing of the keyring: the
        // store that new keys are sealed with is chosen now all the same, so that the
        // next save does not wait for the keyring.
        if (!stored.sealed_key.empty()) prepare_system_data_protection();
    }

    void deliver_locked() {
        if (!loaded_ || !deliver_) return;
        auto deliver = std::move(deliver_);
        deliver_ = nullptr;
        deliver();
    }

    SharedSettings settings_;
    std::shared_ptr<StoredKeyOpening> stored_key_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::function<void()> deliver_;
};

// The bus hands a later launch over to the running koru only while both reach the same
// bus: not after the bus has gone, nor from a shell without its address. The lock on a
// file in the data folder keeps one koru per user and data folder all the same. False
// when another process holds it; a lock that cannot be had at all (no data folder to be
// made, a file system without locks) stops no start.
bool hold_data_folder() {
    if (Status made = create_data_dir(); !made) {
        log_error("startup", "多重起動防止のロックを取得できません: " + made.error());
        return true;
    }
    Result<platform::InstanceLock> lock = platform::take_instance_lock(data_dir() / kInstanceLockFile);
    if (!lock) {
        log_error("startup", "多重起動防止のロックを取得できません: " + lock.error());
        return true;
    }
    return *lock == platform::InstanceLock::taken;
}

}  // namespace

void remove_legacy_account_file() {
    const std::filesystem::path legacy = data_dir() / "account.json";
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(legacy, ec);
    if (ec || !std::filesystem::exists(status)) return;
    // A file is removed; anything else in its place (a folder) is a failed deletion.
    if (std::filesystem::is_directory(status)) {
        ec = std::make_error_code(std::errc::is_a_directory);
    } else {
        std::filesystem::remove(legacy, ec);
    }
    if (ec) {
        log_error("startup", "旧版のログイン情報を削除できません: " + os_error_text(ec));
    } else {
        log_info("startup", "旧版のログイン情報を削除しました");
    }
}

bool started_at_login(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == app_config::kAutostartArgument) return true;
    return false;
}

void engine_check_thread(std::string model) {
    Result<EngineAndModel> found = resolve_engine_and_model(model);
    if (!found) {
        log_error("whisper", "準備未完了: " + found.error());
        return;
    }
    const std::string backend = is_gpu_engine(found->engine) ? "GPU (CUDA)" : "CPU";
    log_info("whisper", "準備OK  backend=" + backend + "  bin=" + found->engine.string() +
                            "  model=" + found->model.string());
}

int run() {
    shell::startup_trace("run");
    shell::DesktopShell::prepare_process_environment();
    shell::DesktopShell::connect_session_bus();
    // 1. The recorder first; AppState holds a second handle to it.
    auto recorder = std::make_shared<RecorderState>();
    // After a restart into an update: the replaced image's web processes are ours now.
    platform::end_inherited_child_processes();
    // The audio system's own start (PortAudio looking through the sound devices: a
    // tenth of a second and more) runs meanwhile on a thread of its own, so that
    // "koru-audio", started by the set-up step, only has the stream to open.
    (void)spawn_thread("koru-audio-init", [] { (void)platform::system_audio_capture(); });

    // 2.-4. Settings (defaults when the file is missing or broken), read meanwhile on a
    // thread of their own, which then opens a sealed key; the loader and the opening
    // live for the whole process.
    AppState state{std::make_shared<Guarded<Settings>>(Settings{}), recorder,
                   std::make_shared<Guarded<std::string>>()};
    static const auto stored_key = std::make_shared<StoredKeyOpening>(state.settings);
    static SettingsLoader* const loader = new SettingsLoader(state.settings, stored_key);
    loader->start();

    // 5. The application context, from the embedded web UI this program links, built
    // on a thread with a deep stack and joined.
    std::optional<Result<shell::AppContext>> built;
    Status thread = platform::run_on_thread_with_stack(
        kContextStackBytes, [&built] { built = shell::build_context(shell::EmbeddedAssets::linked()); });
    if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error());
    if (!built || !*built) {
        if (built) std::fprintf(stderr, "%s\n", built->error().c_str());
        fatal("failed to create the generated application context");
    }
    shell::startup_trace("context");

    // 6.-8. The shell with its single-instance guard, command handler, set-up step.
    shell::DesktopShell* shell_ptr = nullptr;
    std::unique_ptr<StartupGate> gate;
    shell::ShellCallbacks callbacks;
    callbacks.command = [&state, &shell_ptr, &gate](const std::string&, const std::string& name,
                                                    const JsonDocument& args, shell::BridgeReply reply) {
        gate->run_or_hold([&state, &shell_ptr, name, args, reply = std::move(reply)]() mutable {
            std::shared_ptr<AppHandle> app = shell_ptr->app_handle();
            invoke_command(CommandContext{state, app.get(), stored_key}, name, args,
                           [reply = std::move(reply)](Result<std::string> answer) { reply(std::move(answer)); });
        });
    };
    callbacks.setup = [&shell_ptr, &gate]() -> Status {
        shell::startup_trace("setup");
        if (Status windows = setup_windows(*shell_ptr); !windows) return windows;
        gate->windows_ready();
        return {};
    };
    callbacks.ui_language = [&state] {
        auto guard = state.settings->lock();
        return guard.poisoned() ? std::string() : guard->ui_language;
    };
    // A microphone that appears is opened before the next take begins, off the main
    // thread: this only wakes "koru-audio".
    callbacks.sound_input_changed = [recorder] { sound_input_changed(*recorder); };
    callbacks.second_instance = [&shell_ptr] {
        log_info("startup", "既に起動しているため、既存のウィンドウを表示します");
        shell_ptr->show_main_window();
    };

    Result<std::unique_ptr<shell::DesktopShell>> created =
        shell::DesktopShell::create(std::move(**built), std::move(callbacks));
    if (!created) fatal("error while running application: " + created.error());
    std::unique_ptr<shell::DesktopShell> shell = std::move(*created);
    shell_ptr = shell.get();
    gate = std::make_unique<StartupGate>(*shell, state, *stored_key);

    Result<shell::InstanceRole> role = shell->register_instance();
    if (!role) fatal("error while running application: " + role.error());
    if (*role == shell::InstanceRole::handed_over) end_process(0);
    if (!hold_data_folder()) {
        log_info("startup", "既に起動しているため、このまま終了します");
        end_process(0);
    }
    if (*role == shell::InstanceRole::without_bus)
        log_info("startup", "D-Bus セッションバスがないため、もう一度起動しても既存のウィンドウは表示されません");
    shell::startup_trace("built");

    // The main thread learns through its loop that the settings are read (at once when
    // they are read already: the loop is not running yet, so the post waits for it).
    std::shared_ptr<AppHandle> app = shell->app_handle();
    StartupGate* gate_ptr = gate.get();
    loader->when_loaded([app, gate_ptr] {
        if (!app->post_to_main([gate_ptr] { gate_ptr->settings_loaded(); }))
            fatal("failed to hand the settings to the window event loop");
    });

    // 9. The main thread stays in the event loop for the life of the process.
    end_process(shell->run());
}

}  // namespace koru
