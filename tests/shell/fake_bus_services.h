// Stand-ins for session-bus services that the program talks to, for the shell's tests:
// a StatusNotifier watcher (the panel side of the tray) that says whether a tray host
// is registered and keeps the items that register with it, and a service that takes a
// name and never answers (a keyring that hangs). Both answer from GDBus's own worker
// thread through a message filter, so they need no main loop of the test's.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_connection.h"

namespace koru::testing {

class FakeBusService {
public:
    explicit FakeBusService(const std::string& bus_address) : bus_(open_bus_connection(bus_address)) {}

    virtual ~FakeBusService() {
        stop_serving();
        if (bus_ != nullptr && filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
        close_bus_connection(bus_);
    }

    bool ok() const { return owned_; }
    // Method calls that reached the service.
    int calls() const { return calls_.load(); }

protected:
    // Answers one incoming call; a null reply leaves the caller waiting.
    virtual GDBusMessage* answer(GDBusMessage* call) = 0;

    // Starts answering and takes `name`. Called by the derived service at the end of
    // its constructor: a call may come in as soon as the name is taken, and it must
    // find the service whole.
    void serve(const std::string& name) {
        if (bus_ == nullptr) return;
        filter_ = g_dbus_connection_add_filter(bus_, &FakeBusService::on_message, this, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      &error);
        if (reply != nullptr) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;  // primary owner
            g_variant_unref(reply);
        }
        g_clear_error(&error);
    }

    // Ends the answering before a derived service goes: the filter runs on GDBus's
    // thread and may be in the middle of a call while the test thread destroys the
    // service. Every derived destructor calls it first.
    void stop_serving() {
        std::lock_guard<std::mutex> lock(serving_mutex_);
        serving_ = false;
    }

    void send(GDBusMessage* message) {
        g_dbus_connection_send_message(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }

    GDBusConnection* bus_ = nullptr;

private:
    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        std::lock_guard<std::mutex> lock(self->serving_mutex_);
        if (!self->serving_) return message;
        self->calls_.fetch_add(1);
        if (GDBusMessage* reply = self->answer(message)) {
            self->send(reply);
            g_object_unref(reply);
        }
        g_object_unref(message);
        return nullptr;
    }

    guint filter_ = 0;
    bool owned_ = false;
    std::mutex serving_mutex_;
    bool serving_ = true;
    std::atomic<int> calls_{0};
};

// A keyring that never answers: every call waits until the caller gives up.
class HungService final : public FakeBusService {
public:
    HungService(const std::string& bus_address, const std::string& name) : FakeBusService(bus_address) {
        serve(name);
    }
    ~HungService() override { stop_serving(); }

protected:
    GDBusMessage* answer(GDBusMessage*) override { return nullptr; }
};

// What a FakeTrayWatcher answers with an error (of the name given) instead, or never
// answers.
struct TrayWatcherRefusals {
    const char* registration = nullptr;    // null: the item is taken
    const char* host_query = nullptr;      // null: answered
    bool registration_unanswered = false;  // the item's registration waits for ever
};

// org.kde.StatusNotifierWatcher with a switchable "a host is registered", which takes
// the items that register with it. Set so, it answers each registration, or each
// question whether a host is registered, with an error of the name given instead, or
// leaves each registration unanswered.
class FakeTrayWatcher final : public FakeBusService {
public:
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
    // The error that GLib reads as its own "the call was cancelled".
    static constexpr const char* kCancelledError = "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code19";

    // An item as it registered: the connection it came from and the name it gave.
    struct Item {
        std::string sender;
        std::string service;
    };

    FakeTrayWatcher(const std::string& bus_address, bool host, TrayWatcherRefusals refusals = {})
        : FakeBusService(bus_address), host_(host), refusals_(refusals) {
        serve(kName);
    }
    ~FakeTrayWatcher() override { stop_serving(); }

    // The items taken.
    std::vector<Item> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    // The registrations answered with an error.
    int refused() const { return refused_.load(); }

    // Changes the answer and tells listeners, as a watcher does when a panel comes or goes.
    void set_host(bool host) {
        host_.store(host);
        g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", kName,
                                      host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                      nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

protected:
    GDBusMessage* answer(GDBusMessage* call) override {
        const std::string member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
        if (member == "RegisterStatusNotifierItem" && refusals_.registration_unanswered) return nullptr;
        const char* refusal = member == "RegisterStatusNotifierItem" ? refusals_.registration
                              : member == "Get" || member == "GetAll" ? refusals_.host_query
                                                                      : nullptr;
        if (refusal != nullptr) {
            if (member == "RegisterStatusNotifierItem") refused_.fetch_add(1);
            return g_dbus_message_new_method_error(call, refusal, "%s", "not now");
        }
        GDBusMessage* reply = g_dbus_message_new_method_reply(call);
        if (member == "Get") {
            const gchar* iface = nullptr;
            const gchar* property = nullptr;
            g_variant_get(g_dbus_message_get_body(call), "(&s&s)", &iface, &property);
            g_dbus_message_set_body(reply, g_variant_new("(v)", property_value(property)));
        } else if (member == "GetAll") {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (const char* p : {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"})
                g_variant_builder_add(&all, "{sv}", p, property_value(p));
            g_dbus_message_set_body(reply, g_variant_new("(a{sv})", &all));
        } else if (member == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(g_dbus_message_get_body(call), "(&s)", &service);
            const gchar* sender = g_dbus_message_get_sender(call);
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back({sender != nullptr ? sender : "", service});
        }
        // The rest: an empty answer.
        return reply;
    }

private:
    GVariant* property_value(const std::string& property) {
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_.load());
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        std::vector<const gchar*> names;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Item& item : items_) names.push_back(item.service.c_str());
        return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
    }

    std::atomic<bool> host_;
    const TrayWatcherRefusals refusals_;
    std::atomic<int> refused_{0};
    mutable std::mutex mutex_;
    std::vector<Item> items_;
};

}  // namespace koru::testing
