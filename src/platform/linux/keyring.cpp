// The keyring through libsecret (Secret Service over the D-Bus session bus).
//
// Never the synchronous calls: with a locked keyring and a display, libsecret opens a
// password dialog and a synchronous call waits for it forever, and a service that has
// no HOME takes 25 s per call. Each call here runs asynchronously on a main context of
// this module's own, pushed as the calling thread's default for the call, and is
// cancelled when the time is up; cancelling also dismisses any prompt the service
// opened. The one context serves every call in turn (one at a time), so what libsecret
// attaches to it for later (its proxy's signals) is dispatched by the next call rather
// than piling up in a context that nobody runs.
#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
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

// What the finishing callback hands back. When a call has to be abandoned (it did not
// even end after being cancelled), its PendingCall is left allocated on purpose: the
// callback may still write into it should that context ever be run again.
struct PendingCall {
    bool done = false;
    gchar* password = nullptr;
    GError* error = nullptr;
};

void on_lookup_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    call->password = secret_password_lookup_finish(result, &call->error);
    call->done = true;
}

void on_store_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    secret_password_store_finish(result, &call->error);
    call->done = true;
}

gboolean raise_flag(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Runs `context` until `call` ends or `ms` pass.
void run_until_done(GMainContext* context, const PendingCall& call, guint ms) {
    bool time_up = false;
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(timer, raise_flag, &time_up, nullptr);
    g_source_attach(timer, context);
    while (!call.done && !time_up) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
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

// One asynchronous libsecret call on the module's main context, bounded in time.
class BoundedCall {
public:
    BoundedCall()
        : lock_(keyring_mutex()), context_(keyring_context()), cancellable_(g_cancellable_new()),
          call_(new PendingCall) {
        g_main_context_push_thread_default(context_);
    }

    ~BoundedCall() {
        g_main_context_pop_thread_default(context_);
        if (call_->done) {
            if (call_->password != nullptr) secret_password_free(call_->password);
            if (call_->error != nullptr) g_error_free(call_->error);
            delete call_;
        }
        g_object_unref(cancellable_);
    }

    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    PendingCall* call() const { return call_; }

    // Waits for the call; Err when it failed or did not answer in time.
    Status wait(std::chrono::milliseconds timeout) {
        const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
        const std::string no_answer = "Secret Service が " + std::to_string(timeout.count()) + " ms 以内に応答しません";
        run_until_done(context_, *call_, ms);
        if (!call_->done) {
            g_cancellable_cancel(cancellable_);
            // A cancelled call ends promptly; give it a moment so its memory can go.
            run_until_done(context_, *call_, 500);
            return Err(no_answer);
        }
        // libsecret shares its connection set-up between calls: when an earlier call was
        // cut short while that set-up was waiting, later calls end at once as cancelled.
        // Only a service that did not answer gets cancelled, so say that.
        if (call_->error != nullptr && g_error_matches(call_->error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return Err(no_answer);
        if (call_->error != nullptr) return Err(std::string("Secret Service: ") + call_->error->message);
        return {};
    }

private:
    std::lock_guard<std::mutex> lock_;
    GMainContext* context_;
    GCancellable* cancellable_;
    PendingCall* call_;
};

}  // namespace

Result<std::optional<std::string>> keyring_lookup(std::string_view name, std::chrono::milliseconds timeout) {
    const std::string attribute(name);
    BoundedCall bounded;
    secret_password_lookup(schema(), bounded.cancellable(), on_lookup_done, bounded.call(), kAttribute,
                           attribute.c_str(), nullptr);
    if (auto st = bounded.wait(timeout); !st) return UserError{st.error()};
    if (bounded.call()->password == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(std::string(bounded.call()->password));
}

Status keyring_store(std::string_view name, std::string_view label, std::string_view secret,
                     std::chrono::milliseconds timeout) {
    const std::string attribute(name);
    const std::string label_text(label);
    std::string secret_text(secret);
    BoundedCall bounded;
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), secret_text.c_str(),
                          bounded.cancellable(), on_store_done, bounded.call(), kAttribute, attribute.c_str(),
                          nullptr);
    // libsecret has its own copy of the secret now.
    OPENSSL_cleanse(secret_text.data(), secret_text.size());
    return bounded.wait(timeout);
}

}  // namespace koru::platform
