#include "shell/desktop_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib names a macro "Status"; this file means koru::Status.
#undef Status

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "shell/hud_placement.h"
#include "shell/access_policy.h"
#include "shell/embedded_assets.h"
#include "shell/shell_services.h"
#include "shell/hud_activity.h"
#include "shell/startup_trace.h"
#include "shell/tray_host_watch.h"
#include "shell/tray_icon_folder.h"
#include "util/log.h"

namespace koru::shell {

namespace {

constexpr const char* kScheme = "koru";
constexpr const char* kOrigin = "koru://localhost";
// The latest moment the HUD's page starts loading when the main page sends no command.
constexpr guint kHudLoadLatestMs = 1500;

// The JSON text of a string, invalid UTF-8 replaced rather than thrown on.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool on_our_scheme(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, "koru://localhost/");
}

class GtkShell;

// The AppHandle the core uses. Everything it does is posted to the main loop; once
// the shell is gone the posts are refused.
class ShellAppHandle final : public AppHandle, public std::enable_shared_from_this<ShellAppHandle> {
public:
    explicit ShellAppHandle(GtkShell* shell) : shell_(shell) {}

    Status emit(std::string_view event, std::string payload_json) override;
    bool post_to_main(std::function<void()> task) override;
    void show_hud() override;

    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        shell_ = nullptr;
    }

private:
    friend class GtkShell;
    std::mutex mutex_;
    GtkShell* shell_;
};

struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;
};

struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    bool answered = false;

    ~PendingReply() {
        // A body that never answers must still settle the page's promise.
        if (!answered && reply != nullptr) webkit_script_message_reply_return_error_message(reply, "no answer");
        if (reply != nullptr) webkit_script_message_reply_unref(reply);
        if (context != nullptr) g_object_unref(context);
    }
};

