#include "shell/desktop_shell.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/linux/own_environment.h"
#include "shell/asset_scheme.h"
#include "shell/gtk_shell.h"
#include "shell/tray_icon_folder.h"
#include "util/log.h"

namespace koru::shell {

GtkShell::GtkShell(AppContext context, ShellCallbacks callbacks, bool have_bus)
    : context_(std::move(context)), callbacks_(std::move(callbacks)), have_bus_(have_bus) {
    handle_ = std::make_shared<ShellAppHandle>(this);
    const GApplicationFlags flags = have_bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    app_ = gtk_application_new(context_.identifier.c_str(), flags);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkShell*>(self)->on_activate();
                     }),
                     this);
    web_context_ = webkit_web_context_new();
    // Our pages come from the program itself and are never browsed back to: nothing
    // is worth keeping in the web process's memory caches.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme serves the context's assets. Its requests are answered on the main
    // loop, which runs only inside this shell's run(), so the shell is there for each.
    webkit_web_context_register_uri_scheme(web_context_, kScheme, &on_scheme_request,
                                           const_cast<EmbeddedAssets*>(&context_.assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

GtkShell::~GtkShell() {
    handle_->detach();
    for (auto& [label, view] : views_) {
        g_signal_handlers_disconnect_by_data(view->window, this);
        if (view->web != nullptr) g_signal_handlers_disconnect_by_data(view->web, this);
    }
    // A page's answer that comes later finds no shell to tell.
    stop_watching_pages();
    sound_output_.reset();
    tray_host_.reset();
    xembed_icon_.reset();
    xembed_tray_.reset();
    status_item_.reset();
    exported_menu_.reset();
    if (tray_menu_ != nullptr) g_object_unref(tray_menu_);
    g_object_unref(app_);
}

namespace {

// By default GLib ends the process when the session bus goes away or drops the
// connection (it drops a peer whose message is too large): koru goes on without it
// instead, as in a session with no StatusNotifier host, and says so.
void keep_running_after_close(GDBusConnection* bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                         log_error("shell", "D-Bus セッションバスとの接続が切れました");
                     }),
                     nullptr);
}

// The process's connection to the session bus, or nullptr when none answers; made once
// and never let go of. GLib shares one connection per bus in a process (GApplication,
// the tray and libsecret all take it), made by whichever caller comes first, and
// delivers its "closed" (and GLib's exit on close) only to the main context that
// caller's thread had then. Made by the keyring's thread, inside the context of its
// own that it runs only while it waits for an answer, the closing never reached the
// event loop: no line, and the tray never heard that its host had gone. Made here first,
// on the main thread, it is the one every later caller gets.
GDBusConnection* process_session_bus() {
    static GDBusConnection* const bus = [] {
        GError* error = nullptr;
        GDBusConnection* made = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (made != nullptr) keep_running_after_close(made);
        return made;
    }();
    return bus;
}

}  // namespace

Result<InstanceRole> GtkShell::register_instance() {
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "registration failed";
        g_clear_error(&error);
        return Err(text);
    }
    if (!have_bus_) return InstanceRole::without_bus;
    if (!g_application_get_is_remote(G_APPLICATION(app_))) return InstanceRole::first_on_bus;
    // Another instance owns the name: ask it to come forward, make sure the call
    // has left, and end.
    g_application_activate(G_APPLICATION(app_));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return InstanceRole::handed_over;
}

int GtkShell::run() {
    g_application_hold(G_APPLICATION(app_));
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    return exit_code_;
}

void GtkShell::quit(int code) {
    exit_code_ = code;
    ending_ = true;
    // The process ends without unwinding: the tray's folder goes now.
    if (!tray_dir_.empty()) remove_tray_icon_folder(tray_dir_);
    g_application_quit(G_APPLICATION(app_));
}

void GtkShell::on_activate() {
    if (activated_) {
        // A later launch handed over to us.
        if (callbacks_.second_instance) callbacks_.second_instance();
        return;
    }
    activated_ = true;
    for (const WindowConfig& config : context_.windows) {
        View* view = create_view(config, /*hud=*/false);
        if (view == nullptr) {
            std::fprintf(stderr, "error while running application: window %s could not be created\n",
                         config.label.c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
        gtk_widget_show_all(view->window);
    }
    if (callbacks_.setup) {
        Status status = callbacks_.setup();
        if (!status) {
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
        }
    }
}

Status ShellAppHandle::emit(std::string_view event, std::string payload_json) {
    std::string name(event);
    const bool posted = post_to_main([self = shared_from_this(), name = std::move(name), payload = std::move(payload_json)] {
        if (self->shell_ != nullptr) self->shell_->deliver_event(name, payload);
    });
    if (!posted) return Err("the window event loop has ended");
    return {};
}

bool ShellAppHandle::post_to_main(std::function<void()> task) {
    if (!attached_.load()) return false;
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

void ShellAppHandle::show_hud() {
    post_to_main([self = shared_from_this()] {
        if (self->shell_ != nullptr) self->shell_->place_hud();
    });
}

void DesktopShell::prepare_process_environment() {
    // Pages are drawn by the processor, not the graphics card: the main page already
    // draws without GPU compositing, and what the HUD draws on the card, a 120 x 30
    // pill with a spinner, costs more there than it saves. Without a graphics card
    // (software GL) the card's path ran the spinner's frames on every core while the
    // speech engine worked. A value the user set is kept; the programs koru opens
    // (a browser for a link) get the user's environment, not this.
    platform::set_own_environment_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

void DesktopShell::connect_session_bus() { (void)process_session_bus(); }

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(AppContext context, ShellCallbacks callbacks) {
    gdk_set_allowed_backends("x11");
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr))
        return Err(std::string("X11 ディスプレイに接続できません（DISPLAY=") + (display != nullptr ? display : "") +
                   "）。KORU は X11（または XWayland）で動作します。Wayland のみの環境には対応していません");
    // Whether a session bus answers: GApplication would otherwise drop uniqueness
    // without a word.
    const bool bus = process_session_bus() != nullptr;
    return std::unique_ptr<DesktopShell>(std::make_unique<GtkShell>(std::move(context), std::move(callbacks), bus));
}

}  // namespace koru::shell
