// A connection of a test's own to a message bus (the test's private session bus), for
// the tests' stand-ins that serve on it or call over it: the fake bus services, the tray
// host client, the keyring test's own calls. Opened and closed on the test thread.
#pragma once

#include <gio/gio.h>

#include <string>

namespace koru::testing {

// A new connection to the bus at `address`, registered with it as a client; null when
// none could be made, with the reason in `error` when one is asked for.
inline GDBusConnection* open_bus_connection(const std::string& address, std::string* error = nullptr) {
    GError* failure = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (failure != nullptr && error != nullptr) *error = failure->message;
    g_clear_error(&failure);
    return bus;
}

// Closes and releases what open_bus_connection gave; null is let be.
inline void close_bus_connection(GDBusConnection* bus) {
    if (bus == nullptr) return;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace koru::testing
