/*
 * Publishes the tray icon as a StatusNotifierItem object on the session bus and keeps it
 * registered with the session's watcher. The constructor exports the object, asks for a bus name
 * of its own and watches the watcher's name. Each of those callbacks records its half and calls
 * register_with_watcher, which asks the watcher only once both halves are there. The watcher's
 * answer reaches set_accepted, which reports each change to the accepted handler; a round counter
 * drops answers overtaken by a newer request or by the watcher vanishing. The host's property
 * reads and method calls are answered from the stored look and handlers.
 */
#include "shell/status_notifier_item.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "util/log.h"

namespace koru::shell {

namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";
constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A registration still unanswered after this long ends with an error, which counts as a refusal.
constexpr int kRegisterTimeoutMs = 5000;

constexpr const char* kIntrospection =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='IconThemePath' type='s' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='OverlayIconName' type='s' access='read'/>"
    "  <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionMovieName' type='s' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "  <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "  <signal name='NewTitle'/>"
    "  <signal name='NewIcon'/>"
    "  <signal name='NewAttentionIcon'/>"
    "  <signal name='NewOverlayIcon'/>"
    "  <signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg name='status' type='s'/></signal>"
    " </interface>"
    "</node>";

// Returns null if the XML fails to parse, and the constructor then exports nothing.
GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node != nullptr ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

// An empty pixmap list, for every pixmap property the item leaves without pixels.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The caller must pass at least pixels * 4 bytes. Each pixel's alpha byte moves to the front: RGBA
// (10, 20, 30, 255) becomes ARGB (255, 10, 20, 30).
std::vector<std::uint8_t> StatusNotifierItem::argb_from_rgba(const std::uint8_t* rgba, std::size_t pixels) {
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* from = rgba + i * 4;
        std::uint8_t* to = argb.data() + i * 4;
        to[0] = from[3];
        to[1] = from[0];
        to[2] = from[1];
        to[3] = from[2];
    }
    return argb;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, StatusNotifierItemLook look,
                                       StatusNotifierItemHandlers handlers)
    : look_(std::move(look)), handlers_(std::move(handlers)) {
    GDBusInterfaceInfo* info = interface_info();
    // Without a bus or interface info nothing is exported, registration_ stays 0 so ok() is false,
    // and no name, watch or cancellable exists for the destructor to release.
    if (bus == nullptr || info == nullptr) return;
    // Static, so the table outlives every registration that points at it. The set-property slot is
    // null because every property is read-only.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method_call,
                                                &StatusNotifierItem::on_get_property, nullptr, {}};
    // The item itself is the user data of every host call, so it must outlive the registration;
    // the destructor unregisters it.
    registration_ = g_dbus_connection_register_object(bus, kPath, info, &vtable, this, nullptr, nullptr);
    if (registration_ == 0) return;
    // The bus reference is taken only after a successful export, and the destructor drops it last.
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    cancellable_ = g_cancellable_new();
    // For example, pid 4242 gives "org.kde.StatusNotifierItem-4242-1".
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // With DO_NOT_QUEUE a name already owned elsewhere is not waited for, and the lost callback
    // runs instead. Either callback marks the name as settled.
    name_owner_ = g_bus_own_name_on_connection(
        bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* item = static_cast<StatusNotifierItem*>(self);
            item->name_owned_ = true;
            item->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            // Without the name of its own the item is registered by its path: the
            // watcher then takes the connection's unique name.
            auto* item = static_cast<StatusNotifierItem*>(self);
            // Later registrations pass the object path instead of a bus name.
            item->bus_name_ = kPath;
            item->name_owned_ = true;
            item->register_with_watcher();
        },
        this, nullptr);
    // The appeared callback also runs each time the watcher comes back, which registers the item
    // again.
    watcher_watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto* item = static_cast<StatusNotifierItem*>(self);
            item->watcher_present_ = true;
            item->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* item = static_cast<StatusNotifierItem*>(self);
            item->watcher_present_ = false;
            // What a watcher that is gone said no longer counts, nor will its answer.
            ++item->registration_round_;
            item->set_accepted(std::nullopt);
        },
        this, nullptr);
}

