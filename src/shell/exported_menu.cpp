#include "shell/exported_menu.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace koru::shell {

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
// The layout never changes, so its revision never does either.
constexpr guint32 kRevision = 1;

constexpr const char* kIntrospection =
    "<node>"
    " <interface name='com.canonical.dbusmenu'>"
    "  <property name='Version' type='u' access='read'/>"
    "  <property name='TextDirection' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='IconThemePath' type='as' access='read'/>"
    "  <method name='GetLayout'>"
    "   <arg type='i' name='parentId' direction='in'/>"
    "   <arg type='i' name='recursionDepth' direction='in'/>"
    "   <arg type='as' name='propertyNames' direction='in'/>"
    "   <arg type='u' name='revision' direction='out'/>"
    "   <arg type='(ia{sv}av)' name='layout' direction='out'/>"
    "  </method>"
    "  <method name='GetGroupProperties'>"
    "   <arg type='ai' name='ids' direction='in'/>"
    "   <arg type='as' name='propertyNames' direction='in'/>"
    "   <arg type='a(ia{sv})' name='properties' direction='out'/>"
    "  </method>"
    "  <method name='GetProperty'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='s' name='name' direction='in'/>"
    "   <arg type='v' name='value' direction='out'/>"
    "  </method>"
    "  <method name='Event'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='s' name='eventId' direction='in'/>"
    "   <arg type='v' name='data' direction='in'/>"
    "   <arg type='u' name='timestamp' direction='in'/>"
    "  </method>"
    "  <method name='EventGroup'>"
    "   <arg type='a(isvu)' name='events' direction='in'/>"
    "   <arg type='ai' name='idErrors' direction='out'/>"
    "  </method>"
    "  <method name='AboutToShow'>"
    "   <arg type='i' name='id' direction='in'/>"
    "   <arg type='b' name='needUpdate' direction='out'/>"
    "  </method>"
    "  <method name='AboutToShowGroup'>"
    "   <arg type='ai' name='ids' direction='in'/>"
    "   <arg type='ai' name='updatesNeeded' direction='out'/>"
    "   <arg type='ai' name='idErrors' direction='out'/>"
    "  </method>"
    "  <signal name='ItemsPropertiesUpdated'>"
    "   <arg type='a(ia{sv})' name='updatedProps'/>"
    "   <arg type='a(ias)' name='removedProps'/>"
    "  </signal>"
    "  <signal name='LayoutUpdated'>"
    "   <arg type='u' name='revision'/>"
    "   <arg type='i' name='parent'/>"
    "  </signal>"
    "  <signal name='ItemActivationRequested'>"
    "   <arg type='i' name='id'/>"
    "   <arg type='u' name='timestamp'/>"
    "  </signal>"
    " </interface>"
    "</node>";

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node != nullptr ? g_dbus_node_info_lookup_interface(node, kInterface) : nullptr;
}

// The properties an item can have, as bits of what a caller asks for.
enum : unsigned {
    kChildrenDisplay = 1u << 0,
    kType = 1u << 1,
    kLabel = 1u << 2,
    kEnabled = 1u << 3,
    kVisible = 1u << 4,
    kAllProperties = (1u << 5) - 1,
};

unsigned property_bit(const char* name) {
    static constexpr std::pair<const char*, unsigned> kNames[] = {
        {"children-display", kChildrenDisplay}, {"type", kType}, {"label", kLabel},
        {"enabled", kEnabled},                  {"visible", kVisible},
    };
    for (const auto& [known, bit] : kNames)
        if (std::strcmp(name, known) == 0) return bit;
    return 0;
}

// A host names a handful of properties or events in a call, but any caller can name
// millions. Of such a list only the first few thousand are read, and the rest is
// passed over: each value read costs the thread that serves the menu a little. (Lists
// of ids are read whole: they are read in place, for next to nothing.)
constexpr gsize kMostRead = 4096;

// The properties named in `names` (none named: all of them). A name no item has is
// passed over; once all are named the rest of the list is not read.
unsigned wanted_properties(GVariant* names) {
    const gsize count = g_variant_n_children(names);
    if (count == 0) return kAllProperties;
    unsigned wanted = 0;
    for (gsize i = 0; i < std::min(count, kMostRead) && wanted != kAllProperties; ++i) {
        GVariant* name = g_variant_get_child_value(names, i);
        wanted |= property_bit(g_variant_get_string(name, nullptr));
        g_variant_unref(name);
    }
    return wanted;
}

