// The GTK 3 + WebKitGTK implementation of DesktopShell, shared by the files that each
// hold one of its roles: the application and its single-instance guard
// (desktop_shell.cpp), the windows and their web views (windows.cpp), the HUD
// (hud_window.cpp), the page bridge (page_bridge.cpp), the tray (tray.cpp) and the
// watch on pages that stop answering (page_watch.cpp). The "koru:" scheme it serves
// lives in asset_scheme.h. Only these files include it; all of it runs on the main
// thread but the AppHandle's posting.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib names a macro "Status"; these files mean koru::Status.
#undef Status

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/desktop_shell.h"
#include "shell/exported_menu.h"
#include "shell/hud_activity.h"
#include "shell/hud_placement.h"
#include "shell/shell_services.h"
#include "shell/sound_output_watch.h"
#include "shell/status_notifier_item.h"
#include "shell/tray_host_watch.h"
#include "shell/xembed_tray_icon.h"
#include "shell/xembed_tray_watch.h"

namespace koru::shell {

class GtkShell;

// The AppHandle the core uses. Everything it does is posted to the main loop; once
// the shell is gone the posts are refused. Any thread may post; the shell pointer is
// set, cleared and used on the main thread only, so a post never waits for the main
// thread (which may be running script in the pages at that moment).
class ShellAppHandle final : public AppHandle, public std::enable_shared_from_this<ShellAppHandle> {
public:
    explicit ShellAppHandle(GtkShell* shell) : shell_(shell) {}

    Status emit(std::string_view event, std::string payload_json) override;
    bool post_to_main(std::function<void()> task) override;
    void show_hud() override;

    // Main thread.
    void detach() {
        attached_.store(false);
        shell_ = nullptr;
    }

private:
    friend class GtkShell;
    std::atomic<bool> attached_{true};
    GtkShell* shell_;  // main thread only
};

struct View {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* web = nullptr;  // the HUD's only once its page is made
    WebKitUserContentManager* content = nullptr;
};

class GtkShell final : public DesktopShell {
public:
    GtkShell(AppContext context, ShellCallbacks callbacks, bool have_bus);
    ~GtkShell() override;

    // ---- the application (desktop_shell.cpp) ----
    Result<InstanceRole> register_instance() override;
    int run() override;
    void quit(int code) override;
    std::shared_ptr<AppHandle> app_handle() override { return handle_; }

    // ---- the tray (tray.cpp) ----
    Status create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                       std::function<void(const std::string&)> on_menu) override;

    // ---- the HUD (hud_window.cpp) ----
    Status create_hud() override;
    void place_hud() override;

    // ---- windows (windows.cpp) ----
    bool set_ignore_mouse(const std::string& label) override;
    bool has_window(const std::string& label) const override;
    bool hide_window(const std::string& label) override;
    void show_main_window() override;

    // ---- the page bridge (page_bridge.cpp) ----
    void evaluate_script(const std::string& label, const std::string& script,
                         std::function<void(Result<std::string>)> done) override;

    // Used by the AppHandle, on the main thread.
    void deliver_event(const std::string& event, const std::string& payload_json);

private:
    // ---- application start ----

    void on_activate();

    // ---- windows and views ----

    View* find_view(const std::string& label) const;
    // The window; for the main window also its web view with the page loading. The
    // HUD's web view and page follow once the main page has sent its first command.
    View* create_view(const WindowConfig& config, bool hud);
    // The window about to be shown: made again, with its page, when another program
    // destroyed it since (nullptr for a window that was never made).
    View* view_to_show(const std::string& label);
    // A window of ours is destroyed (koru does that only once another client has
    // destroyed its X window): nothing may use it or its web view again.
    void on_window_destroyed(GtkWidget* window);
    // The main window is made (or made again) and shown once the tray is decided to be
    // nowhere, so that koru never runs on without a window and without an icon.
    void show_main_window_without_tray();
    // The HUD's window and page, ready to be placed and shown (at start-up, and again
    // after another program destroyed it).
    View* make_hud_window();
    void add_web_view(View& view, bool hud);
    void load_page(View& view, const std::string& uri, bool hud);
    static void apply_empty_input_shape(GtkWidget* window);
    // A page's confirmation, answered with a dialog of the shell's own (confirm_dialog.h);
    // other script dialogs are left to WebKit.
    static gboolean on_script_dialog(WebKitWebView* web, WebKitScriptDialog* asked, gpointer self);
    GdkPixbuf* icon_pixbuf();
    void set_window_icon(GtkWindow* window);

