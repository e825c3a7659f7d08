#include "shell/xembed_tray_icon.h"

#include <utility>

// GTK 3 marks its status icon as deprecated (GTK 4 has none); it is still GTK 3's one
// implementation of the XEmbed system-tray protocol on X11, which is what this file is for.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace koru::shell {

XEmbedTrayIcon::XEmbedTrayIcon(GdkPixbuf* pixbuf, const std::string& tooltip, std::function<void()> on_left_click,
                               std::function<void(const GdkEvent*)> on_right_click)
    : on_left_click_(std::move(on_left_click)), on_right_click_(std::move(on_right_click)) {
    // Hidden from the start: a visible status icon docks as soon as it exists.
    GtkStatusIcon* icon = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "visible", FALSE, nullptr));
    icon_ = G_OBJECT(icon);
    if (pixbuf != nullptr) gtk_status_icon_set_from_pixbuf(icon, pixbuf);
    gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
    gtk_status_icon_set_title(icon, tooltip.c_str());
    // The status icon's own handling acts on the press (activate, or its popup-menu
    // signal); the press is taken here so that only the release acts.
    g_signal_connect(icon, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(icon, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                         auto* self = static_cast<XEmbedTrayIcon*>(data);
                         if (event->button == GDK_BUTTON_PRIMARY && self->on_left_click_) {
                             self->on_left_click_();
                         } else if (event->button == GDK_BUTTON_SECONDARY && self->on_right_click_) {
                             self->on_right_click_(reinterpret_cast<const GdkEvent*>(event));
                         }
                         return TRUE;
                     }),
                     this);
}

XEmbedTrayIcon::~XEmbedTrayIcon() {
    if (icon_ != nullptr) {
        gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), FALSE);
        g_object_unref(icon_);
    }
}

void XEmbedTrayIcon::set_shown(bool shown) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), shown ? TRUE : FALSE);
}

}  // namespace koru::shell

G_GNUC_END_IGNORE_DEPRECATIONS