class GtkShell final : public DesktopShell {
public:
    GtkShell(AppContext context, ShellCallbacks callbacks, bool have_bus)
        : context_(std::move(context)), callbacks_(std::move(callbacks)), have_bus_(have_bus) {
        handle_ = std::make_shared<ShellAppHandle>(this);
        const GApplicationFlags flags = have_bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
        app_ = gtk_application_new(context_.identifier.c_str(), flags);
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkShell*>(self)->on_activate();
                         }),
                         this);
        web_context_ = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    }

    ~GtkShell() override {
        handle_->detach();
        if (indicator_ != nullptr) g_object_unref(indicator_);
        g_object_unref(app_);
    }

    Result<bool> register_instance() override {
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            std::string text = error != nullptr ? error->message : "registration failed";
            g_clear_error(&error);
            return Err(text);
        }
        if (!have_bus_) {
            log_info("startup", "D-Bus セッションバスがないため、多重起動の防止なしで起動します");
            return false;
        }
        if (!g_application_get_is_remote(G_APPLICATION(app_))) return false;
        // Another instance owns the name: ask it to come forward, make sure the call
        // has left, and end.
        g_application_activate(G_APPLICATION(app_));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return true;
    }

    int run() override {
        g_application_hold(G_APPLICATION(app_));
        g_application_run(G_APPLICATION(app_), 0, nullptr);
        return exit_code_;
    }

    void quit(int code) override {
        exit_code_ = code;
        // The process ends without unwinding: the tray's folder goes now.
        if (!tray_dir_.empty()) remove_tray_icon_folder(tray_dir_);
        g_application_quit(G_APPLICATION(app_));
    }

    std::shared_ptr<AppHandle> app_handle() override { return handle_; }

    Status create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                       std::function<void(const std::string&)> on_menu) override {
        on_tray_menu_ = std::move(on_menu);
        GtkWidget* menu = gtk_menu_new();
        for (const TrayItem& item : items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            if (entry == nullptr) return Err("tray menu item could not be created");
            g_object_set_data_full(G_OBJECT(entry), "koru-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                                 const char* chosen = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "koru-id"));
                                 auto* shell = static_cast<GtkShell*>(self);
                                 if (shell->on_tray_menu_ && chosen != nullptr) shell->on_tray_menu_(chosen);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);

        // AppIndicator takes icons by name from a folder: the default icon is written
        // to a private folder of this process first. Without it the tray has no image.
        const std::string icon_dir = write_tray_icon();
        indicator_ = app_indicator_new(id.c_str(), "koru-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (indicator_ == nullptr) return Err("tray icon could not be created");
        if (!icon_dir.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
        app_indicator_set_icon_full(indicator_, "koru-tray", context_.product_name.c_str());
        app_indicator_set_title(indicator_, tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        tray_host_ = std::make_unique<TrayHostWatch>(
            have_bus_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr,
            [this](bool present) { tell_pages_tray_host(present); });
        return {};
    }

    Status create_hud() override {
        View* view = create_view(hud_window_config(), /*hud=*/true);
        if (view == nullptr) return Err("HUD window could not be created");
        // Ready to be shown; place_hud shows it where it belongs, so it never flashes
        // up in a corner first.
        gtk_widget_show(GTK_WIDGET(view->web));
        gtk_widget_realize(view->window);
        // Without a compositing manager the transparent HUD would be a black box, so
        // there it is shown only while a take is recorded or processed.
        GdkScreen* screen = gtk_widget_get_screen(view->window);
        composited_ = gdk_screen_is_composited(screen);
        g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* sc, gpointer self) {
                             static_cast<GtkShell*>(self)->on_composited_changed(gdk_screen_is_composited(sc));
                         }),
                         this);
        return {};
    }

    bool set_ignore_mouse(const std::string& label) override {
        View* view = find_view(label);
        if (view == nullptr) return false;
        view_ignores_mouse_[label] = true;
        if (gtk_widget_get_mapped(view->window)) apply_empty_input_shape(view->window);
        return true;
    }

    void place_hud() override {
        View* view = find_view("hud");
        if (view == nullptr) return;
        GdkDisplay* display = gdk_display_get_default();
        std::vector<MonitorGeometry> monitors;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            monitors.push_back(describe(gdk_display_get_monitor(display, i)));
        std::optional<CursorPosition> cursor;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
            int px = 0, py = 0;
            gdk_device_get_position(pointer, nullptr, &px, &py);
            // GDK reports the pointer in its scaled coordinates; the placement works in
            // physical pixels, like the monitor rectangles below.
            const int scale = std::max(1, gtk_widget_get_scale_factor(view->window));
            cursor = CursorPosition{static_cast<double>(px) * scale, static_cast<double>(py) * scale};
        }
        std::optional<MonitorGeometry> current;
        if (GdkWindow* gdk_window = gtk_widget_get_window(view->window))
            if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk_window)) current = describe(m);
        const std::optional<PhysicalPosition> at = place_hud_position(cursor, monitors, current);
        if (!at) return;
        // GTK positions windows in its own (scaled) coordinates.
        const int scale = std::max(1, gtk_widget_get_scale_factor(view->window));
        gtk_window_move(GTK_WINDOW(view->window), at->x / scale, at->y / scale);
        if (!composited_ && !hud_activity_.active()) return;
        gtk_widget_show(view->window);
        gtk_window_set_keep_above(GTK_WINDOW(view->window), TRUE);
    }

    bool has_window(const std::string& label) const override {
        return views_.count(label) != 0;
    }

    bool hide_window(const std::string& label) override {
        View* view = find_view(label);
        if (view == nullptr) return false;
        gtk_widget_hide(view->window);
        return true;
    }

    void show_main_window() override {
        View* view = find_view("main");
        if (view == nullptr) return;
        GtkWindow* window = GTK_WINDOW(view->window);
        gtk_window_deiconify(window);
        gtk_widget_show(view->window);
        guint32 stamp = GDK_CURRENT_TIME;
        if (GdkWindow* gdk_window = gtk_widget_get_window(view->window); gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
            stamp = gdk_x11_get_server_time(gdk_window);
        gtk_window_present_with_time(window, stamp);
    }

    void evaluate_script(const std::string& label, const std::string& script,
                         std::function<void(Result<std::string>)> done) override {
        View* view = find_view(label);
        if (view == nullptr) {
            done(Err("no window " + label));
            return;
        }
        auto* holder = new std::function<void(Result<std::string>)>(std::move(done));
        // Run as the body of an async function, so a returned promise is awaited.
        webkit_web_view_call_async_javascript_function(
            view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    std::string text = error != nullptr ? error->message : "script failed";
                    g_clear_error(&error);
                    (*cb)(Err(text));
                    return;
                }
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                std::string text = json != nullptr ? json : "null";
                g_free(json);
                g_object_unref(value);
                (*cb)(text);
            },
            holder);
    }

    // ---- used by the AppHandle, on the main thread ----

    void deliver_event(const std::string& event, const std::string& payload_json) {
        run_in_pages(event_dispatch_script(event, payload_json));
        if (event == "recording-changed" || event == "status") apply_hud_activity(hud_activity_.on_event(event, payload_json));
    }

