// The desktop shell on GTK 3 + WebKitGTK (X11 only): one GtkApplication that is the
// single-instance guard on the D-Bus session bus, the web-view windows "main" and
// "hud" showing the embedded web UI from the "koru:" URI scheme, the page bridge
// (commands in through a script message handler with reply, events out to every
// view), the tray icon and its menu, and the AppHandle that the core talks to.
//
// Created, run and driven from the main thread by the start-up routine
// (src/app/startup.cpp). Only the AppHandle it hands out may be used from other threads.
// This header holds no GTK type, so the composition root stays free of GUI headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "shell/app_context.h"
#include "util/json_document.h"
#include "util/result.h"

namespace koru::shell {

// Answer of a command: its JSON value as text, or the error text for the page.
using BridgeReply = std::function<void(Result<std::string>)>;

struct ShellCallbacks {
    // One of the application's own commands from a page of window `label`, with its
    // arguments as the page's JSON text gave them; must call `reply` exactly once, on
    // the main thread.
    std::function<void(const std::string& label, const std::string& name, const JsonDocument& args,
                       BridgeReply reply)>
        command;
    // The set-up step: once, on the main thread, when the loop runs and the windows of
    // the context exist. An error ends the process ("Failed to setup app: ...", 101).
    std::function<Status()> setup;
    // A later launch handed over to this process (main thread).
    std::function<void()> second_instance;
    // The interface language of the settings ("ja", "en" or "zh"), for the shell's own
    // dialogs: a copy read on the main thread. Unset: Japanese.
    std::function<std::string()> ui_language;
    // The sound server has a new input: a source appeared, the default source changed,
    // or a server came back with one (main thread; must not block).
    std::function<void()> sound_input_changed;
};

// What the single-instance guard on the session bus made of this launch.
enum class InstanceRole {
    // Another instance runs on this bus: it has been asked to bring its window forward,
    // and this process ends with exit code 0.
    handed_over,
    // This process holds the program's name on the bus: later launches hand over to it.
    first_on_bus,
    // There is no session bus: nothing to hand over to, and nothing can hand over here.
    without_bus,
};

struct TrayItem {
    std::string id;
    std::string text;
};

class DesktopShell {
public:
    virtual ~DesktopShell() = default;

    // Opens the X display and makes the application. Fails with a clear text when there
    // is no X11 display (Wayland-only sessions are not supported).
    static Result<std::unique_ptr<DesktopShell>> create(AppContext context, ShellCallbacks callbacks);

    // The web views' settings that only the process environment can give, which the
    // web processes inherit. Call first thing in the process, before any other thread
    // starts (the environment is not safe to change beside readers on other threads).
    static void prepare_process_environment();

    // Connects the process to the session bus, when there is one, and keeps that
    // connection for the life of the process: the single-instance guard, the tray and
    // the keyring all use it, and losing it ends nothing (one log line says so). Call on
    // the main thread before any other thread starts; create() makes it otherwise.
    static void connect_session_bus();

    // Registers the single-instance guard on the session bus.
    virtual Result<InstanceRole> register_instance() = 0;

    // Runs the event loop until quit(); creates the configured windows, then the set-up
    // step. Returns the exit code.
    virtual int run() = 0;

    // Ends the event loop with `code` (run returns it).
    virtual void quit(int code) = 0;

    // The handle for the core: any thread, never blocks.
    virtual std::shared_ptr<AppHandle> app_handle() = 0;

    // ---- requests of the set-up step and the handlers (main thread) ----

    // The tray icon `id` with the context's default icon, `tooltip` and a menu of
    // `items`; `on_menu` receives the chosen item's id.
    virtual Status create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                               std::function<void(const std::string&)> on_menu) = 0;
    // The HUD window (transparent, undecorated, on top, never focused, not in the taskbar).
    virtual Status create_hud() = 0;
    // Lets every mouse event pass through the window to what lies beneath.
    virtual bool set_ignore_mouse(const std::string& label) = 0;
    // Moves the HUD to the bottom centre of the monitor under the cursor and shows it.
    virtual void place_hud() = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual bool hide_window(const std::string& label) = 0;
    // Unminimises, shows and focuses the main window.
    virtual void show_main_window() = 0;

    // Runs `script` as the body of an async function in the page of window `label` and
    // answers its (awaited) return value as JSON text.
    // For tests and diagnostics of the shell itself; the pages never reach it.
    virtual void evaluate_script(const std::string& label, const std::string& script,
                                 std::function<void(Result<std::string>)> done) = 0;
};

// The script that delivers one event to a page: the name and the payload text go in
// as JSON string literals, which the page parses; nothing of either becomes code.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

// The envelope a page's command call settles with: {"ok":value} or {"err":"text"}.
std::string reply_envelope(const Result<std::string>& answer);

}  // namespace koru::shell
