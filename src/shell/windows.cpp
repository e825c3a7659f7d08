// The shell's windows: each a GTK window holding one web view of our scheme, and
// the requests on them by label. A window that another program destroys (xkill, a
// window manager that crashes) is forgotten and made again when it is next shown.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "shell/asset_scheme.h"
#include "shell/gtk_shell.h"
#include "shell/startup_trace.h"
#include "util/log.h"

namespace koru::shell {

namespace {

// The latest moment the main page counts as started when it sends no command.
constexpr guint kMainPageStartLatestMs = 1500;

constexpr const char* kClosedWithoutTray = "トレイが見つからないため、メインウィンドウを閉じたので終了します";

// Another client destroyed the window's X window (xkill, a window manager that
// crashes). GTK would take the window down once its GdkWindow is gone too, and a web
// view taken down so complains of its missing frame clock: koru takes the window down
// itself first, while GDK still has it. Its requests on the dead X window fail, unseen.
// The filter sees every event, not only the window's own: a window's own filters are
// freed with it while GDK still walks them, so one of them must never destroy it.
GdkFilterReturn take_down_when_destroyed(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    GtkWidget* window = GTK_WIDGET(data);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (event->type != DestroyNotify || gdk_window == nullptr ||
        event->xdestroywindow.window != GDK_WINDOW_XID(gdk_window))
        return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    gdk_x11_display_error_trap_push(display);
    gtk_widget_destroy(window);
    gdk_x11_display_error_trap_pop_ignored(display);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void GtkShell::main_page_started() {
    if (std::exchange(main_page_started_, true)) return;
    load_pending_hud();
}

bool GtkShell::set_ignore_mouse(const std::string& label) {
    View* view = find_view(label);
    if (view == nullptr) return false;
    view_ignores_mouse_[label] = true;
    if (gtk_widget_get_mapped(view->window)) apply_empty_input_shape(view->window);
    return true;
}

bool GtkShell::has_window(const std::string& label) const {
    return views_.count(label) != 0;
}

bool GtkShell::hide_window(const std::string& label) {
    View* view = find_view(label);
    if (view == nullptr) return false;
    // With no tray nothing could bring the main window back: it stays.
    if (label == "main" && closing_main_ends_program()) {
        show_main_window_without_tray();
        return false;
    }
    gtk_widget_hide(view->window);
    return true;
}

void GtkShell::show_main_window_without_tray() {
    const View* view = find_view("main");
    if (view != nullptr ? gtk_widget_get_visible(view->window) : window_configs_.count("main") == 0) return;
    log_info("tray", "トレイが見つからないため、メインウィンドウを表示します");
    show_main_window();
}

void GtkShell::show_main_window() {
    View* view = view_to_show("main");
    if (view == nullptr) return;
    GtkWindow* window = GTK_WINDOW(view->window);
    gtk_window_deiconify(window);
    gtk_widget_show(view->window);
    guint32 stamp = GDK_CURRENT_TIME;
    if (GdkWindow* gdk_window = gtk_widget_get_window(view->window); gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
        stamp = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(window, stamp);
}

View* GtkShell::find_view(const std::string& label) const {
    const auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
}

View* GtkShell::view_to_show(const std::string& label) {
    if (View* view = find_view(label)) return view;
    const auto made = window_configs_.find(label);
    if (made == window_configs_.end() || ending_) return nullptr;
    if (label == "hud") return make_hud_window();
    const WindowConfig config = made->second;
    View* view = create_view(config, /*hud=*/false);
    if (view != nullptr) gtk_widget_show(GTK_WIDGET(view->web));
    return view;
}

void GtkShell::on_window_destroyed(GtkWidget* window) {
    const auto it = std::find_if(views_.begin(), views_.end(),
                                 [window](const auto& entry) { return entry.second->window == window; });
    if (it == views_.end()) return;
    const std::unique_ptr<View> view = std::move(it->second);
    views_.erase(it);
    // Its web view goes with the window; a message still on its way from the page finds
    // no handler.
    if (view->content != nullptr) {
        g_signal_handlers_disconnect_by_data(view->content, view.get());
        g_object_unref(view->content);
    }
    if (ending_) return;
    log_error("shell", "ウィンドウ " + view->label + " が他のプログラムに破棄されました");
    // As a close would: without a tray the main window's end is the program's.
    if (view->label == "main" && closing_main_ends_program()) {
        log_info("tray", kClosedWithoutTray);
        quit(0);
    }
}

View* GtkShell::create_view(const WindowConfig& config, bool hud) {
    if (views_.count(config.label) != 0) return nullptr;
    window_configs_.insert_or_assign(config.label, config);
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
                             log_info("tray", kClosedWithoutTray);
                             shell->quit(0);
                             return TRUE;
                         }
                         gtk_widget_hide(w);
                         return TRUE;
                     }),
                     this);
    g_signal_connect_after(view->window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                               gdk_window_add_filter(nullptr, &take_down_when_destroyed, w);
                           }),
                           nullptr);
    g_signal_connect(view->window, "unrealize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         gdk_window_remove_filter(nullptr, &take_down_when_destroyed, w);
                     }),
                     nullptr);
    g_signal_connect(view->window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         static_cast<GtkShell*>(self)->on_window_destroyed(w);
                     }),
                     this);

    const std::string uri = std::string(kOrigin) + "/" + config.page;
    if (hud && !main_page_started_) {
        // The HUD's page draws nothing until a take starts. Its web view is made once
        // the main page has started: a second page in the one web process while the
        // main page starts holds that start back.
        pending_hud_uri_ = uri;
    } else {
        add_web_view(*view, hud);
        load_page(*view, uri, hud);
        if (!hud)
            g_timeout_add(kMainPageStartLatestMs, +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->main_page_started();
                return G_SOURCE_REMOVE;
            }, this);
    }

    View* raw = view.get();
    views_.emplace(config.label, std::move(view));
    return raw;
}

