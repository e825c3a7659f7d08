// Whether an XEmbed system tray (the notification area of a bare panel) is there: a
// client owns the screen's "_NET_SYSTEM_TRAY_S<n>" selection. Follows the selection's
// owner through the X server's XFixes selection events, so a tray that starts, ends
// or crashes while the program runs is seen at once.
//
// Made by the desktop shell's tray (tray.cpp) on the main thread of the GDK display;
// `on_change` is called there with each change (not with the first answer, which
// `present()` gives at once).
#pragma once

#include <functional>

#include <gdk/gdk.h>

namespace koru::shell {

class XEmbedTrayWatch {
public:
    // `display` is an X11 GdkDisplay.
    XEmbedTrayWatch(GdkDisplay* display, std::function<void(bool)> on_change);
    ~XEmbedTrayWatch();
    XEmbedTrayWatch(const XEmbedTrayWatch&) = delete;
    XEmbedTrayWatch& operator=(const XEmbedTrayWatch&) = delete;

    bool present() const { return present_; }

private:
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    GdkDisplay* display_ = nullptr;
    unsigned long selection_ = 0;  // the selection's atom
    int xfixes_event_base_ = 0;
    bool filtering_ = false;
    bool present_ = false;
    std::function<void(bool)> on_change_;
};

}  // namespace koru::shell
