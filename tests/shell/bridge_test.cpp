// The page bridge in a real web view: the embedded page loads from the koru: scheme,
// command calls come back as envelopes, the shell's own services follow the access
// policy, events reach the page as data (and a HUD page that loads late is handed what
// it missed), the page's confirmation is the shell's own dialog, and the page cannot
// navigate away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtk/gtk.h>

#include "config/settings.h"
#include "config/settings_json.h"
#include "platform/linux/own_environment.h"
#include "platform/process.h"
#include "shell/desktop_shell.h"
// Before the shell helpers, which take away Xlib's short macros that XTest still needs.
#include <X11/extensions/XTest.h>
#include "shell/shell_env.h"
#include "support/loopback_http_server.h"
#include "support/own_process.h"
#include "support/temp_home.h"
#include "update/update_fixture.h"
#include "support/x_display_lock.h"

namespace koru::testing {
namespace {

using shell::DesktopShell;

// One script step: the script (an async function body) and a check of its JSON answer;
// then, when given, a state of the shell's own to wait for (asked every 20 ms on the
// main loop, at most 20 s) before the next step.
struct Step {
    std::string script;
    std::function<void(const Result<std::string>&)> check;
    std::function<bool()> until = nullptr;
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The restart test's program image, started again: it only notes that it ran.
        const char* mark = std::getenv("KORU_TEST_RESTART_MARK");
        if (std::getenv("KORU_TEST_RESTARTED") != nullptr && mark != nullptr) {
            write_file_bytes(mark, "restarted");
            const char* own = std::getenv("KORU_TEST_OWN_SETTING");
            write_file_bytes(std::string(mark) + ".own", own != nullptr ? own : "unset");
            std::_Exit(0);
        }
        if (!have_test_display()) GTEST_SKIP() << "no test X display (KORU_TEST_DISPLAY)";
        // The shell registers its one application on the session bus once per process.
        KORU_IN_A_PROCESS_OF_ITS_OWN();
        lock_.emplace();
        // The program inside the update test stays on the bus of the test that started
        // it: the program it restarts into must find the same bus.
        if (std::getenv("KORU_TEST_UPDATE_FEED") != nullptr) return;
        bus_.emplace();
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    }

