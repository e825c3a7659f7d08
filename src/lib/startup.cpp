/*
 * Brings the desktop program up and keeps it running. run loads the settings into shared, guarded
 * state and builds the application context on a thread with a deep stack. It then creates the
 * shell with its callbacks, hands over to an instance that is already running, and stays in the
 * event loop. The shell's setup callback runs setup_app: tray and HUD, login start, history
 * database, and the detached audio, level, engine-check and hotkey threads, which share the
 * recorder and settings handles. A fatal step writes to stderr and ends the process with code 101,
 * waiting for no thread.
 */
#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "config/data_dir.h"
#include "config/settings_file.h"
#include "engine/locate.h"
#include "history/history_db.h"
#include "hotkey/hotkey_keys.h"
#include "lib/app_config.h"
#include "lib/autostart.h"
#include "hotkey/key_listener.h"
#include "pipeline/worker_launcher.h"
#include "platform/audio_capture.h"
#include "platform/foreground_app.h"
#include "platform/key_hook.h"
#include "platform/key_simulator.h"
#include "platform/login_start.h"
#include "platform/thread_name.h"
#include "lib/commands.h"
#include "platform/startup_thread.h"
#include "shell/desktop_shell.h"
#include "util/log.h"
#include "util/os_error.h"

namespace koru {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// _Exit runs no atexit handlers and no static destructors, so buffered output would be lost;
// fflush(nullptr) writes out every open output stream first.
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
    // std::thread's constructor throws std::system_error when the system cannot start a thread;
    // the catch turns that into an error Status instead of an exception.
    try {
        std::thread t([name = std::move(name), body = std::move(body)] {
            platform::set_current_thread_name(name);
            body();
        });
        // Nothing ever joins these threads; each runs until the process ends through end_process.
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


// The copy is taken under the lock and returned, so the guard is released before the slower set-up
// steps run on the snapshot.
Settings copy_settings_or_die(const AppState& state) {
    auto guard = state.settings->lock();
    if (guard.poisoned()) fatal("settings lock poisoned");
    return *guard;
}

Status setup_app(shell::DesktopShell& shell, const AppState& state) {
    // Tray: "show" brings the main window back, "quit" ends the process at once.
    shell::DesktopShell* sh = &shell;
    Status tray = shell.create_tray("main-tray", "KORU — 右Alt長押しで音声入力",
                                    {{"show", "ウィンドウを表示"}, {"quit", "終了"}},
                                    [sh](const std::string& id) {
                                        // Any other id is ignored.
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

    // Autostart and the engine check use this snapshot; the hotkey settings below take the lock
    // again and work on the live settings.
    const Settings settings = copy_settings_or_die(state);

    remove_legacy_account_file();

    if (started_at_login(platform::process_arguments())) {
        shell.hide_window("main");
        log_info("startup", "自動起動のためウィンドウは非表示（トレイに常駐）");
    }

    apply_autostart(platform::system_login_start(), settings.launch_at_login);

    open_history_db();

    std::shared_ptr<AppHandle> app = shell.app_handle();
    SharedRecorder recorder = state.recorder;
    // Each lambda holds its own copy of the recorder and app handles, so the detached threads keep
    // them alive.
    spawn_or_die("koru-audio", [recorder] { audio_thread(recorder, platform::system_audio_capture()); },
                 "failed to spawn audio thread");
    spawn_or_die("koru-audio-emit", [app, recorder] { audio_level_loop(app, recorder); },
                 "failed to spawn audio-emit thread");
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
    deps.workers = make_worker_launcher();
    deps.foreground_app_name = [] { return platform::system_foreground_app().name(); };
    // The menu-key sender is set only when the platform supplies one; otherwise deps keeps its
    // default.
    if (const auto send = platform::menu_suppress_key_sender()) deps.send_menu_key = send;
    spawn_or_die("koru-hotkey", [deps] { hotkey_thread(deps, platform::make_system_key_hook()); },
                 "failed to spawn hotkey thread");
    return {};
}

}  // namespace

void remove_legacy_account_file() {
    const std::filesystem::path legacy = data_dir() / "account.json";
    std::error_code ec;
    // symlink_status looks at a link itself, not its target, so a symlink named account.json is
    // removed rather than followed. A missing file, or a status that cannot be read, leaves
    // nothing to do and logs nothing.
    const auto status = std::filesystem::symlink_status(legacy, ec);
    if (ec || !std::filesystem::exists(status)) return;
    // A file is removed; anything else in its place (a folder) is a failed deletion.
    if (std::filesystem::is_directory(status)) {
        // A folder gets an is_a_directory error so that it is logged like any failed removal.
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
    // Index 0 is skipped as the program's own path; the autostart argument at any later position
    // counts.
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
    // The label comes only from is_gpu_engine; the engine and model paths are logged as resolved.
    const std::string backend = is_gpu_engine(found->engine) ? "GPU (CUDA)" : "CPU";
    log_info("whisper", "準備OK  backend=" + backend + "  bin=" + found->engine.string() +
                            "  model=" + found->model.string());
}

int run() {
    // 1. The recorder first; AppState holds a second handle to it.
    auto recorder = std::make_shared<RecorderState>();

    // 2.-4. Settings (defaults when the file is missing or broken).
    Settings settings = load_settings();
    AppState state{std::make_shared<Guarded<Settings>>(std::move(settings)), recorder,
                   std::make_shared<Guarded<std::string>>()};

    // 5. The application context, built on a thread with a deep stack and joined.
    std::optional<Result<shell::AppContext>> built;
    // built stays empty when the body never ran; it holds an error when building failed.
    Status thread = platform::run_on_thread_with_stack(kContextStackBytes, [&built] { built = shell::build_context(); });
    if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error());
    // Either failure ends the process; a build error's own text is printed before the general
    // message.
    if (!built || !*built) {
        if (built) std::fprintf(stderr, "%s\n", built->error().c_str());
        fatal("failed to create the generated application context");
    }

    // 6.-8. The shell with its single-instance guard, command handler, set-up step.
    shell::DesktopShell* shell_ptr = nullptr;
    // The callbacks dereference shell_ptr, which stays null until the shell has been created and
    // assigned below, so none of them may run before that.
    shell::ShellCallbacks callbacks;
    callbacks.command = [&state, &shell_ptr](const std::string&, const std::string& name, const nlohmann::json& args,
                                             shell::BridgeReply reply) {
        // The app handle is fetched anew for each command rather than kept.
        std::shared_ptr<AppHandle> app = shell_ptr->app_handle();
        invoke_command(CommandContext{state, app.get()}, name, args,
                       [reply = std::move(reply)](Result<std::string> answer) { reply(std::move(answer)); });
    };
    callbacks.setup = [&state, &shell_ptr] { return setup_app(*shell_ptr, state); };
    callbacks.second_instance = [&shell_ptr] {
        log_info("startup", "既に起動しているため、既存のウィンドウを表示します");
        shell_ptr->show_main_window();
    };

    Result<std::unique_ptr<shell::DesktopShell>> created =
        shell::DesktopShell::create(std::move(**built), std::move(callbacks));
    if (!created) fatal("error while running application: " + created.error());
    std::unique_ptr<shell::DesktopShell> shell = std::move(*created);
    shell_ptr = shell.get();

    Result<bool> handed_over = shell->register_instance();
    if (!handed_over) fatal("error while running application: " + handed_over.error());
    // True means another instance is already running and has taken over, so this process leaves
    // with code 0 before entering the event loop.
    if (*handed_over) end_process(0);

    // 9. The main thread stays in the event loop for the life of the process.
    end_process(shell->run());
}

}  // namespace koru
