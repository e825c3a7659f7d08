// What a StatusNotifier host (a panel) does with the program's tray icon, for the
// tray's tests: over a connection of its own to the test's bus it reads the item's
// properties, calls its methods, reads the exported menu's layout and sends the menu
// its events. Every call waits for its answer (5 s at most unless told).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bus_connection.h"

namespace koru::testing {

// One item of a dbusmenu layout: its id and its properties (a{sv}).
struct TrayMenuEntry {
    gint32 id = 0;
    GVariant* properties = nullptr;  // owned

    std::optional<std::string> text(const char* name) const {
        const char* value = nullptr;
        if (!g_variant_lookup(properties, name, "&s", &value)) return std::nullopt;
        return std::string(value);
    }
    std::optional<bool> flag(const char* name) const {
        gboolean value = FALSE;
        if (!g_variant_lookup(properties, name, "b", &value)) return std::nullopt;
        return value != FALSE;
    }
    std::size_t property_count() const { return g_variant_n_children(properties); }
};

// The root of a layout and the entries below it, in their order.
struct TrayMenuLayout {
    guint32 revision = 0;
    TrayMenuEntry root;
    std::vector<TrayMenuEntry> children;

    TrayMenuLayout() = default;
    TrayMenuLayout(const TrayMenuLayout&) = delete;
    TrayMenuLayout& operator=(const TrayMenuLayout&) = delete;
    TrayMenuLayout(TrayMenuLayout&& other) noexcept
        : revision(other.revision), root(other.root), children(std::move(other.children)) {
        other.root.properties = nullptr;
        other.children.clear();
    }
    ~TrayMenuLayout() {
        if (root.properties != nullptr) g_variant_unref(root.properties);
        for (auto& child : children) g_variant_unref(child.properties);
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& child : children) out.push_back(child.text("label").value_or("(none)"));
        return out;
    }
    std::optional<gint32> id_of(const std::string& label) const {
        for (const auto& child : children)
            if (child.text("label") == label) return child.id;
        return std::nullopt;
    }
};

class TrayHostClient {
public:
    static constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
    static constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

    explicit TrayHostClient(const std::string& bus_address) : bus_(open_bus_connection(bus_address)) {}
    ~TrayHostClient() { close_bus_connection(bus_); }
    TrayHostClient(const TrayHostClient&) = delete;
    TrayHostClient& operator=(const TrayHostClient&) = delete;

    bool ok() const { return bus_ != nullptr; }

    // The reply of `method` (owned by the caller), or null with the error's text in `error`.
    GVariant* call(const std::string& destination, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, std::string* error = nullptr, int timeout_ms = 5000) {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, destination.c_str(), path.c_str(), interface, method,
                                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms,
                                                      nullptr, &failure);
        if (failure != nullptr && error != nullptr) *error = failure->message;
        g_clear_error(&failure);
        return reply;
    }

    // True when `method` was answered without an error.
    bool call_ok(const std::string& destination, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, std::string* error = nullptr) {
        GVariant* reply = call(destination, path, interface, method, parameters, error);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

    // The value of a property (owned by the caller), or null.
    GVariant* property(const std::string& destination, const std::string& path, const char* interface,
                       const char* name) {
        GVariant* reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, name));
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::optional<std::string> text_property(const std::string& destination, const std::string& path,
                                             const char* interface, const char* name) {
        GVariant* value = property(destination, path, interface, name);
        if (value == nullptr) return std::nullopt;
        std::optional<std::string> out;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
            out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return out;
    }

    // The connection that owns `name` now.
    std::optional<std::string> name_owner(const std::string& name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                               g_variant_new("(s)", name.c_str()));
        if (reply == nullptr) return std::nullopt;
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::string out = owner;
        g_variant_unref(reply);
        return out;
    }

    // The menu's layout below `parent`, `depth` levels deep (-1: all), with only the
    // properties named (none named: all).
    std::optional<TrayMenuLayout> layout(const std::string& destination, const std::string& menu_path,
                                         gint32 parent = 0, gint32 depth = -1,
                                         const std::vector<std::string>& names = {}) {
        GVariantBuilder wanted;
        g_variant_builder_init(&wanted, G_VARIANT_TYPE("as"));
        for (const auto& name : names) g_variant_builder_add(&wanted, "s", name.c_str());
        GVariant* reply = call(destination, menu_path, kMenuInterface, "GetLayout",
                               g_variant_new("(iias)", parent, depth, &wanted));
        if (reply == nullptr) return std::nullopt;
        TrayMenuLayout out;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &out.revision, &root);
        GVariant* children = nullptr;
        g_variant_get(root, "(i@a{sv}@av)", &out.root.id, &out.root.properties, &children);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* item = g_variant_get_variant(boxed);
            TrayMenuEntry entry;
            GVariant* grandchildren = nullptr;
            g_variant_get(item, "(i@a{sv}@av)", &entry.id, &entry.properties, &grandchildren);
            g_variant_unref(grandchildren);
            out.children.push_back(entry);
            g_variant_unref(item);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(reply);
        return out;
    }

    // Sends the menu item `id` the event `kind` ("clicked", "hovered", ...).
    bool menu_event(const std::string& destination, const std::string& menu_path, gint32 id, const char* kind,
                    std::string* error = nullptr) {
        return call_ok(destination, menu_path, kMenuInterface, "Event",
                       g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u), error);
    }

private:
    GDBusConnection* bus_ = nullptr;
};

}  // namespace koru::testing