    // Runs the shell with a command table of the test's own, waits for the page, then
    // runs `steps` in order in window `label`, then ends the loop.
    void run_steps(const std::string& label, std::deque<Step> steps, bool with_hud = false) {
        auto ctx = shell::build_context(shell::EmbeddedAssets::linked());
        ASSERT_TRUE(ctx);
        if (adjust_context_) adjust_context_(*ctx);
        shell::ShellCallbacks callbacks;
        callbacks.command = [this](const std::string& from, const std::string& name, const JsonDocument& args,
                                   shell::BridgeReply reply) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.push_back(from + ":" + name);
            }
            if (name == "echo") {
                reply(args.value().dump());
            } else if (name == "later") {
                // An answer produced on another thread, as the task commands do.
                std::thread([reply] { reply(std::string("\"from a worker\"")); }).detach();
            } else if (name == "get_settings") {
                reply(real_settings_ ? settings_to_compact_json(Settings{}) : std::string("null"));
            } else if (name == "app_version") {
                reply(std::string("\"0.2.0\""));
            } else if (name == "history_list") {
                reply(std::string(R"([{"id":1,"text":"こんにちは","app":"","created_at":"2026-12-17 10:00:00"}])"));
            } else if (name == "history_clear") {
                reply(std::string("null"));
            } else {
                reply(Err("unknown command: " + name));
            }
        };
        steps_ = std::move(steps);
        label_ = label;
        callbacks.ui_language = [this] { return ui_language_; };
        callbacks.setup = [this, with_hud]() -> Status {
            if (with_hud) {
                if (Status s = shell_->create_hud(); !s) return s;
                // Before the HUD's page is made: it loads once the main page has started.
                for (const auto& [event, payload] : early_events_) EXPECT_TRUE(shell_->app_handle()->emit(event, payload));
            }
            wait_for_page();
            return {};
        };
        auto created = DesktopShell::create(std::move(*ctx), std::move(callbacks));
        ASSERT_TRUE(created) << created.error();
        shell_ = std::move(*created);
        auto remote = shell_->register_instance();
        ASSERT_TRUE(remote);
        ASSERT_NE(*remote, shell::InstanceRole::handed_over);
        // A stuck page must not hang the test run.
        g_timeout_add_seconds(60, +[](gpointer self) -> gboolean {
            ADD_FAILURE() << "the steps did not finish";
            static_cast<BridgeTest*>(self)->shell_->quit(1);
            return G_SOURCE_REMOVE;
        }, this);
        EXPECT_EQ(shell_->run(), 0);
    }

    void wait_for_page() {
        shell_->evaluate_script(label_, "return document.readyState === 'complete' && typeof window.__koru === 'object';",
                                [this](Result<std::string> ready) {
                                    if (ready && *ready == "true") {
                                        next_step();
                                        return;
                                    }
                                    g_timeout_add(100, +[](gpointer self) -> gboolean {
                                        static_cast<BridgeTest*>(self)->wait_for_page();
                                        return G_SOURCE_REMOVE;
                                    }, this);
                                });
    }

    void next_step() {
        if (steps_.empty()) {
            shell_->quit(0);
            return;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        shell_->evaluate_script(label_, step.script,
                                [this, check = step.check, until = step.until](Result<std::string> answer) {
                                    check(answer);
                                    if (until) {
                                        wait_then_next_step(until);
                                    } else {
                                        next_step();
                                    }
                                });
    }

    // Outside the answer's own dispatch, so that the page's further messages come in.
    void wait_then_next_step(std::function<bool()> until) {
        struct Wait {
            BridgeTest* test;
            std::function<bool()> until;
            std::chrono::steady_clock::time_point end;
        };
        auto* wait = new Wait{this, std::move(until), std::chrono::steady_clock::now() + std::chrono::seconds(20)};
        g_timeout_add_full(G_PRIORITY_DEFAULT, 20, +[](gpointer data) -> gboolean {
            auto* w = static_cast<Wait*>(data);
            const bool reached = w->until();
            if (!reached && std::chrono::steady_clock::now() < w->end) return G_SOURCE_CONTINUE;
            EXPECT_TRUE(reached) << "the awaited state did not come";
            w->test->next_step();
            return G_SOURCE_REMOVE;
        }, wait, +[](gpointer data) { delete static_cast<Wait*>(data); });
    }

    static Step expect_json(std::string script, nlohmann::json expected) {
        return {std::move(script), [expected](const Result<std::string>& got) {
                    ASSERT_TRUE(got) << got.error();
                    EXPECT_EQ(nlohmann::json::parse(*got), expected) << *got;
                }};
    }

    // A command call from the page; its answer is the envelope text the shell replied.
    static std::string call(const std::string& cmd, const std::string& args_js) {
        return "return await window.webkit.messageHandlers.koru.postMessage({cmd: " + nlohmann::json(cmd).dump() +
               ", args: " + args_js + "});";
    }

    static nlohmann::json envelope(nlohmann::json value) { return nlohmann::json(value.dump()); }

    TempHome home_;
    std::optional<XDisplayLock> lock_;
    std::optional<PrivateBus> bus_;
    std::unique_ptr<DesktopShell> shell_;
    std::deque<Step> steps_;
    std::string label_;
    std::function<void(shell::AppContext&)> adjust_context_;
    bool real_settings_ = false;
    std::string ui_language_;
    std::vector<std::pair<std::string, std::string>> early_events_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(BridgeTest, PageLoadsFromTheSchemeAndCommandsComeBackAsEnvelopes) {
    std::deque<Step> steps;
    steps.push_back(expect_json("return location.href;", "koru://localhost/index.html"));
    steps.push_back(expect_json(call("echo", "{a: 1, b: 'ü'}"), envelope({{"ok", {{"a", 1}, {"b", "ü"}}}})));
    steps.push_back(expect_json(call("nope", "{}"), envelope({{"err", "unknown command: nope"}})));
    steps.push_back(expect_json(call("later", "{}"), envelope({{"ok", "from a worker"}})));
    steps.push_back(expect_json("return await window.webkit.messageHandlers.koru.postMessage('not an object');",
                                envelope({{"err", "コマンド名がありません"}})));
    // The shell's own services: refused beyond the grant, the updater without a feed.
    steps.push_back(expect_json(call("shell:process_exit", "{}"),
                                envelope({{"err", "Command process_exit not allowed by ACL"}})));
    // A page may read its window's size, but not change it.
    steps.push_back({"const r = JSON.parse(await window.webkit.messageHandlers.koru.postMessage("
                     "{cmd: 'shell:window_inner_size', args: {}}));"
                     "return [r, {width: Math.round(innerWidth * devicePixelRatio),"
                         " height: Math.round(innerHeight * devicePixelRatio)}];",
                     [](const Result<std::string>& got) {
                         ASSERT_TRUE(got) << got.error();
                         const auto answer = nlohmann::json::parse(*got);
                         ASSERT_TRUE(answer[0].contains("ok")) << *got;
                         EXPECT_EQ(answer[0]["ok"], answer[1]) << *got;
                         EXPECT_GT(answer[1]["width"].get<int>(), 0);
                     }});
    steps.push_back(expect_json(call("shell:window_set_size", "{width: 100, height: 100}"),
                                envelope({{"err", "Command window_set_size not allowed by ACL"}})));
    steps.push_back(expect_json(call("shell:updater_check", "{}"),
                                envelope({{"err", "アップデートの配信先が設定されていません"}})));
    steps.push_back(expect_json(call("shell:resource_close", "{rid: 1}"), envelope({{"ok", nullptr}})));
    // The scheme: exact paths with their types, 404 for anything else.
    steps.push_back(expect_json(
        "const r = await fetch('/index.html'); return [r.status, r.headers.get('Content-Type')];",
        nlohmann::json::array({200, "text/html; charset=utf-8"})));
    steps.push_back(expect_json("const r = await fetch('/index.htm'); return r.status;", 404));
    steps.push_back(expect_json("const r = await fetch('/'); return r.status;", 404));
    run_steps("main", std::move(steps));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "main:echo"), calls_.end());
    // The shell's services never reach the application's command table.
    EXPECT_EQ(std::find(calls_.begin(), calls_.end(), "main:shell:process_exit"), calls_.end());
}