void GtkShell::add_web_view(View& view, bool hud) {
    view.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(view.content, "koru", nullptr);
    g_signal_connect(view.content, "script-message-with-reply-received", G_CALLBACK(&GtkShell::on_script_message),
                     &view);
    g_object_set_data(G_OBJECT(view.content), "koru-shell", this);
    set_tray_host_script(view);

    // The HUD shares the main window's web process: one process to start, not two.
    View* main_view = hud ? find_view("main") : nullptr;
    if (main_view != nullptr)
        view.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view->web,
                                                 "user-content-manager", view.content, nullptr));
    else
        view.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                 "user-content-manager", view.content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view.web);
    // The main window's page needs no GPU compositing, and without it the page
    // draws sooner. The HUD keeps it: its transparency over the desktop needs it.
    if (!hud) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view.web, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
    g_signal_connect(view.web, "script-dialog", G_CALLBACK(&GtkShell::on_script_dialog), this);
    g_signal_connect(view.web, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer self) {
                         static_cast<GtkShell*>(self)->on_web_process_terminated(web, reason);
                     }),
                     this);
    g_signal_connect(view.web, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // pages never open windows
                     }),
                     nullptr);

    if (hud) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view.web, &clear);
        gtk_widget_set_can_focus(GTK_WIDGET(view.web), FALSE);
    }
    gtk_container_add(GTK_CONTAINER(view.window), GTK_WIDGET(view.web));
}

void GtkShell::load_page(View& view, const std::string& uri, bool hud) {
    webkit_web_view_load_uri(view.web, uri.c_str());
    startup_trace(hud ? "hud-page-load" : "main-page-load");
}

void GtkShell::apply_empty_input_shape(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return;
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
    cairo_region_destroy(empty);
}

GdkPixbuf* GtkShell::icon_pixbuf() {
    GBytes* bytes = g_bytes_new(context_.default_icon.data(), context_.default_icon.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void GtkShell::set_window_icon(GtkWindow* window) {
    if (GdkPixbuf* pixbuf = icon_pixbuf()) {
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
}

}  // namespace koru::shell