// The ids of an `ai` argument, read in place.
const gint32* ids_in(GVariant* array, gsize* count) {
    return static_cast<const gint32*>(g_variant_get_fixed_array(array, count, sizeof(gint32)));
}

// Whether `value` holds more than `budget` values, counted only until that is known.
// GLib frees each value of a call on its own, on the thread that lets go of the call
// last: a million values take most of a second.
bool holds_more_than(GVariant* value, gsize& budget) {
    if (!g_variant_is_container(value)) return false;
    const gsize count = g_variant_n_children(value);
    if (count > budget) return true;
    budget -= count;
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        const bool more = holds_more_than(child, budget);
        g_variant_unref(child);
        if (more) return true;
    }
    return false;
}

// Keeps a large call's arguments past its handling and lets them go on a thread of
// GLib's pool, so that freeing them does not hold the thread that serves the menu.
// From an idle of low priority: the bus has let go of the call by then, after its
// handler returned, so this reference is the last one (were it not, the values would
// just be freed where the bus lets go of them).
void let_go_elsewhere(GVariant* parameters) {
    static GThreadPool* pool = g_thread_pool_new(
        +[](gpointer values, gpointer) { g_variant_unref(static_cast<GVariant*>(values)); }, nullptr, 1, FALSE,
        nullptr);
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_LOW);
    g_source_set_callback(
        idle,
        +[](gpointer values) -> gboolean {
            g_thread_pool_push(pool, values, nullptr);
            return G_SOURCE_REMOVE;
        },
        g_variant_ref(parameters), nullptr);
    g_source_attach(idle, g_main_context_get_thread_default());
    g_source_unref(idle);
}

// The unknown ids that a group call names, for its answer: each once, and no more than
// a few. A host names only ids from the layout, so a longer list would tell it nothing,
// and it would let any caller on the bus make the answer as large as its call.
class UnknownIds {
public:
    static constexpr std::size_t kMost = 16;

    void add(gint32 id) {
        if (!full() && std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
    }
    bool full() const { return ids_.size() == kMost; }
    GVariant* value() const {
        return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids_.data(), ids_.size(), sizeof(gint32));
    }

private:
    std::vector<gint32> ids_;
};

void unknown_item(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item with id %d", id);
}

}  // namespace

ExportedMenu::ExportedMenu(GDBusConnection* bus, const std::string& path, std::vector<ExportedMenuItem> items,
                           std::function<void(const std::string&)> on_item)
    : items_(std::move(items)), on_item_(std::move(on_item)) {
    GDBusInterfaceInfo* info = interface_info();
    if (bus == nullptr || info == nullptr) return;
    static const GDBusInterfaceVTable vtable = {&ExportedMenu::on_method_call, &ExportedMenu::on_get_property, nullptr,
                                                {}};
    registration_ = g_dbus_connection_register_object(bus, path.c_str(), info, &vtable, this, nullptr, nullptr);
    if (registration_ != 0) bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
}

ExportedMenu::~ExportedMenu() {
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_ != nullptr) g_object_unref(bus_);
}

std::string ExportedMenu::label_of(const std::string& text) {
    std::string label;
    label.reserve(text.size());
    for (const char c : text) {
        label += c;
        if (c == '_') label += '_';
    }
    return label;
}

GVariant* ExportedMenu::properties(gint32 id, unsigned wanted) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    if (id == 0) {
        if ((wanted & kChildrenDisplay) != 0)
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        const ExportedMenuItem& item = items_[static_cast<std::size_t>(id) - 1];
        if ((wanted & kType) != 0) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
        if ((wanted & kLabel) != 0)
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label_of(item.text).c_str()));
        if ((wanted & kEnabled) != 0) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if ((wanted & kVisible) != 0) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

GVariant* ExportedMenu::layout(gint32 id, gint32 depth, unsigned wanted) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children; a depth of 0 asks for none, -1 for all levels.
    if (id == 0 && depth != 0) {
        for (std::size_t i = 1; i <= items_.size(); ++i)
            g_variant_builder_add(&children, "v",
                                  layout(static_cast<gint32>(i), depth < 0 ? depth : depth - 1, wanted));
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, wanted), &children);
}