// The application's own commands are not looked up in the policy: with one that
// grants nothing they still run, while every shell command is refused.
TEST_F(BridgeTest, OwnCommandsNeverConsultThePolicy) {
    adjust_context_ = [](shell::AppContext& ctx) { ctx.access_policy = shell::AccessPolicy{}; };
    std::deque<Step> steps;
    steps.push_back(expect_json(call("echo", "{a: 1}"), envelope({{"ok", {{"a", 1}}}})));
    steps.push_back(expect_json(call("app_version", "{}"), envelope({{"ok", "0.2.0"}})));
    steps.push_back(expect_json(call("shell:window_inner_size", "{}"),
                                envelope({{"err", "Command window_inner_size not allowed by ACL"}})));
    steps.push_back(expect_json(call("shell:process_restart", "{}"),
                                envelope({{"err", "Command process_restart not allowed by ACL"}})));
    run_steps("main", std::move(steps));
}

// A window labelled other than "main" and "hud" may call none of the shell's commands,
// and still all of the application's.
TEST_F(BridgeTest, AWindowOfAnotherLabelMayCallNoShellCommand) {
    adjust_context_ = [](shell::AppContext& ctx) { ctx.windows.at(0).label = "settings"; };
    std::deque<Step> steps;
    steps.push_back(expect_json(call("shell:window_inner_size", "{}"),
                                envelope({{"err", "Command window_inner_size not allowed by ACL"}})));
    steps.push_back(expect_json(call("shell:updater_check", "{}"),
                                envelope({{"err", "Command updater_check not allowed by ACL"}})));
    steps.push_back(expect_json(call("echo", "{}"), envelope({{"ok", nlohmann::json::object()}})));
    run_steps("settings", std::move(steps));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "settings:echo"), calls_.end());
}

