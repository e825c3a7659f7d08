// The tray icon in an XEmbed system tray, for sessions with a bare panel and no
// StatusNotifier host: GTK's status icon, which docks into the tray that owns the
// screen's "_NET_SYSTEM_TRAY_S<n>" selection (again when a new tray takes it over).
// The clicks are taken on release: the left button calls `on_left_click`, the right
// button `on_right_click` with the release event (to open a menu from); presses and
// the other buttons do nothing.
//
// Made and used by the desktop shell's tray (tray.cpp) on the main thread; created
// hidden, and only when such a tray is to be used.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace koru::shell {

class XEmbedTrayIcon {
public:
    // `pixbuf` may be null (an icon without an image); it is not taken over.
    XEmbedTrayIcon(GdkPixbuf* pixbuf, const std::string& tooltip, std::function<void()> on_left_click,
                   std::function<void(const GdkEvent*)> on_right_click);
    ~XEmbedTrayIcon();
    XEmbedTrayIcon(const XEmbedTrayIcon&) = delete;
    XEmbedTrayIcon& operator=(const XEmbedTrayIcon&) = delete;

    // Shown: it docks into the tray (whenever there is one). Hidden: it leaves it.
    void set_shown(bool shown);

private:
    GObject* icon_ = nullptr;  // the GtkStatusIcon
    std::function<void()> on_left_click_;
    std::function<void(const GdkEvent*)> on_right_click_;
};

}  // namespace koru::shell
