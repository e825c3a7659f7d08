// The tray icon as a StatusNotifier host (the panel side) sees it: an object
// org.kde.StatusNotifierItem on the session bus, under a bus name of its own
// ("org.kde.StatusNotifierItem-<pid>-1"), registered with the session's
// org.kde.StatusNotifierWatcher whenever one is there (again after the watcher comes
// back). It is not a menu (ItemIsMenu false): the host calls Activate on a left click
// and shows the exported menu named by Menu on a right click (or calls ContextMenu,
// when it draws no menu itself).
//
// A watcher that refuses the item (answers its registration with an error) shows it
// nowhere: the item tells so, and the tray counts that as no host.
//
// Made by the desktop shell's tray (tray.cpp) on the main thread. Everything it asks
// of the bus is asynchronous; the host's calls and the handlers run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace koru::shell {

struct StatusNotifierItemLook {
    std::string id;
    std::string title;
    std::string tooltip;
    // The icon: by name from a folder of its own (empty: none), and as pixels.
    std::string icon_name;
    std::string icon_theme_path;
    int icon_width = 0, icon_height = 0;
    std::vector<std::uint8_t> icon_argb;  // ARGB32 in network byte order, rows from the top
    std::string menu_path;                // the exported dbusmenu object
};

struct StatusNotifierItemHandlers {
    std::function<void()> activate;                  // the host's primary action (left click)
    std::function<void(int x, int y)> context_menu;  // the host asks the item to show its menu at (x, y)
    // Whether the watcher has taken the item: true once it has, false once it has
    // refused it (an error, or no answer in time), nullopt while it is being asked and
    // while there is no watcher. Called with each change.
    std::function<void(std::optional<bool> accepted)> accepted;
};

class StatusNotifierItem {
public:
    StatusNotifierItem(GDBusConnection* bus, StatusNotifierItemLook look, StatusNotifierItemHandlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    bool ok() const { return registration_ != 0; }

    // RGBA bytes (rows from the top) as the ARGB32 network-order pixels of the protocol.
    static std::vector<std::uint8_t> argb_from_rgba(const std::uint8_t* rgba, std::size_t pixels);

private:
    static void on_method_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                               gpointer self);
    static GVariant* on_get_property(GDBusConnection* bus, const gchar* sender, const gchar* path,
                                     const gchar* interface, const gchar* property, GError** error, gpointer self);
    GVariant* icon_pixmaps() const;
    // Registers with the watcher once both the watcher and our own name are there.
    void register_with_watcher();
    void set_accepted(std::optional<bool> accepted);

    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    guint registration_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    std::string bus_name_;
    bool name_owned_ = false;
    bool watcher_present_ = false;
    // The registration whose answer counts: an answer to an earlier one is stale.
    unsigned registration_round_ = 0;
    std::optional<bool> accepted_;
    StatusNotifierItemLook look_;
    StatusNotifierItemHandlers handlers_;
};

}  // namespace koru::shell