TEST_F(BridgeTest, EventsReachEveryViewAsData) {
    const std::string payload = "\"</script>\\\");window.__hacked=1;//\\u2028 認識中…\"";
    std::deque<Step> steps;
    const std::string hook =
        "window.__got = []; const d = window.__koru.dispatch;"
        "window.__koru.dispatch = (n, p) => { window.__got.push([n, p]); d(n, p); }; return true;";
    steps.push_back(expect_json(hook, true));
    steps.push_back({"return true;", [this, payload](const Result<std::string>&) {
                         // From another thread, as the workers emit.
                         auto app = shell_->app_handle();
                         std::thread([app, payload] { EXPECT_TRUE(app->emit("status", payload)); }).join();
                     }});
    steps.push_back(expect_json(
        "for (let i = 0; i < 100 && window.__got.length === 0; i++) await new Promise(r => setTimeout(r, 20));"
        "return [window.__got, window.__hacked === undefined];",
        nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({"status", payload})}), true})));
    run_steps("main", std::move(steps));
}

TEST_F(BridgeTest, TheHudPageGetsEventsToo) {
    std::deque<Step> steps;
    steps.push_back(expect_json("return location.hash;", "#hud"));
    steps.push_back(expect_json(
        "window.__got = []; const d = window.__koru.dispatch;"
        "window.__koru.dispatch = (n, p) => { window.__got.push(n); d(n, p); }; return true;",
        true));
    steps.push_back({"return true;", [this](const Result<std::string>&) {
                         EXPECT_TRUE(shell_->app_handle()->emit("recording-changed", "true"));
                     }});
    steps.push_back(expect_json(
        "for (let i = 0; i < 100 && window.__got.length === 0; i++) await new Promise(r => setTimeout(r, 20));"
        "return window.__got;",
        nlohmann::json::array({"recording-changed"})));
    steps.push_back(expect_json(call("echo", "{}"), envelope({{"ok", nlohmann::json::object()}})));
    run_steps("hud", std::move(steps), /*with_hud=*/true);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_NE(std::find(calls_.begin(), calls_.end(), "hud:echo"), calls_.end());
}

// What the HUD's page shows, polled until it shows `expected` (or 5 s have passed),
// once the page listens and a command's answer has come back after its first calls.
std::string hud_shows_script(const std::string& expected) {
    return "const until = async (f, ms) => { for (let t = 0; t < ms && !f(); t += 20)"
           " await new Promise(r => setTimeout(r, 20)); return f(); };"
           "await until(() => document.body.classList.contains('hud-body'), 10000);"
           "await window.webkit.messageHandlers.koru.postMessage({cmd: 'echo', args: {}});"
           "await new Promise(r => setTimeout(r, 200));"
           "const shown = () => { const root = document.getElementById('root');"
           " if (root.querySelector('.hud > .hud-dot + canvas.hud-canvas')) return 'rec';"
           " const label = root.querySelector('.hud > .hud-spinner + .hud-label');"
           " if (label) return 'busy ' + label.textContent;"
           " return root.childElementCount === 0 ? 'idle' : root.innerHTML; };"
           "await until(() => shown() === " + nlohmann::json(expected).dump() + ", 5000);"
           "return shown();";
}

struct LateHudCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before_the_page;  // event, payload
    const char* shows;
};

void PrintTo(const LateHudCase& c, std::ostream* os) { *os << c.name; }

class LateHudPage : public BridgeTest, public ::testing::WithParamInterface<LateHudCase> {};

// Events sent before the HUD's page is there never reach it; once it listens, the shell
// hands it what the HUD shows now, and a take that has ended is never shown as recording.
TEST_P(LateHudPage, ShowsWhatTheHudShowsOnceItListens) {
    early_events_ = GetParam().before_the_page;
    std::deque<Step> steps;
    steps.push_back(expect_json(hud_shows_script(GetParam().shows), GetParam().shows));
    run_steps("hud", std::move(steps), /*with_hud=*/true);
}

