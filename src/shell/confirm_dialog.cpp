#include "shell/confirm_dialog.h"

#include <string>
#include <utility>

#include "shell/gtk_shell.h"

namespace koru::shell {

ConfirmButtons confirm_buttons(std::string_view ui_language) {
    if (ui_language == "en") return {"Cancel", "OK"};
    if (ui_language == "zh") return {"取消", "确定"};
    return {"キャンセル", "OK"};
}

namespace {

// The page's dialog, held until the user answers ours; a dialog of ours that goes
// without an answer (its window destroyed) declines.
struct PendingConfirm {
    WebKitScriptDialog* asked;
    bool answered = false;

    void answer(bool confirmed) {
        if (std::exchange(answered, true)) return;
        webkit_script_dialog_confirm_set_confirmed(asked, confirmed ? TRUE : FALSE);
        webkit_script_dialog_close(asked);
    }
    ~PendingConfirm() {
        answer(false);
        webkit_script_dialog_unref(asked);
    }
};

}  // namespace

gboolean GtkShell::on_script_dialog(WebKitWebView* web, WebKitScriptDialog* asked, gpointer self) {
    // The pages ask only for confirmations; anything else keeps WebKit's own dialog.
    if (webkit_script_dialog_get_dialog_type(asked) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    auto* shell = static_cast<GtkShell*>(self);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web));
    GtkWindow* parent = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
    const std::string language = shell->callbacks_.ui_language ? shell->callbacks_.ui_language() : std::string();
    const ConfirmButtons buttons = confirm_buttons(language);

    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               webkit_script_dialog_get_message(asked));
    const char* title = parent != nullptr ? gtk_window_get_title(parent) : nullptr;
    gtk_window_set_title(GTK_WINDOW(dialog), title != nullptr ? title : "");
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(buttons.cancel).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(buttons.ok).c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    // Answered when the user chooses; Esc and the close button decline. The page
    // waits meanwhile, and the main loop goes on.
    auto* pending = new PendingConfirm{webkit_script_dialog_ref(asked)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              static_cast<PendingConfirm*>(data)->answer(response == GTK_RESPONSE_OK);
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          pending, +[](gpointer data, GClosure*) { delete static_cast<PendingConfirm*>(data); },
                          G_CONNECT_DEFAULT);
    gtk_window_present(GTK_WINDOW(dialog));
    return TRUE;
}

}  // namespace koru::shell
