// The keyring through libsecret (Secret Service over the D-Bus session bus).
//
// Never the synchronous calls: with a locked keyring and a display, libsecret opens a
// password dialog and a synchronous call waits for it forever, and a service that has
// no HOME takes 25 s per call. Each call here is a short sequence of asynchronous
// libsecret steps run on a main context of this module's own, pushed as the calling
// thread's default for the call, and cancelled when the time is up. The one context
// serves every call in turn (one at a time), so what libsecret attaches to it for later
// (its proxy's signals) is dispatched by the next call rather than piling up in a
// context that nobody runs.
//
// Nor does a call ever let libsecret prompt: a locked item or collection is a failure
// ("locked"), never an unlock dialog. A dialog that nobody answers in the few seconds
// given would be dismissed when the call is cancelled, and libsecret ends a dismissed
// prompt by returning a failure without an error (GLib's "g_task_return_error:
// assertion 'error != NULL' failed"); a locked keyring also must not read as "no key
// stored", or a fresh key would be made over the one that is locked away.
//
// The lock for making a secret once is a bus name owned by a connection of its own, so
// that closing that connection (or the process ending) lets it go; its steps run on the
// module's context like a call, and its close on a context of the closer's own.
#include "platform/keyring.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace koru::platform {
namespace {

constexpr const char* kAttribute = "name";

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.koru.DataProtection";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0].name = kAttribute;
        v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return v;
    }();
    return &s;
}

const std::string kLocked = "Secret Service のキーリングがロックされています";

// One asynchronous step's outcome, handed back by its callback. When a step has to be
// abandoned (it did not even end after being cancelled), its PendingStep is left
// allocated on purpose: the callback may still write into it should that context ever
// be run again.
struct PendingStep {
    bool done = false;
    GAsyncResult* result = nullptr;
};

void on_step_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* step = static_cast<PendingStep*>(data);
    step->result = G_ASYNC_RESULT(g_object_ref(result));
    step->done = true;
}

gboolean raise_flag(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Runs `context` until `done()` or `ms` pass.
void run_until(GMainContext* context, const std::function<bool()>& done, guint ms) {
    bool time_up = false;
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(timer, raise_flag, &time_up, nullptr);
    g_source_attach(timer, context);
    while (!done() && !time_up) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
}

// Runs `context` until `step` ends or `ms` pass.
void run_until_done(GMainContext* context, const PendingStep& step, guint ms) {
    run_until(context, [&step] { return step.done; }, ms);
}

GMainContext* keyring_context() {
    // Never freed: libsecret keeps a reference for the life of the process anyway.
    static GMainContext* const context = g_main_context_new();
    return context;
}

std::mutex& keyring_mutex() {
    static std::mutex m;
    return m;
}

// A reference to a GObject, dropped when it goes.
template <class T>
class Ref {
public:
    explicit Ref(T* object = nullptr) : object_(object) {}
    ~Ref() {
        if (object_ != nullptr) g_object_unref(object_);
    }
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

using StartStep = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// One keyring call: its steps run one after another on the module's context, all
// within one time limit, under one cancellable.
class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds timeout)
        : lock_(keyring_mutex()), context_(keyring_context()), cancellable_(g_cancellable_new()),
          timeout_(timeout), end_(std::chrono::steady_clock::now() + timeout) {
        g_main_context_push_thread_default(context_);
    }

    ~BoundedCall() {
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
    }

    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    // Starts one step and waits for it; its result, or Err when it did not end in
    // time. `finish` turns the result into the step's value, setting `error` on failure.
    template <class T>
    Result<T> step(const StartStep& start, const std::function<T(GAsyncResult*, GError**)>& finish) {
        auto* pending = new PendingStep;
        start(cancellable_, on_step_done, pending);
        run_until_done(context_, *pending, time_left());
        if (!pending->done) {
            g_cancellable_cancel(cancellable_);
            // A cancelled step ends promptly; give it a moment so its memory can go.
            run_until_done(context_, *pending, 500);
            if (!pending->done) return Err(no_answer());
        }
        GError* error = nullptr;
        T value = finish(pending->result, &error);
        g_object_unref(pending->result);
        delete pending;
        if (error == nullptr) return Result<T>(std::move(value));
        std::string text;
        // libsecret shares its connection set-up between calls: when an earlier call was
        // cut short while that set-up was waiting, later calls end at once as cancelled.
        // Only a service that did not answer gets cancelled, so say that.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            text = no_answer();
        } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
            text = kLocked;
        } else {
            text = std::string("Secret Service: ") + error->message;
        }
        g_error_free(error);
        return Err(text);
    }

    // Runs the module's context (dispatching what the steps attached to it) until
    // `raised()` or the call's time is up; whether it was raised.
    bool wait_for(const std::function<bool()>& raised) {
        run_until(context_, raised, time_left());
        return raised();
    }

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    guint time_left() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return static_cast<guint>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
    }

    std::string no_answer() const {
        return "Secret Service が " + std::to_string(timeout_.count()) + " ms 以内に応答しません";
    }

    std::lock_guard<std::mutex> lock_;
    GMainContext* context_;
    GCancellable* cancellable_;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point end_;
};

