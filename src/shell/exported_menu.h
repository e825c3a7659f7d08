// The tray menu as a StatusNotifier host reads it: an object on the session bus that
// speaks the dbusmenu interface (com.canonical.dbusmenu), holding one flat list of
// plain items under the root item 0. The host draws the menu itself from the layout
// and sends a "clicked" event back for the chosen item.
//
// Made by the desktop shell's tray (tray.cpp) on the main thread; the bus delivers the
// host's calls on the main thread too, and `on_item` is called there with the chosen
// item's id. Every answer is built from the fixed items: no call waits for anything,
// and none grows with what a caller names: each known id is answered once, repeats
// are passed over, and unknown ids are named back a few at most.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace koru::shell {

struct ExportedMenuItem {
    std::string id;    // handed to `on_item`
    std::string text;  // shown as is
};

class ExportedMenu {
public:
    // Exports the menu at `path` on `bus`; `ok()` tells whether that worked.
    ExportedMenu(GDBusConnection* bus, const std::string& path, std::vector<ExportedMenuItem> items,
                 std::function<void(const std::string&)> on_item);
    ~ExportedMenu();
    ExportedMenu(const ExportedMenu&) = delete;
    ExportedMenu& operator=(const ExportedMenu&) = delete;

    bool ok() const { return registration_ != 0; }

    // The dbusmenu label of `text`: an underscore marks an access key there, so a
    // literal one is doubled.
    static std::string label_of(const std::string& text);

private:
    static void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self);
    static GVariant* on_get_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                     const gchar* interface, const gchar* property, GError** error, gpointer self);

    bool known(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= items_.size(); }
    // Properties of item `id` (0: the root), those whose bits are set in `wanted`.
    GVariant* properties(gint32 id, unsigned wanted) const;
    GVariant* layout(gint32 id, gint32 depth, unsigned wanted) const;
    // Acts on one event for the known item `id`.
    void event(gint32 id, const char* kind);

    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    std::vector<ExportedMenuItem> items_;  // item i+1
    std::function<void(const std::string&)> on_item_;
};

}  // namespace koru::shell
