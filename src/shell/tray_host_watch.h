// Whether a StatusNotifier host is there to show the tray icon: a host registered with
// the session's org.kde.StatusNotifierWatcher (the panel side of the tray's
// StatusNotifierItem). Without one the shell looks for an XEmbed system tray instead,
// and with neither it lets closing the main window end the program and tells the
// page, whose tray note must not promise a tray.
//
// Asks asynchronously (never blocks) and follows the watcher: its name appearing and
// vanishing, hosts registering or leaving, and the bus itself going away (no host).
// Main thread only; `on_change` is called on the main thread with each new answer (the
// first one included).
#pragma once

#include <functional>
#include <optional>

#include <gio/gio.h>

namespace koru::shell {

class TrayHostWatch {
public:
    // `bus` may be null (no session bus): then no host is there, told at once.
    TrayHostWatch(GDBusConnection* bus, std::function<void(bool)> on_change);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Nullopt until the first answer.
    std::optional<bool> host_present() const { return present_; }

private:
    void ask();
    void set(bool present);

    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    guint name_watch_ = 0;
    guint signal_watch_ = 0;
    gulong closed_handler_ = 0;
    std::optional<bool> present_;
    std::function<void(bool)> on_change_;
};

}  // namespace koru::shell
