// The tray icon with its menu, and what the pages and the main window learn from
// whether a tray is there to show it.
//
// The icon is served in both of the ways an X11 desktop shows one: as a
// StatusNotifierItem with an exported menu on the session bus (panels with a
// StatusNotifier host), and, where no such host is there but an XEmbed system tray is,
// as an icon docked in that tray. Either way a left click shows the main window and a
// right click opens the menu. With neither there is no tray: closing the main window
// then ends the program, and the page says so.
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "shell/gtk_shell.h"
#include "shell/tray_icon_folder.h"
#include "util/log.h"

namespace koru::shell {

namespace {

constexpr const char* kMenuPath = "/MenuBar";
// The icon's name in the tray's own icon folder.
constexpr const char* kIconName = "koru-tray";

}  // namespace

Status GtkShell::create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                             std::function<void(const std::string&)> on_menu) {
    on_tray_menu_ = std::move(on_menu);
    tray_tooltip_ = tooltip;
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
    tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));

    GDBusConnection* bus = have_bus_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
    if (bus != nullptr) {
        std::vector<ExportedMenuItem> exported;
        for (const TrayItem& item : items) exported.push_back({item.id, item.text});
        exported_menu_ = std::make_unique<ExportedMenu>(bus, kMenuPath, std::move(exported),
                                                        [this](const std::string& chosen) {
                                                            if (on_tray_menu_) on_tray_menu_(chosen);
                                                        });
        // Hosts that prefer icon names find the icon in a folder of its own; the
        // others take its pixels. Without the folder there are only the pixels.
        const std::string icon_dir = write_tray_icon();
        StatusNotifierItemLook look;
        look.id = id;
        look.title = tooltip;
        look.tooltip = tooltip;
        if (!icon_dir.empty()) {
            look.icon_name = kIconName;
            look.icon_theme_path = icon_dir;
        }
        look.icon_width = kIconSize;
        look.icon_height = kIconSize;
        look.icon_argb = StatusNotifierItem::argb_from_rgba(context_.default_icon.data(),
                                                            static_cast<std::size_t>(kIconSize) * kIconSize);
        look.menu_path = kMenuPath;
        StatusNotifierItemHandlers handlers;
        handlers.activate = [this] { show_main_window(); };
        handlers.context_menu = [this](int x, int y) { popup_tray_menu(nullptr, x, y); };
        handlers.accepted = [this](std::optional<bool> accepted) {
            status_item_accepted_ = accepted;
            update_tray();
        };
        status_item_ = std::make_unique<StatusNotifierItem>(bus, std::move(look), std::move(handlers));
        if (!exported_menu_->ok() || !status_item_->ok()) return Err("tray icon could not be created");
    }

    xembed_tray_ = std::make_unique<XEmbedTrayWatch>(gdk_display_get_default(), [this](bool) { update_tray(); });
    // Without a bus the watch answers at once: no StatusNotifier host.
    tray_host_ = std::make_unique<TrayHostWatch>(bus, [this](bool present) {
        status_notifier_host_ = present;
        update_tray();
    });
    return {};
}

void GtkShell::update_tray() {
    // Until the StatusNotifier watcher has answered, nothing is decided: a panel with
    // both kinds of tray would otherwise show the icon twice for a moment. A host shows
    // the icon only once the watcher has taken the item; one that refused it leaves the
    // icon nowhere, as if there were no host.
    if (!status_notifier_host_) return;
    if (*status_notifier_host_ && !status_item_accepted_) return;
    const bool shown_by_host = *status_notifier_host_ && *status_item_accepted_;
    const bool xembed = xembed_tray_ != nullptr && xembed_tray_->present();
    const TrayKind kind = shown_by_host ? TrayKind::status_notifier
                          : xembed               ? TrayKind::xembed
                                                 : TrayKind::none;
    if (kind == TrayKind::xembed && xembed_icon_ == nullptr) {
        GdkPixbuf* pixbuf = icon_pixbuf();
        xembed_icon_ = std::make_unique<XEmbedTrayIcon>(
            pixbuf, tray_tooltip_, [this] { show_main_window(); },
            [this](const GdkEvent* release) { popup_tray_menu(release, 0, 0); });
        if (pixbuf != nullptr) g_object_unref(pixbuf);
    }
    if (xembed_icon_ != nullptr) xembed_icon_->set_shown(kind == TrayKind::xembed);
    if (tray_kind_ == kind) return;
    const bool first = !tray_kind_;
    const bool had_tray = tray_kind_ != TrayKind::none;
    tray_kind_ = kind;
    switch (kind) {
        case TrayKind::status_notifier:
            log_info("tray", "トレイアイコンを StatusNotifier のホストに表示します");
            break;
        case TrayKind::xembed:
            log_info("tray", "トレイアイコンを XEmbed のシステムトレイに表示します");
            break;
        case TrayKind::none:
            log_info("tray", "トレイが見つかりません。メインウィンドウを閉じると終了します");
            // A main window closed while the tray was undecided, or hidden for a start at
            // login, would leave koru running with nothing to click.
            show_main_window_without_tray();
            break;
    }
    const bool has_tray = kind != TrayKind::none;
    if (first || had_tray != has_tray) tell_pages_tray_host(has_tray);
}

void GtkShell::popup_tray_menu(const GdkEvent* trigger, int x, int y) {
    if (tray_menu_ == nullptr) return;
    GtkMenu* menu = GTK_MENU(tray_menu_);
    if (trigger != nullptr) {
        gtk_menu_popup_at_pointer(menu, trigger);
        return;
    }
    // A host's request: at the point it names (physical pixels), or under the pointer
    // when it names none.
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = gdk_window_get_scale_factor(root);
    GdkRectangle at{x / scale, y / scale, 1, 1};
    if (x == 0 && y == 0) {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
    }
    gtk_menu_popup_at_rect(menu, root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

void GtkShell::tell_pages_tray_host(bool present) {
    pages_tray_host_ = present;
    // A view whose page is not made yet gets the script when it is (add_web_view).
    for (auto& [label, view] : views_)
        if (view->content != nullptr) set_tray_host_script(*view);
    const std::string value = present ? "true" : "false";
    run_in_pages(tray_host_flag_script() + event_dispatch_script("tray-host", value));
}

std::string GtkShell::tray_host_flag_script() const {
    return std::string("window.__koru=window.__koru||{};window.__koru.trayHost=") +
           (pages_tray_host_.value_or(false) ? "true" : "false") + ";";
}

void GtkShell::set_tray_host_script(View& view) {
    if (!pages_tray_host_) return;
    webkit_user_content_manager_remove_all_scripts(view.content);
    WebKitUserScript* script = webkit_user_script_new(tray_host_flag_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view.content, script);
    webkit_user_script_unref(script);
}

bool GtkShell::closing_main_ends_program() const { return tray_kind_ == TrayKind::none; }

std::string GtkShell::write_tray_icon() {
    const std::filesystem::path runtime(g_get_user_runtime_dir());
    clear_stale_tray_icon_folders(runtime);
    const std::filesystem::path dir = runtime / tray_icon_folder_name(::getpid());
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
    tray_dir_ = dir;
    GdkPixbuf* pixbuf = icon_pixbuf();
    if (pixbuf == nullptr) return {};
    const std::string file = (dir / (std::string(kIconName) + ".png")).string();
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved ? dir.string() : std::string();
}

}  // namespace koru::shell