// Cancelling first makes every pending answer see cancellation before the item's memory is gone;
// the bus is unreferenced last because the calls before it still use it.
StatusNotifierItem::~StatusNotifierItem() {
    if (cancellable_ != nullptr) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_ != 0) g_bus_unown_name(name_owner_);
    if (registration_ != 0 && bus_ != nullptr) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_ != nullptr) g_object_unref(bus_);
}

// Called from both the name callbacks and the watcher callback, whichever finishes last actually
// asks. A repeat call starts a new round, and the earlier answer is then ignored.
void StatusNotifierItem::register_with_watcher() {
    // A closed connection (the bus is gone) has no watcher to ask.
    if (!name_owned_ || !watcher_present_ || g_dbus_connection_is_closed(bus_)) return;
    // The answer comes back with the round it answers and the item's cancellable: once
    // the item is gone its cancellable is cancelled, whatever error the watcher sent.
    struct Asked {
        StatusNotifierItem* item;
        unsigned round;
        GCancellable* cancellable;
    };
    // Asked keeps its own reference to the cancellable, so the callback can test it after the
    // destructor has released the item's reference. The object is freed by the callback.
    auto* asked = new Asked{this, ++registration_round_, G_CANCELLABLE(g_object_ref(cancellable_))};
    // While the request is out, acceptance is unknown. The handler hears this only if the state
    // was not already unknown.
    set_accepted(std::nullopt);
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs,
        cancellable_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply != nullptr) g_variant_unref(reply);
            // Checked before the item is touched: if the item is destroyed, the && below
            // short-circuits and never dereferences it.
            const bool gone = g_cancellable_is_cancelled(asked->cancellable);
            g_object_unref(asked->cancellable);
            // An answer whose round no longer matches belongs to a superseded request or a
            // vanished watcher, and is dropped.
            if (!gone && asked->round == asked->item->registration_round_) {
                if (error != nullptr)
                    log_error("tray", std::string("StatusNotifierWatcher への登録に失敗しました: ") + error->message);
                // Any error, a timeout included, counts as a refusal, and a reply counts as
                // acceptance.
                asked->item->set_accepted(error == nullptr);
            }
            g_clear_error(&error);
        },
        asked);
}

// Duplicate states are swallowed, so the handler is called only on a real change.
void StatusNotifierItem::set_accepted(std::optional<bool> accepted) {
    if (accepted_ == accepted) return;
    accepted_ = accepted;
    if (handlers_.accepted) handlers_.accepted(accepted);
}

// With pixels, the result is a list with one entry (width, height, bytes); the bytes are already
// ARGB from argb_from_rgba.
GVariant* StatusNotifierItem::icon_pixmaps() const {
    if (look_.icon_argb.empty()) return no_pixmaps();
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, look_.icon_argb.data(), look_.icon_argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", look_.icon_width, look_.icon_height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Registered as the vtable's method handler; self is the item passed at registration.
void StatusNotifierItem::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                        gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const std::string name = method;
    gint32 x = 0, y = 0;
    // Only these two calls' (ii) arguments are read. For the others x and y stay 0 and are unused.
    if (name == "Activate" || name == "ContextMenu") g_variant_get(parameters, "(ii)", &x, &y);
    // Answered before the handler runs, so the host never waits on the window work.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate" && self->handlers_.activate) {
        self->handlers_.activate();
    } else if (name == "ContextMenu" && self->handlers_.context_menu) {
        self->handlers_.context_menu(x, y);
    }
    // SecondaryActivate (a middle click) and Scroll do nothing.
}

// Serves each property from look_, or a fixed value where the item has no state for it (Category,
// Status, WindowId, ItemIsMenu).
GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar* property, GError** error, gpointer data) {
    const auto* self = static_cast<StatusNotifierItem*>(data);
    const StatusNotifierItemLook& look = self->look_;
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(look.id.c_str());
    if (name == "Title") return g_variant_new_string(look.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(look.icon_theme_path.c_str());
    if (name == "IconName") return g_variant_new_string(look.icon_name.c_str());
    if (name == "IconPixmap") return self->icon_pixmaps();
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), look.tooltip.c_str(), "");
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(look.menu_path.c_str());
    // A name outside the interface sets an UnknownProperty error, and null is returned with it.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace koru::shell
