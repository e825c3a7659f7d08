// Pages that stop answering. The HUD's page plays the cue sounds, and WebKit starts and
// stops their audio on the web process's main thread, waiting for the sound server with
// no limit. The shell lets a cue through only once the server has just answered (see
// hud_window.cpp), but a server that stops in the very moment after (a suspend, a
// Bluetooth switch, a device that hangs) still stops that thread, and every page of the
// process with it, until the server goes on. So for a few seconds after the pages' audio
// was asked to start or end, the shell asks the HUD's page a trivial question once a
// second; one left unanswered for kPageAnswerLimitSeconds ends the web process, and its
// pages load again in a new one. All on the main thread.
#include <chrono>
#include <memory>

#include "shell/gtk_shell.h"
#include "util/log.h"

namespace koru::shell {

namespace {

// Far longer than any work of the pages' own, also on a heavily loaded machine, so that
// only a page that cannot go on is ended.
constexpr guint kPageAnswerLimitSeconds = 10;
// A cue's tones end, and the page suspends its audio, well within this.
constexpr std::chrono::seconds kPageWatchSpan{3};
constexpr guint kPageQuestionIntervalMs = 1000;

struct PageQuestion {
    GtkShell* shell;
    std::uint64_t question;
};

}  // namespace

void GtkShell::watch_pages_for_a_while() {
    page_watch_until_ = std::chrono::steady_clock::now() + kPageWatchSpan;
    if (page_question_ == 0 && page_ask_again_ == 0) ask_pages();
}

void GtkShell::ask_pages() {
    View* hud = find_view("hud");
    if (hud == nullptr || hud->web == nullptr) return;
    if (page_watch_cancel_ == nullptr) page_watch_cancel_ = g_cancellable_new();
    const std::uint64_t question = ++page_questions_;
    page_question_ = question;
    page_answer_limit_ = g_timeout_add_seconds(kPageAnswerLimitSeconds, +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->page_answer_limit_ = 0;
        shell->on_pages_silent();
        return G_SOURCE_REMOVE;
    }, this);
    webkit_web_view_evaluate_javascript(
        hud->web, "0", 1, nullptr, nullptr, page_watch_cancel_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PageQuestion> asked(static_cast<PageQuestion*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) g_object_unref(value);
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_clear_error(&error);
            // Cancelled only when the shell goes; any other outcome, the error of a page
            // that went away among them, is an answer.
            if (!cancelled) asked->shell->on_page_answer(asked->question);
        },
        new PageQuestion{this, question});
}

void GtkShell::on_page_answer(std::uint64_t question) {
    if (question != page_question_) return;
    page_question_ = 0;
    if (page_answer_limit_ != 0) g_source_remove(page_answer_limit_);
    page_answer_limit_ = 0;
    if (std::chrono::steady_clock::now() >= page_watch_until_ || page_ask_again_ != 0) return;
    page_ask_again_ = g_timeout_add(kPageQuestionIntervalMs, +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->page_ask_again_ = 0;
        shell->ask_pages();
        return G_SOURCE_REMOVE;
    }, this);
}

void GtkShell::on_pages_silent() {
    page_question_ = 0;
    View* hud = find_view("hud");
    if (hud == nullptr || hud->web == nullptr) return;
    log_error("shell", "ページが応答しないため、ページを読み込み直します");
    // Ends the process of the HUD's page, which the main window's page shares.
    webkit_web_view_terminate_web_process(hud->web);
}

void GtkShell::on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason) {
    // Only a process the shell ended itself; its pages start afresh in a new one and
    // read their state from the core again (the HUD's draws nothing until the next
    // take's events).
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    page_question_ = 0;
    if (page_answer_limit_ != 0) g_source_remove(page_answer_limit_);
    page_answer_limit_ = 0;
    webkit_web_view_reload(web);
}

void GtkShell::stop_watching_pages() {
    if (page_watch_cancel_ != nullptr) {
        g_cancellable_cancel(page_watch_cancel_);
        g_object_unref(page_watch_cancel_);
        page_watch_cancel_ = nullptr;
    }
    if (page_answer_limit_ != 0) g_source_remove(page_answer_limit_);
    page_answer_limit_ = 0;
    if (page_ask_again_ != 0) g_source_remove(page_ask_again_);
    page_ask_again_ = 0;
}

}  // namespace koru::shell