void ExportedMenu::event(gint32 id, const char* kind) {
    // Hovering, opening and closing change nothing here.
    if (id > 0 && std::strcmp(kind, "clicked") == 0 && on_item_) on_item_(items_[static_cast<std::size_t>(id) - 1].id);
}

// Any peer on the bus can call these, not only the host: every answer is bounded by
// the menu's few items whatever the call names, a call that names each id many times
// or a great many unknown ids costs one look at each, and of a list of names or
// events only the first kMostRead are looked at.
void ExportedMenu::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ExportedMenu*>(data);
    gsize budget = kMostRead;
    if (holds_more_than(parameters, budget)) let_go_elsewhere(parameters);
    const std::string name = method;
    const std::size_t id_count = self->items_.size() + 1;  // the root and the items
    if (name == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const unsigned wanted = wanted_properties(names);
        g_variant_unref(names);
        if (!self->known(parent)) return unknown_item(invocation, parent);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", kRevision, self->layout(parent, depth, wanted)));
    } else if (name == "GetGroupProperties") {
        GVariant* asked = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &asked, &names);
        const unsigned wanted = wanted_properties(names);
        g_variant_unref(names);
        gsize count = 0;
        const gint32* asked_ids = ids_in(asked, &count);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        // Each known id once, in the order first named; no ids: every item. Once all
        // are answered the rest can only be repeats or unknown.
        std::vector<bool> answered(id_count, false);
        std::size_t left = id_count;
        for (gsize i = 0; i < (count == 0 ? id_count : count) && left > 0; ++i) {
            const gint32 id = count == 0 ? static_cast<gint32>(i) : asked_ids[i];
            if (!self->known(id) || answered[static_cast<std::size_t>(id)]) continue;
            answered[static_cast<std::size_t>(id)] = true;
            --left;
            g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, wanted));
        }
        g_variant_unref(asked);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        if (!self->known(id)) return unknown_item(invocation, id);
        GVariant* props = g_variant_ref_sink(self->properties(id, property_bit(property)));
        GVariant* value = g_variant_lookup_value(props, property, nullptr);
        g_variant_unref(props);
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "menu item %d has no property %s", id, property);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        const gchar* kind = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
        const std::string event_kind = kind;
        if (!self->known(id)) return unknown_item(invocation, id);
        // Answered first: the chosen item may end the program.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        self->event(id, event_kind.c_str());
    } else if (name == "EventGroup") {
        GVariant* events = g_variant_get_child_value(parameters, 0);
        // Each item is acted on once at most, for its first click among the events read,
        // and the items in the order of those clicks; other events change nothing. Once
        // every item is clicked and the unknown ids are all noted, the rest changes nothing.
        std::vector<gint32> chosen;
        std::vector<bool> clicked(id_count, false);
        UnknownIds unknown;
        const gsize count = std::min(g_variant_n_children(events), kMostRead);
        for (gsize i = 0; i < count && !(chosen.size() == id_count - 1 && unknown.full()); ++i) {
            // Read field by field: a format string would be parsed again for each event.
            GVariant* one = g_variant_get_child_value(events, i);
            GVariant* field = g_variant_get_child_value(one, 0);
            const gint32 id = g_variant_get_int32(field);
            g_variant_unref(field);
            if (!self->known(id)) {
                unknown.add(id);
            } else if (id > 0 && !clicked[static_cast<std::size_t>(id)]) {
                field = g_variant_get_child_value(one, 1);
                if (std::strcmp(g_variant_get_string(field, nullptr), "clicked") == 0) {
                    clicked[static_cast<std::size_t>(id)] = true;
                    chosen.push_back(id);
                }
                g_variant_unref(field);
            }
            g_variant_unref(one);
        }
        g_variant_unref(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", unknown.value()));
        for (const gint32 id : chosen) self->event(id, "clicked");
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!self->known(id)) return unknown_item(invocation, id);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        GVariant* asked = g_variant_get_child_value(parameters, 0);
        gsize count = 0;
        const gint32* asked_ids = ids_in(asked, &count);
        // No item ever needs an update; only the unknown ids are answered.
        UnknownIds unknown;
        for (gsize i = 0; i < count && !unknown.full(); ++i)
            if (!self->known(asked_ids[i])) unknown.add(asked_ids[i]);
        g_variant_unref(asked);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), unknown.value()));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }
}

GVariant* ExportedMenu::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* property, GError** error, gpointer) {
    const std::string name = property;
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}  // namespace koru::shell