private:
    // ---- application start ----

    void on_activate() {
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

    // ---- windows and views ----

    View* find_view(const std::string& label) const {
        const auto it = views_.find(label);
        return it == views_.end() ? nullptr : it->second.get();
    }

    View* create_view(const WindowConfig& config, bool hud) {
        if (views_.count(config.label) != 0) return nullptr;
        auto view = std::make_unique<View>();
        view->label = config.label;
        view->window = gtk_application_window_new(app_);
        GtkWindow* window = GTK_WINDOW(view->window);
        gtk_window_set_title(window, config.title.c_str());
        gtk_window_set_default_size(window, config.width, config.height);
        if (config.min_width > 0 || config.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = config.min_width;
            hints.min_height = config.min_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        set_window_icon(window);

        view->content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(view->content, "koru", nullptr);
        g_signal_connect(view->content, "script-message-with-reply-received", G_CALLBACK(&GtkShell::on_script_message),
                         view.get());
        g_object_set_data(G_OBJECT(view->content), "koru-shell", this);

        // The HUD shares the main window's web process: one process to start, not two.
        View* main_view = hud ? find_view("main") : nullptr;
        if (main_view != nullptr)
            view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view->web,
                                                     "user-content-manager", view->content, nullptr));
        else
            view->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                     "user-content-manager", view->content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view->web);
        // The main window's page needs no GPU compositing, and without it the page
        // draws sooner. The HUD keeps it: its transparency over the desktop needs it.
        if (!hud) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view->web, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
        g_signal_connect(view->web, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                             return nullptr;  // pages never open windows
                         }),
                         nullptr);

        if (hud) {
            gtk_window_set_decorated(window, FALSE);
            gtk_window_set_resizable(window, FALSE);
            gtk_widget_set_size_request(view->window, config.width, config.height);
            gtk_window_set_keep_above(window, TRUE);
            gtk_window_set_accept_focus(window, FALSE);
            gtk_window_set_focus_on_map(window, FALSE);
            gtk_window_set_skip_taskbar_hint(window, TRUE);
            gtk_window_set_skip_pager_hint(window, TRUE);
            gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
            gtk_widget_set_app_paintable(view->window, TRUE);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(view->window)))
                gtk_widget_set_visual(view->window, rgba);
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view->web, &clear);
            gtk_widget_set_can_focus(GTK_WIDGET(view->web), FALSE);
        }
        // The click-through shape only holds on a mapped window, so it is set on every map.
        g_signal_connect(view->window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                             auto* shell = static_cast<GtkShell*>(self);
                             for (auto& [label, v] : shell->views_)
                                 if (v->window == w && shell->view_ignores_mouse_[label]) apply_empty_input_shape(w);
                             return FALSE;
                         }),
                         this);
        // Closing a window only hides it; but with no tray host there would be no way
        // back and no way to quit, so closing the main window then ends the program.
        g_signal_connect(view->window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                             auto* shell = static_cast<GtkShell*>(self);
                             View* main_view = shell->find_view("main");
                             if (main_view != nullptr && main_view->window == w && shell->closing_main_ends_program()) {
                                 log_info("tray", "トレイが見つからないため、メインウィンドウを閉じたので終了します");
                                 shell->quit(0);
                                 return TRUE;
                             }
                             gtk_widget_hide(w);
                             return TRUE;
                         }),
                         this);

        gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->web));
        const std::string uri = std::string(kOrigin) + "/" + config.page;
        if (main_view != nullptr && !first_answered_) {
            // The HUD's page draws nothing until a take starts; it loads once the main
            // page has sent its first command (or after a short while), so the two pages
            // do not start at once in their one web process.
            pending_hud_uri_ = uri;
            g_timeout_add(kHudLoadLatestMs, +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->load_pending_hud();
                return G_SOURCE_REMOVE;
            }, this);
        } else {
            webkit_web_view_load_uri(view->web, uri.c_str());
            startup_trace(hud ? "hud-page-load" : "main-page-load");
        }

        View* raw = view.get();
        views_.emplace(config.label, std::move(view));
        return raw;
    }

    void run_in_pages(const std::string& script) {
        for (auto& [label, view] : views_) {
            if (!on_our_scheme(webkit_web_view_get_uri(view->web))) continue;
            webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

    // ---- the HUD without a compositing manager ----

    void apply_hud_activity(const HudActivity::Change& change) {
        if (change.timer_ms) {
            struct Expiry {
                GtkShell* shell;
                std::uint64_t id;
            };
            g_timeout_add_full(G_PRIORITY_DEFAULT, *change.timer_ms,
                               +[](gpointer data) -> gboolean {
                                   auto* expiry = static_cast<Expiry*>(data);
                                   expiry->shell->apply_hud_activity(expiry->shell->hud_activity_.timer_expired(expiry->id));
                                   return G_SOURCE_REMOVE;
                               },
                               new Expiry{this, change.timer_id}, +[](gpointer data) { delete static_cast<Expiry*>(data); });
        }
        if (composited_) return;
        View* hud = find_view("hud");
        if (hud == nullptr) return;
        if (change.active && !gtk_widget_get_visible(hud->window)) {
            gtk_widget_show(hud->window);
            gtk_window_set_keep_above(GTK_WINDOW(hud->window), TRUE);
        } else if (!change.active && gtk_widget_get_visible(hud->window)) {
            gtk_widget_hide(hud->window);
        }
    }

    void on_composited_changed(bool composited) {
        if (composited == composited_) return;
        composited_ = composited;
        View* hud = find_view("hud");
        if (hud == nullptr) return;
        if (composited) {
            place_hud();
        } else if (!hud_activity_.active()) {
            gtk_widget_hide(hud->window);
        }
    }

    // ---- the tray host ----

    // The page reads window.__koru.trayHost (set before its own script runs, and again
    // with each change) and follows the event "tray-host".
    void tell_pages_tray_host(bool present) {
        const std::string value = present ? "true" : "false";
        const std::string flag = "window.__koru=window.__koru||{};window.__koru.trayHost=" + value + ";";
        for (auto& [label, view] : views_) {
            webkit_user_content_manager_remove_all_scripts(view->content);
            WebKitUserScript* script =
                webkit_user_script_new(flag.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(view->content, script);
            webkit_user_script_unref(script);
        }
        run_in_pages(flag + event_dispatch_script("tray-host", value));
    }

    bool closing_main_ends_program() const {
        return tray_host_ != nullptr && tray_host_->host_present() == std::optional<bool>(false);
    }

    void load_pending_hud() {
        if (pending_hud_uri_.empty()) return;
        const std::string uri = std::move(pending_hud_uri_);
        pending_hud_uri_.clear();
        if (View* view = find_view("hud")) {
            webkit_web_view_load_uri(view->web, uri.c_str());
            startup_trace("hud-page-load");
        }
    }

    static void apply_empty_input_shape(GtkWidget* window) {
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        if (gdk_window == nullptr) return;
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
        cairo_region_destroy(empty);
    }

    GdkPixbuf* icon_pixbuf() {
        GBytes* bytes = g_bytes_new(context_.default_icon.data(), context_.default_icon.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
        g_bytes_unref(bytes);
        return pixbuf;
    }

    void set_window_icon(GtkWindow* window) {
        if (GdkPixbuf* pixbuf = icon_pixbuf()) {
            gtk_window_set_icon(window, pixbuf);
            g_object_unref(pixbuf);
        }
    }

    // A folder only this process uses, under the user's runtime folder.
    std::string write_tray_icon() {
        const std::filesystem::path runtime(g_get_user_runtime_dir());
        clear_stale_tray_icon_folders(runtime);
        const std::filesystem::path dir = runtime / tray_icon_folder_name(::getpid());
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
        tray_dir_ = dir;
        GdkPixbuf* pixbuf = icon_pixbuf();
        if (pixbuf == nullptr) return {};
        const std::string file = (dir / "koru-tray.png").string();
        const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        return saved ? dir.string() : std::string();
    }

    // The whole monitor rectangle (not its work area) in physical pixels.
    static MonitorGeometry describe(GdkMonitor* monitor) {
        GdkRectangle r;
        gdk_monitor_get_geometry(monitor, &r);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        MonitorGeometry m;
        m.x = r.x * scale;
        m.y = r.y * scale;
        m.width = static_cast<std::uint32_t>(std::max(0, r.width * scale));
        m.height = static_cast<std::uint32_t>(std::max(0, r.height * scale));
        m.scale = scale;
        return m;
    }

    // ---- the koru: scheme ----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const std::optional<AssetContent> asset = find_asset(path != nullptr ? path : "");
        if (!asset) {
            static const char kNotFound[] = "not found";
            GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            return;
        }
        const gsize size = asset->body.size();
        GBytes* bytes = g_bytes_new(asset->body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        // Without explicit headers the page would see no Content-Type on its requests.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Pages stay on our scheme: every other navigation (a link, a dropped file, a
    // script changing the location) and every new window is refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            if (!on_our_scheme(webkit_uri_request_get_uri(request))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    // ---- the page bridge ----

    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* view = static_cast<View*>(data);
        auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(manager), "koru-shell"));
        auto pending = std::make_shared<PendingReply>();
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
        BridgeReply answer = [pending, shell](Result<std::string> result) {
            if (pending->answered) return;
            pending->answered = true;
            if (shell != nullptr && !shell->first_answered_) {
                shell->first_answered_ = true;
                startup_trace("first-command");
                shell->load_pending_hud();
            }
            const std::string envelope = reply_envelope(result);
            JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        };

        // Only our own views, showing a page of our own scheme, may call.
        if (shell == nullptr || !on_our_scheme(webkit_web_view_get_uri(view->web))) {
            answer(Err("この呼び出しは許可されていません"));
            return TRUE;
        }
        char* json_text = jsc_value_to_json(message, 0);
        nlohmann::json call = nlohmann::json::parse(json_text != nullptr ? json_text : "", nullptr, false);
        g_free(json_text);
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
            answer(Err("コマンド名がありません"));
            return TRUE;
        }
        const std::string name = call["cmd"].get<std::string>();
        nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();

        // Answers are delivered on the main thread, whoever produced them.
        std::weak_ptr<ShellAppHandle> weak = shell->handle_;
        BridgeReply on_main = [answer, weak](Result<std::string> result) mutable {
            if (g_main_context_is_owner(g_main_context_default())) {
                answer(std::move(result));
                return;
            }
            if (auto handle = weak.lock())
                handle->post_to_main([answer, result = std::move(result)]() mutable { answer(std::move(result)); });
        };

        if (is_shell_service(name)) {
            shell->call_shell_service(view->label, name, args, on_main);
        } else if (shell->callbacks_.command) {
            shell->callbacks_.command(view->label, name, args, on_main);
        } else {
            on_main(Err("unknown command: " + name));
        }
        return TRUE;
    }

    void call_shell_service(const std::string& label, const std::string& name, const nlohmann::json& args,
                            const BridgeReply& reply) {
        if (!shell_service_allowed(label, name)) {
            reply(Err(acl_refusal(name)));
            return;
        }
        if (!services_) services_ = std::make_unique<ShellServices>(context_);
        services_->call(name, args, reply);
    }

    friend class ShellAppHandle;

    AppContext context_;
    ShellCallbacks callbacks_;
    bool have_bus_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    std::map<std::string, std::unique_ptr<View>> views_;
    std::map<std::string, bool> view_ignores_mouse_;
    std::function<void(const std::string&)> on_tray_menu_;
    std::shared_ptr<ShellAppHandle> handle_;
    std::unique_ptr<ShellServices> services_;
    bool activated_ = false;
    bool first_answered_ = false;
    std::filesystem::path tray_dir_;
    std::unique_ptr<TrayHostWatch> tray_host_;
    HudActivity hud_activity_;
    bool composited_ = true;
    std::string pending_hud_uri_;
    int exit_code_ = 0;
};