// The service with a session open for carrying secrets.
Result<Ref<SecretService>> open_service(BoundedCall& call) {
    return call.step<Ref<SecretService>>(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d); },
        [](GAsyncResult* r, GError** e) { return Ref<SecretService>(secret_service_get_finish(r, e)); });
}

struct AttributesFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesFree>;

Attributes attributes_for(const std::string& name) {
    return Attributes(secret_attributes_build(schema(), kAttribute, name.c_str(), nullptr));
}

// The bus name that stands for the lock of `name`: under the items' schema, with each
// character that a bus name cannot hold as "_".
std::string lock_bus_name(std::string_view name) {
    std::string bus = "org.koru.DataProtection.lock_";
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        bus += plain ? c : '_';
    }
    return bus;
}

// The bus's answers to RequestName (DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER, _IN_QUEUE,
// _ALREADY_OWNER).
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kInQueue = 2;
constexpr guint32 kAlreadyOwner = 4;

// Raised by the bus's NameAcquired for the lock's name; freed when the subscription goes.
struct NameWait {
    bool acquired = false;
};

void on_name_acquired(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer data) {
    static_cast<NameWait*>(data)->acquired = true;
}

void on_closed(GObject* connection, GAsyncResult* result, gpointer data) {
    g_dbus_connection_close_finish(G_DBUS_CONNECTION(connection), result, nullptr);
    *static_cast<bool*>(data) = true;
}

// Closes a lock's own connection, which makes the bus let its name go (or take it out
// of the name's queue), and drops it. On a context of its own, waiting a second at
// most: it takes nothing that a keyring call of this process holds meanwhile.
void close_lock_connection(GDBusConnection* connection) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Left allocated when the close does not end in time: its callback may still come.
    auto* closed = new bool(false);
    g_dbus_connection_close(connection, nullptr, on_closed, closed);
    run_until(context, [closed] { return *closed; }, 1000);
    if (*closed) delete closed;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(connection);
}

class BusNameLock final : public KeyringLock {
public:
    explicit BusNameLock(GDBusConnection* connection) : connection_(connection) {}
    ~BusNameLock() override { close_lock_connection(connection_); }
    BusNameLock(const BusNameLock&) = delete;
    BusNameLock& operator=(const BusNameLock&) = delete;

private:
    GDBusConnection* connection_;
};

}  // namespace

KeyringLock::~KeyringLock() = default;

