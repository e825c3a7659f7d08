/*
 * Tells whether a StatusNotifier host is registered with the session's watcher, reporting each
 * change through on_change. The constructor watches the watcher's name and subscribes to its host
 * signals. A name appearing and either host signal call ask, which reads the watcher's
 * IsStatusNotifierHostRegistered property asynchronously and passes the answer to set. The name
 * vanishing and the bus closing set false directly. set reports only real changes.
 */
#include "shell/tray_host_watch.h"

#include <memory>
#include <string>
#include <string_view>

namespace koru::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that does not answer in this time counts as no host.
constexpr int kAskTimeoutMs = 2000;

}  // namespace

TrayHostWatch::TrayHostWatch(GDBusConnection* bus, std::function<void(bool)> on_change)
    : on_change_(std::move(on_change)) {
    // Without a bus the answer false is reported before the constructor returns, and the
    // destructor has nothing to release.
    if (bus == nullptr) {
        set(false);
        return;
    }
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    cancellable_ = g_cancellable_new();
    name_watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<TrayHostWatch*>(self)->ask(); },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHostWatch*>(self)->set(false); }, this,
        nullptr);
    // A lost bus leaves no host to show the icon.
    closed_handler_ = g_signal_connect(bus_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                                           static_cast<TrayHostWatch*>(self)->set(false);
                                       }),
                                       this);
    // Only signals from the watcher's name, interface and path arrive. The callback filters them
    // to the two host signals.
    signal_watch_ = g_dbus_connection_signal_subscribe(
        bus_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*, gpointer self) {
            const std::string_view signal = member != nullptr ? member : "";
            if (signal == "StatusNotifierHostRegistered" || signal == "StatusNotifierHostUnregistered")
                static_cast<TrayHostWatch*>(self)->ask();
        },
        this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // Cancelled first so a pending answer sees cancellation. The signal handler is disconnected
    // before the bus reference is dropped.
    if (cancellable_ != nullptr) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
    if (signal_watch_ != 0 && bus_ != nullptr) g_dbus_connection_signal_unsubscribe(bus_, signal_watch_);
    if (closed_handler_ != 0) g_signal_handler_disconnect(bus_, closed_handler_);
    if (bus_ != nullptr) g_object_unref(bus_);
}

void TrayHostWatch::ask() {
    // A closed bus cannot be asked, so it counts as no host.
    if (g_dbus_connection_is_closed(bus_)) return set(false);
    // The answer comes back with the watch's cancellable: once the watch is gone that
    // is cancelled, whatever error the watcher sent. Any error counts as no host.
    struct Asked {
        TrayHostWatch* watch;
        GCancellable* cancellable;
    };
    // The expected reply type is "(v)", so a reply of any other shape arrives as an error and
    // reads as false.
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            // Errors, timeouts and cancellation all leave reply null and registered false.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            // Checked before the watch is touched; when the watch is gone the answer is dropped.
            const bool gone = g_cancellable_is_cancelled(asked->cancellable);
            g_object_unref(asked->cancellable);
            bool registered = false;
            if (reply != nullptr) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // Only a boolean true counts. A variant of any other type reads as no host.
                registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            if (!gone) asked->watch->set(registered);
        },
        new Asked{this, G_CANCELLABLE(g_object_ref(cancellable_))});
}

// Repeated answers are swallowed, so on_change sees each value once per change.
void TrayHostWatch::set(bool present) {
    if (present_ == present) return;
    present_ = present;
    if (on_change_) on_change_(present);
}

}  // namespace koru::shell
