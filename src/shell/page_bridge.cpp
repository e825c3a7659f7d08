// The page bridge: commands in from the pages through a script message handler with
// reply, events out to every page, and scripts run in a page for the shell's tests.
#include <memory>
#include <string>
#include <utility>

#include "shell/access_policy.h"
#include "shell/asset_scheme.h"
#include "shell/gtk_shell.h"
#include "shell/startup_trace.h"

namespace koru::shell {

namespace {

// The JSON text of a string, invalid UTF-8 replaced rather than thrown on.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    bool answered = false;

    ~PendingReply() {
        // A body that never answers must still settle the page's promise.
        if (!answered && reply != nullptr) webkit_script_message_reply_return_error_message(reply, "no answer");
        if (reply != nullptr) webkit_script_message_reply_unref(reply);
        if (context != nullptr) g_object_unref(context);
    }
};

}  // namespace

void GtkShell::evaluate_script(const std::string& label, const std::string& script,
                               std::function<void(Result<std::string>)> done) {
    View* view = find_view(label);
    if (view == nullptr || view->web == nullptr) {
        done(Err(view == nullptr ? "no window " + label : "the page of window " + label + " is not made yet"));
        return;
    }
    auto* holder = new std::function<void(Result<std::string>)>(std::move(done));
    // Run as the body of an async function, so a returned promise is awaited.
    webkit_web_view_call_async_javascript_function(
        view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                static_cast<std::function<void(Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string text = error != nullptr ? error->message : "script failed";
                g_clear_error(&error);
                (*cb)(Err(text));
                return;
            }
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            std::string text = json != nullptr ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*cb)(text);
        },
        holder);
}

void GtkShell::deliver_event(const std::string& event, const std::string& payload_json) {
    // A cue the sound output cannot take would stop the pages (hud_window.cpp).
    if (event == "cue") {
        deliver_cue(payload_json);
        return;
    }
    run_in_pages(event_dispatch_script(event, payload_json));
    if (event == "recording-changed" || event == "status") apply_hud_activity(hud_activity_.on_event(event, payload_json));
}

void GtkShell::run_in_pages(const std::string& script) {
    for (auto& [label, view] : views_) {
        if (view->web == nullptr || !on_our_scheme(webkit_web_view_get_uri(view->web))) continue;
        webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

gboolean GtkShell::on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<View*>(data);
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(manager), "koru-shell"));
    startup_trace("page-message");
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    BridgeReply answer = [pending, shell](Result<std::string> result) {
        if (pending->answered) return;
        pending->answered = true;
        const std::string envelope = reply_envelope(result);
        JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
        // The page has its answer before the work that waited for its start begins.
        if (shell != nullptr && !shell->first_answered_) {
            shell->first_answered_ = true;
            startup_trace("first-command");
            shell->main_page_started();
        }
    };

    if (shell == nullptr) {
        answer(Err("この呼び出しは許可されていません"));
        return TRUE;
    }
    const char* page = webkit_web_view_get_uri(view->web);
    char* json_text = jsc_value_to_json(message, 0);
    const JsonDocument call = JsonDocument::parse(json_text != nullptr ? json_text : "");
    g_free(json_text);
    const nlohmann::json& fields = call.value();
    if (!fields.is_object() || !fields.contains("cmd") || !fields["cmd"].is_string()) {
        answer(Err("コマンド名がありません"));
        return TRUE;
    }
    const std::string name = fields["cmd"].get<std::string>();
    // The shell's own commands answer to the access policy, which also holds them to
    // our own pages; the application's commands are never looked up there, but come
    // only from pages of our own scheme too.
    if (is_shell_service(name)) {
        if (Status allowed = shell->context_.access_policy.check(name, view->label, page != nullptr ? page : "");
            !allowed) {
            answer(Err(allowed.error()));
            return TRUE;
        }
    } else if (!on_our_scheme(page)) {
        answer(Err("この呼び出しは許可されていません"));
        return TRUE;
    }
    const JsonDocument args = fields.contains("args") ? call.member("args") : JsonDocument(nlohmann::json::object());

    // Answers are delivered on the main thread, whoever produced them.
    std::weak_ptr<ShellAppHandle> weak = shell->handle_;
    BridgeReply on_main = [answer, weak](Result<std::string> result) mutable {
        if (g_main_context_is_owner(g_main_context_default())) {
            answer(std::move(result));
            return;
        }
        if (auto handle = weak.lock())
            handle->post_to_main([answer, result = std::move(result)]() mutable { answer(std::move(result)); });
    };

    if (is_shell_service(name)) {
        shell->call_shell_service(view->label, name, args.value(), on_main);
    } else if (shell->callbacks_.command) {
        shell->callbacks_.command(view->label, name, args, on_main);
    } else {
        on_main(Err("unknown command: " + name));
    }
    return TRUE;
}

void GtkShell::call_shell_service(const std::string& label, const std::string& name, const nlohmann::json& args,
                                  const BridgeReply& reply) {
    if (name == shell_command_name("window", "inner_size")) {
        // The calling window's inner size in physical pixels.
        View* view = find_view(label);
        if (view == nullptr) {
            reply(Err("no window " + label));
            return;
        }
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(view->window), &width, &height);
        const int scale = gtk_widget_get_scale_factor(view->window);
        reply(nlohmann::json{{"width", width * scale}, {"height", height * scale}}.dump());
        return;
    }
    if (name == shell_command_name("event", "listen")) {
        // Every page gets every event; a page that says it follows one from now on is
        // handed what it missed while it loaded: the HUD's page, loaded after a take
        // began, draws that take at once. Later events reach it after this one.
        View* view = find_view(label);
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            reply(Err("event がありません"));
            return;
        }
        const std::string event = args["event"].get<std::string>();
        if (label == "hud") startup_trace("hud-page-listen");
        const std::optional<std::string> payload = hud_activity_.current(event);
        if (payload && view != nullptr && view->web != nullptr) {
            const std::string script = event_dispatch_script(event, *payload);
            webkit_web_view_evaluate_javascript(view->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
        reply(std::string("null"));
        return;
    }
    if (!services_) services_ = std::make_unique<ShellServices>(context_);
    services_->call(name, args, reply);
}

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
    return "window.__koru&&window.__koru.dispatch&&window.__koru.dispatch(" + json_string(event) + "," +
           json_string(payload_json) + ");";
}

std::string reply_envelope(const Result<std::string>& answer) {
    if (answer) return "{\"ok\":" + (answer->empty() ? std::string("null") : *answer) + "}";
    return "{\"err\":" + json_string(answer.error()) + "}";
}

}  // namespace koru::shell