Status ShellAppHandle::emit(std::string_view event, std::string payload_json) {
    std::string name(event);
    const bool posted = post_to_main([self = shared_from_this(), name = std::move(name), payload = std::move(payload_json)] {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->shell_ != nullptr) self->shell_->deliver_event(name, payload);
    });
    if (!posted) return Err("the window event loop has ended");
    return {};
}

bool ShellAppHandle::post_to_main(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shell_ == nullptr) return false;
    }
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
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->shell_ != nullptr) self->shell_->place_hud();
    });
}

// True when a session bus answers; GApplication would otherwise drop uniqueness
// without a word.
bool session_bus_available() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (bus == nullptr) return false;
    g_object_unref(bus);
    return true;
}

}  // namespace

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
    return "window.__koru&&window.__koru.dispatch&&window.__koru.dispatch(" + json_string(event) + "," +
           json_string(payload_json) + ");";
}

std::string reply_envelope(const Result<std::string>& answer) {
    if (answer) return "{\"ok\":" + (answer->empty() ? std::string("null") : *answer) + "}";
    return "{\"err\":" + json_string(answer.error()) + "}";
}

Result<std::unique_ptr<DesktopShell>> DesktopShell::create(AppContext context, ShellCallbacks callbacks) {
    gdk_set_allowed_backends("x11");
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr))
        return Err(std::string("X11 ディスプレイに接続できません（DISPLAY=") + (display != nullptr ? display : "") +
                   "）。KORU は X11（または XWayland）で動作します。Wayland のみの環境には対応していません");
    const bool bus = session_bus_available();
    return std::unique_ptr<DesktopShell>(std::make_unique<GtkShell>(std::move(context), std::move(callbacks), bus));
}

}  // namespace koru::shell
