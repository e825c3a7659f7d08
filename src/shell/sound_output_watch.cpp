#include "shell/sound_output_watch.h"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/error.h>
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
// How long a running server may take to answer a question before a cue. It answers
// within milliseconds, also on a busy machine; a cue that came later than this would
// no longer mark the start or the end of a take anyway.
constexpr guint kAnswerLimitMs = 1000;

}  // namespace

SoundOutputWatch::SoundOutputWatch(std::function<void(SoundOutput)> on_change)
    : on_change_(std::move(on_change)), mainloop_(pa_glib_mainloop_new(nullptr)) {
    connect();
}

SoundOutputWatch::~SoundOutputWatch() {
    askers_.clear();  // nobody to tell any more
    if (retry_ != 0) g_source_remove(retry_);
    drop_context();
    if (mainloop_ != nullptr) pa_glib_mainloop_free(mainloop_);
}

void SoundOutputWatch::connect() {
    ++connects_;
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.koru.app");
    context_ = pa_context_new_with_proplist(pa_glib_mainloop_get_api(mainloop_), "koru", props);
    pa_proplist_free(props);
    if (context_ == nullptr) {
        lost(SoundOutput::no_server);
        return;
    }
    pa_context_set_state_callback(context_, &SoundOutputWatch::state_callback, this);
    // Never starts a server of its own: the question is what the user's session has.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) lost(SoundOutput::no_server);
}

void SoundOutputWatch::drop_context() {
    drop_question();
    if (listing_ != nullptr) {
        pa_operation_cancel(listing_);
        pa_operation_unref(listing_);
        listing_ = nullptr;
    }
    if (server_info_ != nullptr) {
        pa_operation_cancel(server_info_);
        pa_operation_unref(server_info_);
        server_info_ = nullptr;
    }
    default_source_.reset();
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
                    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_NEW)
                        static_cast<SoundOutputWatch*>(self)->new_input();
                    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
                        static_cast<SoundOutputWatch*>(self)->ask_server_info();
                },
                this);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* subscribed = pa_context_subscribe(context_, mask, nullptr, nullptr))
                pa_operation_unref(subscribed);
            // The default source is known by the time the sinks' answer comes.
            ask_server_info();
            list_sinks();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // A server that took the connection and never answered it (libpulse gives
            // up after half a minute) is there, stuck: WebKit's sink would wait for it.
            lost(pa_context_errno(context_) == PA_ERR_TIMEOUT ? SoundOutput::silent : SoundOutput::no_server);
            break;
        default:
            // Connecting: a server that accepts and does not answer yet leaves the
            // answer as it was (unknown at the start).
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
    // A listing left unanswered (libpulse gives up after half a minute) says nothing of
    // the sinks: the server is silent, and its answer to a question lists them again.
    if (eol < 0 && pa_context_errno(context_) == PA_ERR_TIMEOUT) {
        set(SoundOutput::silent);
        send_question();
        return;
    }
    // A listing the server refused gives no sink to play on.
    set(eol > 0 && sinks_listed_ > 0 ? SoundOutput::present : SoundOutput::none);
}

void SoundOutputWatch::lost(SoundOutput output) {
    // The context is dropped by the next try, outside its own callbacks.
    drop_question();
    set(output);
    if (retry_ != 0) return;
    retry_ = g_timeout_add(kRetryMs, +[](gpointer self) -> gboolean {
        auto* watch = static_cast<SoundOutputWatch*>(self);
        watch->retry_ = 0;
        watch->connect();
        return G_SOURCE_REMOVE;
    }, this);
}

void SoundOutputWatch::ask(std::function<void(bool)> then) {
    if (context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY) {
        then(false);
        return;
    }
    askers_.push_back(std::move(then));
    // Askers who come while a question is out wait for its answer.
    send_question();
    if (askers_.empty() || answer_limit_ != 0) return;  // told already, or timed already
    answer_limit_ = g_timeout_add(kAnswerLimitMs, +[](gpointer self) -> gboolean {
        auto* watch = static_cast<SoundOutputWatch*>(self);
        watch->answer_limit_ = 0;
        watch->on_no_answer();
        return G_SOURCE_REMOVE;
    }, this);
}

void SoundOutputWatch::send_question() {
    if (question_ != nullptr || context_ == nullptr) return;
    // The server's name and version: the one question every server answers at once.
    question_ = pa_context_get_server_info(
        context_, +[](pa_context*, const pa_server_info* info, void* self) {
            static_cast<SoundOutputWatch*>(self)->on_answer(info != nullptr);
        },
        this);
    if (question_ == nullptr) tell_askers(false);
}

void SoundOutputWatch::on_answer(bool answered) {
    pa_operation_unref(question_);
    question_ = nullptr;
    if (!answered) {
        // The question failed (libpulse's own limit of half a minute passed, say): the
        // server is taken as not answering, and asked again a little later.
        on_no_answer();
        if (ask_again_ == 0)
            ask_again_ = g_timeout_add(kRetryMs, +[](gpointer self) -> gboolean {
                auto* watch = static_cast<SoundOutputWatch*>(self);
                watch->ask_again_ = 0;
                watch->send_question();
                return G_SOURCE_REMOVE;
            }, this);
        return;
    }
    tell_askers(true);
    // Back from a silence: what it has now decides.
    if (output_ == SoundOutput::silent) list_sinks();
}

void SoundOutputWatch::on_no_answer() {
    // The question stays out: its answer says when the server is back.
    tell_askers(false);
    set(SoundOutput::silent);
}

void SoundOutputWatch::tell_askers(bool answered) {
    if (answer_limit_ != 0) g_source_remove(answer_limit_);
    answer_limit_ = 0;
    std::vector<std::function<void(bool)>> askers = std::move(askers_);
    askers_.clear();
    for (auto& then : askers) then(answered);
}

void SoundOutputWatch::drop_question() {
    if (ask_again_ != 0) g_source_remove(ask_again_);
    ask_again_ = 0;
    if (question_ != nullptr) {
        pa_operation_cancel(question_);
        pa_operation_unref(question_);
        question_ = nullptr;
    }
    tell_askers(false);
}

void SoundOutputWatch::set(SoundOutput output) {
    if (output == output_) return;
    output_ = output;
    if (on_change_) on_change_(output);
}

void SoundOutputWatch::ask_server_info() {
    // Only the newest answer counts, as with the sinks.
    if (server_info_ != nullptr) {
        pa_operation_cancel(server_info_);
        pa_operation_unref(server_info_);
    }
    server_info_ = pa_context_get_server_info(
        context_,
        +[](pa_context*, const pa_server_info* info, void* self) {
            auto* watch = static_cast<SoundOutputWatch*>(self);
            if (watch->server_info_ != nullptr) {
                pa_operation_unref(watch->server_info_);
                watch->server_info_ = nullptr;
            }
            // A refused question leaves the default source as it was.
            if (info != nullptr) watch->on_server_info(info->default_source_name);
        },
        this);
}

void SoundOutputWatch::on_server_info(const char* default_source) {
    const std::string name = default_source != nullptr ? default_source : "";
    const bool first_answer = !default_source_.has_value();
    const bool changed = !first_answer && name != *default_source_;
    default_source_ = name;
    // The first answer of a connection is news only after a time without a server.
    const bool came_back = first_answer && connects_ > 1;
    if (!name.empty() && (changed || came_back)) new_input();
}

void SoundOutputWatch::new_input() {
    if (on_new_input_) on_new_input_();
}

}  // namespace koru::shell