    // ---- the HUD without a compositing manager ----

    void apply_hud_activity(const HudActivity::Change& change);
    void on_composited_changed(bool composited);
    void load_pending_hud();
    // The main page's first command has been answered, or the latest moment for that
    // has passed: the HUD's page loads, once.
    void main_page_started();
    // The whole monitor rectangle (not its work area) in physical pixels.
    static MonitorGeometry describe(GdkMonitor* monitor);

    // ---- the HUD's cue sounds ----

    // A cue reaches the HUD's page only while the sound output can take it, and only
    // once a running server has answered a question asked just before; each change of
    // the output is told to that page ("sound-output"), which then plays its next cue
    // on a new audio context, except a server falling silent: closing that context
    // would wait for it.
    bool cues_can_play_now() const;
    void deliver_cue(const std::string& payload_json);
    void on_sound_output(SoundOutput output);

    // ---- pages that stop answering (page_watch.cpp) ----

    // The pages' audio was just asked to start or end (a cue, a renewed context): for a
    // few seconds the shell makes sure that the pages still answer, and ends their web
    // process when they do not, so that they load again in a new one.
    void watch_pages_for_a_while();
    void ask_pages();
    void on_page_answer(std::uint64_t question);
    void on_pages_silent();
    void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason);
    void stop_watching_pages();

    // ---- the tray ----

    enum class TrayKind { status_notifier, xembed, none };
    // Chooses where the icon shows from what the session offers, each time that changes.
    void update_tray();
    // The tray menu, from a click on the XEmbed icon (`trigger`) or at a host's (x, y).
    void popup_tray_menu(const GdkEvent* trigger, int x, int y);
    // The page reads window.__koru.trayHost (set before its own script runs, and again
    // with each change) and follows the event "tray-host".
    void tell_pages_tray_host(bool present);
    std::string tray_host_flag_script() const;
    // The view's page reads the flag before its own script runs (nothing before the
    // first tell_pages_tray_host).
    void set_tray_host_script(View& view);
    bool closing_main_ends_program() const;
    // A folder only this process uses, under the user's runtime folder.
    std::string write_tray_icon();

    // ---- the page bridge ----

    void run_in_pages(const std::string& script);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data);
    void call_shell_service(const std::string& label, const std::string& name, const nlohmann::json& args,
                            const BridgeReply& reply);

    friend class ShellAppHandle;

    AppContext context_;
    ShellCallbacks callbacks_;
    bool have_bus_;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<View>> views_;
    std::map<std::string, WindowConfig> window_configs_;  // each window made, to make it again
    std::map<std::string, bool> view_ignores_mouse_;
    std::function<void(const std::string&)> on_tray_menu_;
    std::shared_ptr<ShellAppHandle> handle_;
    std::unique_ptr<ShellServices> services_;
    bool activated_ = false;
    bool first_answered_ = false;
    bool main_page_started_ = false;
    std::filesystem::path tray_dir_;
    std::string tray_tooltip_;
    GtkWidget* tray_menu_ = nullptr;
    std::unique_ptr<ExportedMenu> exported_menu_;
    std::unique_ptr<StatusNotifierItem> status_item_;
    std::unique_ptr<XEmbedTrayWatch> xembed_tray_;
    std::unique_ptr<XEmbedTrayIcon> xembed_icon_;
    std::unique_ptr<TrayHostWatch> tray_host_;
    std::optional<bool> status_notifier_host_;  // nullopt until the watcher has answered
    std::optional<bool> status_item_accepted_;  // the watcher took the item; nullopt until it answered
    std::optional<TrayKind> tray_kind_;         // nullopt until decided
    std::optional<bool> pages_tray_host_;       // what the pages were last told
    HudActivity hud_activity_;
    bool composited_ = true;
    bool hud_placed_ = false;  // the HUD has had its first placement since it was made
    std::string pending_hud_uri_;
    std::unique_ptr<SoundOutputWatch> sound_output_;
    SoundOutput sound_output_told_ = SoundOutput::unknown;  // the watch's last answer
    GCancellable* page_watch_cancel_ = nullptr;
    std::uint64_t page_questions_ = 0;
    std::uint64_t page_question_ = 0;  // the question out, 0 when none
    guint page_answer_limit_ = 0;
    guint page_ask_again_ = 0;
    std::chrono::steady_clock::time_point page_watch_until_{};
    int exit_code_ = 0;
    bool ending_ = false;  // quit() was asked for
};

}  // namespace koru::shell
