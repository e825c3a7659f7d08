// The start-up benchmark's floor: the least a WebKitGTK program does to show one page of
// its own scheme and answer that page's first script message. One window titled "KORU"
// holds one web view (the same settings as the program's main window); the page is a
// few bytes whose script posts one message to the handler "koru" while it is read. The
// marks are written as the program writes them with KORU_STARTUP_TRACE=1:
// "[startup-trace] first-command <CLOCK_MONOTONIC ns>" once the reply has been handed
// back, so the benchmark reads both programs alike. Runs on its main thread only.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void trace(const char* mark) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "[startup-trace] %s %lld\n", mark,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>KORU</title><script>"
    "window.webkit.messageHandlers.koru.postMessage({cmd:'get_settings',args:{}});"
    "</script></head><body></body></html>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
    trace("page-request");
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    trace("page-message");
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":null}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    trace("first-command");
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    trace("run");
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return 1;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "koru", &on_request, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "koru", nullptr);
    g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(&on_message), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "KORU");
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
    auto* web = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web));
    webkit_web_view_load_uri(web, "koru://localhost/index.html");
    trace("main-page-load");
    gtk_widget_show_all(window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();
    return 0;
}