INSTANTIATE_TEST_SUITE_P(
    Takes, LateHudPage,
    ::testing::Values(LateHudCase{"recording", {{"recording-changed", "true"}}, "rec"},
                      LateHudCase{"ended", {{"recording-changed", "true"}, {"recording-changed", "false"}},
                                  "busy 認識中…"},
                      LateHudCase{"formatting",
                                  {{"recording-changed", "true"},
                                   {"recording-changed", "false"},
                                   {"status", "\"認識中…\""},
                                   {"status", "\"AI整形中…\""}},
                                  "busy AI整形中…"},
                      LateHudCase{"done",
                                  {{"recording-changed", "true"}, {"recording-changed", "false"}, {"status", "\"\""}},
                                  "idle"}),
    [](const ::testing::TestParamInfo<LateHudCase>& info) { return std::string(info.param.name); });

// The shell's confirmation dialog open now (none: nullptr).
GtkWidget* open_confirmation() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
}

std::string button_label(GtkWidget* dialog, GtkResponseType response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const char* label = button != nullptr && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
    return label != nullptr ? label : "(none)";
}

// "すべて削除" asks through the shell's dialog: the main window's title, the page's
// text and buttons in the interface language. Esc declines and nothing is cleared;
// Enter confirms and the history is cleared.
TEST_F(BridgeTest, TheHistoryIsClearedOnlyThroughTheShellsDialogInTheInterfaceLanguage) {
    constexpr unsigned kEscape = 9, kReturn = 36;
    struct Case {
        const char* language;
        const char* history_tab;
        const char* message;
        const char* cancel;
        const char* ok;
        unsigned key;
        bool clears;
    };
    const Case cases[] = {
        {"ja", "履歴", "履歴をすべて削除します。よろしいですか？", "キャンセル", "OK", kEscape, false},
        {"en", "History", "Delete the entire history?", "Cancel", "OK", kReturn, true},
        {"zh", "历史", "确定要删除全部历史吗？", "取消", "确定", kEscape, false},
    };
    XWindows x;
    ASSERT_NE(x.display(), nullptr);
    int clears = 0;
    std::deque<Step> steps;
    for (const Case& c : cases) {
        clears += c.clears ? 1 : 0;
        // The user's language changes: the shell reads it, the page hears of it; the
        // history has its one entry again.
        steps.push_back({"return true;", [this, c](const Result<std::string>&) {
                             ui_language_ = c.language;
                             Settings settings;
                             settings.ui_language = c.language;
                             EXPECT_TRUE(shell_->app_handle()->emit("settings-changed", settings_to_compact_json(settings)));
                             EXPECT_TRUE(shell_->app_handle()->emit("history-changed", "null"));
                         }});
        // The history tab in that language, its entry, then "すべて削除" pressed once
        // this script has answered (the page waits in the dialog until it is answered).
        const std::string open_and_clear =
            "const until = async (f) => { for (let t = 0; t < 10000 && !f(); t += 20)"
            " await new Promise(r => setTimeout(r, 20)); if (!f()) throw new Error('timed out'); return f(); };"
            "const tab = await until(() => [...document.querySelectorAll('nav.tabs button')].find("
            " (b) => b.textContent === " + nlohmann::json(c.history_tab).dump() + "));"
            "tab.click();"
            "await until(() => document.querySelector('.history-item') &&"
            " !document.querySelector('.history-bar button.danger').disabled);"
            "setTimeout(() => document.querySelector('.history-bar button.danger').click(), 0);"
            "return true;";
        // The dialog: its words are checked, and once it has the focus the user answers
        // with a key; the next step begins when it has gone.
        struct Answering {
            bool seen = false;
            bool pressed = false;
        };
        auto answering = std::make_shared<Answering>();
        steps.push_back({open_and_clear,
                         [](const Result<std::string>& opened) { ASSERT_TRUE(opened) << opened.error(); },
                         [&x, c, answering]() -> bool {
                             GtkWidget* dialog = open_confirmation();
                             if (answering->pressed) return dialog == nullptr;
                             if (dialog == nullptr) return false;
                             if (!std::exchange(answering->seen, true)) {
                                 EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "KORU");
                                 gchar* text = nullptr;
                                 g_object_get(dialog, "text", &text, nullptr);
                                 EXPECT_STREQ(text, c.message);
                                 g_free(text);
                                 EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), c.cancel);
                                 EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), c.ok);
                             }
                             if (!gtk_window_is_active(GTK_WINDOW(dialog))) return false;
                             XTestFakeKeyEvent(x.display(), c.key, True, 0);
                             XTestFakeKeyEvent(x.display(), c.key, False, 0);
                             XSync(x.display(), False);
                             answering->pressed = true;
                             return false;
                         }});
        // A command sent after the answer comes back after any the answer sent; a
        // loaded machine may take its time to draw the emptied list.
        steps.push_back({"await window.webkit.messageHandlers.koru.postMessage({cmd: 'echo', args: {}});"
                         "const until = async (f) => { for (let t = 0; t < 30000 && !f(); t += 20)"
                         " await new Promise(r => setTimeout(r, 20)); return f(); };"
                         + std::string(c.clears ? "await until(() => !document.querySelector('.history-item'));" : "") +
                             "return document.querySelectorAll('.history-item').length;",
                         [this, c, clears, answering](const Result<std::string>& items) {
                             EXPECT_TRUE(answering->seen) << "no dialog of the shell's own";
                             EXPECT_TRUE(answering->pressed) << "the dialog never had the focus";
                             ASSERT_TRUE(items) << items.error();
                             EXPECT_EQ(*items, c.clears ? "0" : "1") << c.language;
                             std::lock_guard<std::mutex> lock(mutex_);
                             EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "main:history_clear"), clears)
                                 << c.language;
                         }});
    }
    run_steps("main", std::move(steps));
}

