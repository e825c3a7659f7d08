/*
 * Tracks whether a client owns the screen's XEmbed tray selection. The constructor reads the owner
 * once and, when the server has XFixes, first asks for that selection's owner events and adds a
 * GDK filter over every event. `on_event` then keeps `present_` current and calls `on_change` only
 * when the answer flips. The filter holds `this`, so the destructor must remove it before the
 * object goes. Without XFixes, `present_` keeps its first reading.
 */
#include "shell/xembed_tray_watch.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>

#include <string>
#include <utility>

namespace koru::shell {

XEmbedTrayWatch::XEmbedTrayWatch(GdkDisplay* display, std::function<void(bool)> on_change)
    : display_(display), on_change_(std::move(on_change)) {
    // Not an X11 display: nothing is watched and `present()` stays false.
    if (display_ == nullptr || !GDK_IS_X11_DISPLAY(display_)) return;
    Display* xdisplay = gdk_x11_display_get_xdisplay(display_);
    GdkScreen* screen = gdk_display_get_default_screen(display_);
    const int number = gdk_x11_screen_get_screen_number(screen);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(number);
    selection_ = XInternAtom(xdisplay, name.c_str(), False);
    const Window root = RootWindow(xdisplay, number);
    int error_base = 0;
    if (XFixesQueryExtension(xdisplay, &xfixes_event_base_, &error_base)) {
        // Selected before the owner is read, so no change falls between the two.
        XFixesSelectSelectionInput(xdisplay, root, selection_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        gdk_window_add_filter(nullptr, &XEmbedTrayWatch::on_event, this);
        filtering_ = true;
    }
    present_ = XGetSelectionOwner(xdisplay, selection_) != 0;
}

XEmbedTrayWatch::~XEmbedTrayWatch() {
    if (filtering_) gdk_window_remove_filter(nullptr, &XEmbedTrayWatch::on_event, this);
}

GdkFilterReturn XEmbedTrayWatch::on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<XEmbedTrayWatch*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    // XFixes event types are offsets from the event base the server gave the extension.
    if (event->type != self->xfixes_event_base_ + XFixesSelectionNotify) return GDK_FILTER_CONTINUE;
    const auto* notify = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
    if (notify->selection != self->selection_) return GDK_FILTER_CONTINUE;
    // A new owner comes with the first kind; the other two mean the owner is gone.
    const bool present = notify->subtype == XFixesSetSelectionOwnerNotify && notify->owner != 0;
    // A new owner that replaces a live one leaves `present_` true, so it calls nothing.
    if (present != self->present_) {
        self->present_ = present;
        if (self->on_change_) self->on_change_(present);
    }
    // Always passes the event on, so GDK and the other filters still see it.
    return GDK_FILTER_CONTINUE;
}

}  // namespace koru::shell