Result<std::unique_ptr<KeyringLock>> keyring_lock(std::string_view name, std::chrono::milliseconds timeout) {
    const std::string bus_name = lock_bus_name(name);
    // The session bus as libsecret finds it: the one its Secret Service answers on.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        std::string text = std::string("D-Bus セッションバスがありません: ") + (error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        return Err(text);
    }

    GDBusConnection* connection = nullptr;
    std::string why;
    bool held = false;
    {
        BoundedCall call(timeout);
        // A connection of the lock's own: closing it lets the name go, whatever else
        // this process keeps open on the bus.
        auto opened = call.step<GDBusConnection*>(
            [address](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                g_dbus_connection_new_for_address(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, c, cb, d);
            },
            [](GAsyncResult* r, GError** e) { return g_dbus_connection_new_for_address_finish(r, e); });
        if (!opened) {
            why = opened.error();
        } else {
            connection = *opened;
            // Subscribed before asking, so that the name handed over at once is not missed.
            auto* wait = new NameWait;
            const guint subscription = g_dbus_connection_signal_subscribe(
                connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", "/org/freedesktop/DBus",
                bus_name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_name_acquired, wait,
                [](gpointer data) { delete static_cast<NameWait*>(data); });
            auto answer = call.step<guint32>(
                [connection, &bus_name](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                    g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "RequestName",
                                           g_variant_new("(su)", bus_name.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                           G_DBUS_CALL_FLAGS_NONE, -1, c, cb, d);
                },
                [connection](GAsyncResult* r, GError** e) -> guint32 {
                    GVariant* reply = g_dbus_connection_call_finish(connection, r, e);
                    if (reply == nullptr) return 0;
                    guint32 code = 0;
                    g_variant_get(reply, "(u)", &code);
                    g_variant_unref(reply);
                    return code;
                });
            if (!answer) {
                why = answer.error();
            } else if (*answer == kPrimaryOwner || *answer == kAlreadyOwner) {
                held = true;
            } else if (*answer == kInQueue) {
                // Another process holds it: the bus hands it over when that one lets go.
                held = call.wait_for([wait] { return wait->acquired; });
                if (!held)
                    why = "キーリングの鍵を作る順番を " + std::to_string(call.timeout().count()) +
                          " ms 以内に得られません（別のプロセスが作っています）";
            } else {
                why = "D-Bus: " + bus_name + " を得られません (" + std::to_string(*answer) + ")";
            }
            g_dbus_connection_signal_unsubscribe(connection, subscription);
        }
    }
    g_free(address);
    if (held) return std::unique_ptr<KeyringLock>(new BusNameLock(connection));
    if (connection != nullptr) close_lock_connection(connection);
    return Err(why);
}

Result<std::optional<std::string>> keyring_lookup(std::string_view name, std::chrono::milliseconds timeout) {
    const Attributes attributes = attributes_for(std::string(name));
    BoundedCall call(timeout);
    auto service = open_service(call);
    if (!service) return UserError{service.error()};

    // The first matching item with its secret; a locked one comes back without it, and
    // nothing is unlocked (that would prompt).
    SecretService* s = service->get();
    GHashTable* a = attributes.get();
    auto found = call.step<Ref<SecretItem>>(
        [s, a](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_search(s, schema(), a, SECRET_SEARCH_LOAD_SECRETS, c, cb, d);
        },
        [s](GAsyncResult* r, GError** e) {
            GList* items = secret_service_search_finish(s, r, e);
            SecretItem* first = items != nullptr ? SECRET_ITEM(g_object_ref(items->data)) : nullptr;
            g_list_free_full(items, g_object_unref);
            return Ref<SecretItem>(first);
        });
    if (!found) return UserError{found.error()};
    if (!*found) return std::optional<std::string>();
    if (secret_item_get_locked(found->get())) return Err(kLocked);

    SecretValue* value = secret_item_get_secret(found->get());
    if (value == nullptr) return Err("Secret Service: 保存された値を読めません");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> secret(std::string(bytes, length));
    secret_value_unref(value);
    return secret;
}

Status keyring_store(std::string_view name, std::string_view label, std::string_view secret,
                     std::chrono::milliseconds timeout) {
    const Attributes attributes = attributes_for(std::string(name));
    const std::string label_text(label);
    BoundedCall call(timeout);
    auto service = open_service(call);
    if (!service) return Err(service.error());

    SecretService* s = service->get();
    auto collection = call.step<Ref<SecretCollection>>(
        [s](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_collection_for_alias(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        },
        [](GAsyncResult* r, GError** e) { return Ref<SecretCollection>(secret_collection_for_alias_finish(r, e)); });
    if (!collection) return Err(collection.error());
    // Making the default collection, like unlocking it, would prompt.
    if (!*collection) return Err("Secret Service: 既定のキーリングがありません");
    if (secret_collection_get_locked(collection->get())) return Err(kLocked);

    // libsecret keeps its own copy of the secret in the value (in memory it wipes).
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretCollection* target = collection->get();
    GHashTable* a = attributes.get();
    auto created = call.step<Ref<SecretItem>>(
        [target, a, &label_text, value](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_item_create(target, schema(), a, label_text.c_str(), value, SECRET_ITEM_CREATE_REPLACE, c, cb, d);
        },
        [](GAsyncResult* r, GError** e) { return Ref<SecretItem>(secret_item_create_finish(r, e)); });
    secret_value_unref(value);
    if (!created) return Err(created.error());
    return {};
}

}  // namespace koru::platform