TEST_F(BridgeTest, ThePageCannotLeaveTheSchemeOrOpenWindows) {
    std::deque<Step> steps;
    for (const char* target : {"https://example.com/", "file:///etc/hostname", "about:blank", "data:text/html,x"}) {
        steps.push_back(expect_json(std::string("location.href = ") + nlohmann::json(target).dump() +
                                        "; await new Promise(r => setTimeout(r, 300)); return location.href;",
                                    "koru://localhost/index.html"));
    }
    steps.push_back(expect_json("const w = window.open('https://example.com/'); return w === null;", true));
    run_steps("main", std::move(steps));
}

TEST_F(BridgeTest, AClosedHudComesBackAtTheNextTake) {
    // Composited, so the idle HUD is shown (without a compositor it shows only during a take).
    Compositor compositor;
    XWindows x;
    ASSERT_NE(x.display(), nullptr);
    Window hud = 0;
    const std::string settle = "await new Promise(r => setTimeout(r, 400)); return true;";
    const auto hud_viewable = [&] {
        hud = x.find(::getpid(), "KORU HUD");
        return x.viewable(hud);
    };
    std::deque<Step> steps;
    steps.push_back({"return true;", [&](const Result<std::string>&) { shell_->place_hud(); }});
    steps.push_back({settle, [&](const Result<std::string>&) {
                         ASSERT_TRUE(hud_viewable());
                         x.request_close(hud);  // what Alt+F4 sends
                     }});
    steps.push_back({settle, [&](const Result<std::string>&) {
                         EXPECT_FALSE(hud_viewable()) << "a close request hides the HUD";
                         auto app = shell_->app_handle();
                         std::thread([app] { app->show_hud(); }).join();  // a take starts
                     }});
    steps.push_back({settle, [&](const Result<std::string>&) {
                         EXPECT_TRUE(hud_viewable());
                         const auto [sw, sh] =
                             std::make_pair(DisplayWidth(x.display(), 0), DisplayHeight(x.display(), 0));
                         EXPECT_EQ(x.position(hud), std::make_pair((sw - 120) / 2, sh - 30 - 90));
                     }});
    run_steps("hud", std::move(steps), /*with_hud=*/true);
}

// The update box's restart: the program image starts again in the same process, with
// the same arguments and the environment the user gave it. Here the image is this test
// program: started again, it finds the mark in its environment, notes that it ran, and
// ends (see SetUp).
TEST_F(BridgeTest, RestartRunsTheProgramAgainWithItsArguments) {
    const std::filesystem::path mark_file = home_.path() / "restart-mark";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("KORU_TEST_RESTART_MARK", mark_file.c_str(), 1);
        ::setenv("KORU_TEST_RESTARTED", "1", 1);
        // A setting this image made for itself is not handed on: the new image makes
        // its own.
        ::unsetenv("KORU_TEST_OWN_SETTING");
        platform::set_own_environment_default("KORU_TEST_OWN_SETTING", "koru's");
        std::deque<Step> steps;
        steps.push_back({call("shell:process_restart", "{}"), [](const Result<std::string>&) {}});
        run_steps("main", std::move(steps));
        std::_Exit(3);  // the restart did not happen
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file_bytes(mark_file), "restarted");
    EXPECT_EQ(read_file_bytes(mark_file.string() + ".own"), "unset");
}

