#include "shell/exported_menu.h"

#include <algorithm>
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

std::vector<std::string> strings_of(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    const gchar* s = nullptr;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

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

GVariant* ExportedMenu::properties(gint32 id, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    if (id == 0) {
        if (wanted(names, "children-display"))
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        const ExportedMenuItem& item = items_[static_cast<std::size_t>(id) - 1];
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
        if (wanted(names, "label"))
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label_of(item.text).c_str()));
        if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

GVariant* ExportedMenu::layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children; a depth of 0 asks for none, -1 for all levels.
    if (id == 0 && depth != 0) {
        for (std::size_t i = 1; i <= items_.size(); ++i)
            g_variant_builder_add(&children, "v",
                                  layout(static_cast<gint32>(i), depth < 0 ? depth : depth - 1, names));
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

bool ExportedMenu::event(gint32 id, const std::string& kind) {
    if (!known(id)) return false;
    // Hovering, opening and closing change nothing here.
    if (kind == "clicked" && id > 0 && on_item_) on_item_(items_[static_cast<std::size_t>(id) - 1].id);
    return true;
}

void ExportedMenu::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ExportedMenu*>(data);
    const std::string name = method;
    if (name == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* wanted_names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &wanted_names);
        const std::vector<std::string> names = strings_of(wanted_names);
        g_variant_unref(wanted_names);
        if (!self->known(parent)) return unknown_item(invocation, parent);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", kRevision, self->layout(parent, depth, names)));
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* wanted_names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &wanted_names);
        const std::vector<std::string> names = strings_of(wanted_names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        const gsize count = g_variant_n_children(ids);
        // No ids: every item.
        if (count == 0) {
            for (std::size_t i = 0; i <= self->items_.size(); ++i) {
                const auto id = static_cast<gint32>(i);
                g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, names));
            }
        }
        for (gsize i = 0; i < count; ++i) {
            gint32 id = 0;
            g_variant_get_child(ids, i, "i", &id);
            if (self->known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, names));
        }
        g_variant_unref(ids);
        g_variant_unref(wanted_names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        if (!self->known(id)) return unknown_item(invocation, id);
        GVariant* props = g_variant_ref_sink(self->properties(id, {property}));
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
        self->event(id, event_kind);
    } else if (name == "EventGroup") {
        GVariant* events = nullptr;
        g_variant_get(parameters, "(@a(isvu))", &events);
        std::vector<std::pair<gint32, std::string>> chosen;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        g_variant_iter_init(&iter, events);
        gint32 id = 0;
        const gchar* kind = nullptr;
        while (g_variant_iter_next(&iter, "(i&svu)", &id, &kind, nullptr, nullptr)) {
            if (self->known(id))
                chosen.emplace_back(id, kind);
            else
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const auto& [item, event_kind] : chosen) self->event(item, event_kind);
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!self->known(id)) return unknown_item(invocation, id);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
            gint32 id = 0;
            g_variant_get_child(ids, i, "i", &id);
            if (!self->known(id)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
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
