#include "shell/sound_output_watch.h"

#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <utility>

namespace koru::shell {

namespace {

// How long after a failed or lost connection the watch tries again.
constexpr guint kRetryMs = 2000;

}  // namespace

SoundOutputWatch::SoundOutputWatch(std::function<void(SoundOutput)> on_change)
    : on_change_(std::move(on_change)), mainloop_(pa_glib_mainloop_new(nullptr)) {
    connect();
}

SoundOutputWatch::~SoundOutputWatch() {
    if (retry_ != 0) g_source_remove(retry_);
    drop_context();
    if (mainloop_ != nullptr) pa_glib_mainloop_free(mainloop_);
}

void SoundOutputWatch::connect() {
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.koru.app");
    context_ = pa_context_new_with_proplist(pa_glib_mainloop_get_api(mainloop_), "koru", props);
    pa_proplist_free(props);
    if (context_ == nullptr) {
        lost();
        return;
    }
    pa_context_set_state_callback(context_, &SoundOutputWatch::state_callback, this);
    // Never starts a server of its own: the question is what the user's session has.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost();
}

void SoundOutputWatch::drop_context() {
    if (listing_ != nullptr) {
        pa_operation_cancel(listing_);
        pa_operation_unref(listing_);
        listing_ = nullptr;
    }
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void SoundOutputWatch::state_callback(pa_context*, void* self) {
    static_cast<SoundOutputWatch*>(self)->on_state();
}

void SoundOutputWatch::on_state() {
    switch (pa_context_get_state(context_)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(
                context_,
                +[](pa_context*, pa_subscription_event_type_t event, uint32_t, void* self) {
                    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                    const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                    if (facility == PA_SUBSCRIPTION_EVENT_SINK &&
                        (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE))
                        static_cast<SoundOutputWatch*>(self)->list_sinks();
                },
                this);
            if (pa_operation* subscribed = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
                pa_operation_unref(subscribed);
            list_sinks();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            lost();
            break;
        default:
            // Connecting: a server that accepts and never answers leaves the answer
            // as it was (unknown at the start).
            break;
    }
}

void SoundOutputWatch::list_sinks() {
    // Only the newest listing counts: one that a later event overtook is dropped.
    if (listing_ != nullptr) {
        pa_operation_cancel(listing_);
        pa_operation_unref(listing_);
    }
    sinks_listed_ = 0;
    listing_ = pa_context_get_sink_info_list(
        context_,
        +[](pa_context*, const pa_sink_info*, int eol, void* self) {
            auto* watch = static_cast<SoundOutputWatch*>(self);
            if (eol == 0)
                ++watch->sinks_listed_;
            else
                watch->on_sink_listed(eol);
        },
        this);
}

void SoundOutputWatch::on_sink_listed(int eol) {
    if (listing_ != nullptr) {
        pa_operation_unref(listing_);
        listing_ = nullptr;
    }
    // A listing the server refused gives no sink to play on.
    set(eol > 0 && sinks_listed_ > 0 ? SoundOutput::present : SoundOutput::none);
}

void SoundOutputWatch::lost() {
    // The context is dropped by the next try, outside its own callbacks.
    set(SoundOutput::no_server);
    if (retry_ != 0) return;
    retry_ = g_timeout_add(kRetryMs, +[](gpointer self) -> gboolean {
        auto* watch = static_cast<SoundOutputWatch*>(self);
        watch->retry_ = 0;
        watch->connect();
        return G_SOURCE_REMOVE;
    }, this);
}

void SoundOutputWatch::set(SoundOutput output) {
    if (output == output_) return;
    output_ = output;
    if (on_change_) on_change_(output);
}

}  // namespace koru::shell