// The update box in the real page, end to end: this test program, copied into a
// temporary per-user install as its bin/koru, is started from there as a start at
// login would start it (so that it is the install's running image), shows the settings
// tab, finds 0.3.0 on a loopback feed, installs it and relaunches. The release holds
// the real program: the relaunch starts it in the same process, with the main window
// shown, and it ends the old image's web processes; the downloaded package is gone.
TEST_F(BridgeTest, TheUpdateBoxFindsInstallsAndRelaunches) {
    const char* feed = std::getenv("KORU_TEST_UPDATE_FEED");
    const char* key = std::getenv("KORU_TEST_UPDATE_PUBKEY");
    const char* children_file = std::getenv("KORU_TEST_OLD_CHILDREN");
    if (feed != nullptr && key != nullptr && children_file != nullptr) {
        // Inside the install: drive the box.
        adjust_context_ = [feed = std::string(feed), key = std::string(key)](shell::AppContext& ctx) {
            ctx.updater.endpoints = {feed};
            ctx.updater.pubkey = key;
        };
        real_settings_ = true;
        const std::string poll =
            "for (let i = 0; i < 400; i++) { const r = probe(); if (r !== null) return r;"
            " await new Promise(r => setTimeout(r, 50)); } return 'timed out';";
        std::deque<Step> steps;
        // The page draws its tabs after its script has started: wait for them.
        steps.push_back(expect_json(
            "const probe = () => { const t = document.querySelectorAll('nav.tabs button')[1];"
            " if (!t) return null; t.click(); return true; };" + poll,
            true));
        steps.push_back(expect_json(
            "const probe = () => { const b = document.querySelector('.update-box button');"
            " return b && !b.disabled ? b.textContent : null; };" + poll,
            "更新を確認"));
        steps.push_back(expect_json(
            "document.querySelector('.update-box button').click();"
            "const probe = () => { const e = document.querySelector('.update-box .error');"
            " if (e) return 'error: ' + e.textContent;"
            " const b = document.querySelector('.update-box button.primary'); return b ? b.textContent : null; };" +
                poll,
            "更新する (v0.3.0)"));
        // The web processes of this image, for the test outside to look for later.
        steps.push_back({"return true;", [children_file](const Result<std::string>&) {
                             std::string pids;
                             for (pid_t child : children_of(::getpid())) pids += std::to_string(child) + "\n";
                             write_file_bytes(children_file, pids);
                         }});
        steps.push_back(expect_json(
            "document.querySelector('.update-box button.primary').click();"
            "const probe = () => { const e = document.querySelector('.update-box .error');"
            " return e ? 'error: ' + e.textContent : null; };" + poll,
            "the relaunch never returns"));
        run_steps("main", std::move(steps));
        return;
    }

    // Outside: the install, the feed and the signed release of the real program.
    namespace fs = std::filesystem;
    const fs::path dir = home_.path() / "update";
    const fs::path root = dir / "opt" / "koru";
    const fs::path tmp = dir / "tmp";
    fs::create_directories(root / "bin");
    fs::create_directories(tmp);
    fs::copy_file("/proc/self/exe", root / "bin" / "koru");
    write_file_bytes(root / ".koru-user-install", "0.2.0\n");
    const MinisignKey signing = make_minisign_key(dir, "release");
    const std::string real_program = read_file_bytes(KORU_PROGRAM);
    const fs::path package = make_release_tarball(dir, "0.3.0", real_program);
    const std::string package_bytes = read_file_bytes(package);
    std::string document;
    LoopbackHttpServer server([&](const HttpRequest& r) {
        if (r.target == "/latest.json") return HttpResponse::json(200, document);
        if (r.target == "/" + package.filename().string())
            return HttpResponse::text(200, package_bytes, "application/gzip");
        return HttpResponse::text(404, "");
    });
    nlohmann::ordered_json doc;
    doc["version"] = "0.3.0";
    doc["notes"] = "notes";
    doc["pub_date"] = "2026-12-16T12:00:00Z";
    doc["platforms"]["linux-x86_64"] = {{"url", server.url("/" + package.filename().string())},
                                        {"signature", sign_release(signing, package, "0.3.0")}};
    document = doc.dump();

    const fs::path old_children = dir / "old-children.txt";
    // Started with its output in a file and waited for by its own pid, in a process
    // group of its own that the test ends.
    const std::string filter = "--gtest_filter=BridgeTest.TheUpdateBoxFindsInstallsAndRelaunches";
    const fs::path log = dir / "inner.log";
    const std::string program = (root / "bin" / "koru").string();
    const pid_t inner = ::fork();
    if (inner == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this test, ended however
        ::setenv("KORU_TEST_UPDATE_FEED", server.url("/latest.json").c_str(), 1);
        ::setenv("KORU_TEST_UPDATE_PUBKEY", signing.pubkey.c_str(), 1);
        ::setenv("KORU_TEST_OLD_CHILDREN", old_children.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // The display stays this test's, through the restart too.
        ::setenv(XDisplayLock::kHeldByParentVariable, "1", 1);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(program.c_str(), program.c_str(), filter.c_str(), "--autostart", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    const auto arguments = [&] {
        std::string args = read_file_bytes("/proc/" + std::to_string(inner) + "/cmdline");
        std::replace(args.begin(), args.end(), '\0', ' ');
        return args;
    };
    const auto tail = [&] {
        const std::string output = read_file_bytes(log);
        return output.substr(output.size() - std::min<std::size_t>(output.size(), 6000));
    };
    int status = -1;
    bool ended = false;
    const auto still_running = [&] {
        if (!ended && ::waitpid(inner, &status, WNOHANG) == inner) ended = true;
        return !ended;
    };
    // The old image runs with "--autostart"; the restart's new program without it.
    const bool relaunched = wait_until(
        [&] { return !still_running() || arguments() == program + " " + filter + " "; }, std::chrono::seconds(120));
    ASSERT_TRUE(relaunched && !ended) << "no relaunch: " << arguments() << "\n" << tail();
    // Its set-up step is done once the engine check reports (the old image never
    // writes that line); by then the old image's windows are long gone with its
    // connection, and the new main window is shown and stays so.
    EXPECT_TRUE(wait_until([&] { return read_file_bytes(log).find("[whisper]") != std::string::npos; },
                           std::chrono::seconds(60)))
        << tail();
    XWindows x;
    EXPECT_TRUE(wait_until([&] { return x.viewable(x.find(inner, "KORU")); }, std::chrono::seconds(30)))
        << "the new program shows no main window\n" << tail();
    EXPECT_EQ(read_file_bytes(log).find("自動起動のためウィンドウは非表示"), std::string::npos) << tail();

    std::vector<pid_t> old;
    for (std::size_t start = 0, end; (end = read_file_bytes(old_children).find('\n', start)) != std::string::npos;
         start = end + 1)
        old.push_back(static_cast<pid_t>(std::stol(read_file_bytes(old_children).substr(start, end - start))));
    EXPECT_FALSE(old.empty()) << "the old image had no web processes";
    for (pid_t child : old)
        EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(child)); }, std::chrono::seconds(30)))
            << "process " << child << " of the old image is still there: "
            << read_file_bytes("/proc/" + std::to_string(child) + "/stat");
    EXPECT_TRUE(read_file_bytes(root / "bin" / "koru") == real_program) << "the new program is installed";
    EXPECT_TRUE(wait_until([&] { return !fs::exists(root.string() + ".previous"); }, std::chrono::seconds(30)))
        << "the new version has started once: the previous folder goes";
    for (const auto& e : fs::directory_iterator(tmp))
        EXPECT_FALSE(e.path().filename().string().starts_with("koru-update-")) << "left behind: " << e.path();

    ::kill(-inner, SIGKILL);  // the new program and its web processes
    if (!ended) ::waitpid(inner, &status, 0);
}

}  // namespace
}  // namespace koru::testing
