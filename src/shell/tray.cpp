// The tray icon with its menu, and what the pages and the main window learn from
// whether a tray host is watching.
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "shell/gtk_shell.h"
#include "shell/tray_icon_folder.h"

namespace koru::shell {

Status GtkShell::create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                             std::function<void(const std::string&)> on_menu) {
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

void GtkShell::tell_pages_tray_host(bool present) {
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

bool GtkShell::closing_main_ends_program() const {
    return tray_host_ != nullptr && tray_host_->host_present() == std::optional<bool>(false);
}

std::string GtkShell::write_tray_icon() {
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

}  // namespace koru::shell
