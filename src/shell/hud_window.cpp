// The HUD window: made by the set-up step, placed at the bottom centre of the monitor
// under the cursor, and without a compositing manager shown only while a take runs.
// Its page plays the cue sounds, while the sound output can take them and a running
// sound server answers.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/asset_scheme.h"
#include "shell/gtk_shell.h"
#include "util/log.h"

namespace koru::shell {

Status GtkShell::create_hud() {
    View* view = make_hud_window();
    if (view == nullptr) return Err("HUD window could not be created");
    // Without a compositing manager the transparent HUD would be a black box, so
    // there it is shown only while a take is recorded or processed.
    GdkScreen* screen = gtk_widget_get_screen(view->window);
    composited_ = gdk_screen_is_composited(screen);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen* sc, gpointer self) {
                         static_cast<GtkShell*>(self)->on_composited_changed(gdk_screen_is_composited(sc));
                     }),
                     this);
    sound_output_ = std::make_unique<SoundOutputWatch>([this](SoundOutput output) { on_sound_output(output); });
    // The same watch tells the recorder of a new input, for a capture that is not running.
    sound_output_->set_on_new_input([this] {
        if (callbacks_.sound_input_changed) callbacks_.sound_input_changed();
    });
    return {};
}

View* GtkShell::make_hud_window() {
    View* view = create_view(hud_window_config(), /*hud=*/true);
    if (view == nullptr) return nullptr;
    // Ready to be shown; place_hud shows it where it belongs, so it never flashes
    // up in a corner first.
    if (view->web != nullptr) gtk_widget_show(GTK_WIDGET(view->web));
    gtk_widget_realize(view->window);
    hud_placed_ = false;
    return view;
}

bool GtkShell::cues_can_play_now() const {
    return sound_output_ != nullptr && cues_can_play(sound_output_->output());
}

void GtkShell::deliver_cue(const std::string& payload_json) {
    if (!cues_can_play_now()) return;
    const std::string script = event_dispatch_script("cue", payload_json);
    // Without a server nothing can wait (WebKit's sink fails at once and falls back).
    if (sound_output_->output() != SoundOutput::present) {
        run_in_pages(script);
        watch_pages_for_a_while();
        return;
    }
    // A server that stopped answering since (a suspend, a stuck device) would hold
    // WebKit's sink, and the pages with it, until it answers: the cue waits for the
    // server's answer to a question, and is dropped when none comes in time.
    sound_output_->ask([this, script](bool answered) {
        if (!answered) return;
        run_in_pages(script);
        watch_pages_for_a_while();
    });
}

void GtkShell::on_sound_output(SoundOutput output) {
    if (output == SoundOutput::unknown) return;
    // Said at each change; a start with an output says nothing.
    const SoundOutput before = std::exchange(sound_output_told_, output);
    if (output == SoundOutput::none) log_info("sound", "音の出力先がないため、合図音を鳴らしません");
    if (output == SoundOutput::no_server) log_info("sound", "サウンドサーバーが見つかりません");
    if (output == SoundOutput::silent) log_info("sound", "サウンドサーバーが応答しないため、合図音を鳴らしません");
    if (output == SoundOutput::present && before == SoundOutput::none)
        log_info("sound", "音の出力先が見つかったため、合図音を鳴らします");
    if (output == SoundOutput::present && before == SoundOutput::no_server)
        log_info("sound", "サウンドサーバーに接続しました");
    if (output == SoundOutput::present && before == SoundOutput::silent)
        log_info("sound", "サウンドサーバーが応答したため、合図音を鳴らします");
    // The page's audio context may wait for a server that does not answer when it is
    // closed: it is renewed once the server answers again.
    if (output == SoundOutput::silent) return;
    // Whatever the page's audio context was made on may be gone or changed: the page
    // makes a new one for its next cue.
    View* hud = find_view("hud");
    if (hud == nullptr || hud->web == nullptr || !on_our_scheme(webkit_web_view_get_uri(hud->web))) return;
    const std::string script = event_dispatch_script("sound-output", cues_can_play(output) ? "true" : "false");
    webkit_web_view_evaluate_javascript(hud->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    watch_pages_for_a_while();
}

void GtkShell::place_hud() {
    View* view = view_to_show("hud");
    if (view == nullptr) return;
    GdkDisplay* display = gdk_display_get_default();
    std::vector<MonitorGeometry> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        monitors.push_back(describe(gdk_display_get_monitor(display, i)));
    std::optional<CursorPosition> cursor;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
        int px = 0, py = 0;
        gdk_device_get_position(pointer, nullptr, &px, &py);
        // GDK reports the pointer in its scaled coordinates; the placement works in
        // physical pixels, like the monitor rectangles below.
        const int scale = std::max(1, gtk_widget_get_scale_factor(view->window));
        cursor = CursorPosition{static_cast<double>(px) * scale, static_cast<double>(py) * scale};
    }
    std::optional<MonitorGeometry> current;
    if (GdkWindow* gdk_window = gtk_widget_get_window(view->window))
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk_window)) current = describe(m);
    const HudPlacement plan =
        plan_hud_placement(place_hud_position(cursor, monitors, current), !std::exchange(hud_placed_, true));
    if (plan.move_to) {
        // GTK positions windows in its own (scaled) coordinates.
        const int scale = std::max(1, gtk_widget_get_scale_factor(view->window));
        gtk_window_move(GTK_WINDOW(view->window), plan.move_to->x / scale, plan.move_to->y / scale);
    }
    if (!plan.show || (!composited_ && !hud_activity_.active())) return;
    gtk_widget_show(view->window);
    gtk_window_set_keep_above(GTK_WINDOW(view->window), TRUE);
}

void GtkShell::apply_hud_activity(const HudActivity::Change& change) {
    if (change.timer_ms) {
        struct Expiry {
            GtkShell* shell;
            std::uint64_t id;
        };
        g_timeout_add_full(G_PRIORITY_DEFAULT, *change.timer_ms,
                           +[](gpointer data) -> gboolean {
                               auto* expiry = static_cast<Expiry*>(data);
                               expiry->shell->apply_hud_activity(expiry->shell->hud_activity_.timer_expired(expiry->id));
                               return G_SOURCE_REMOVE;
                           },
                           new Expiry{this, change.timer_id}, +[](gpointer data) { delete static_cast<Expiry*>(data); });
    }
    if (composited_) return;
    View* hud = change.active ? view_to_show("hud") : find_view("hud");
    if (hud == nullptr) return;
    if (change.active && !gtk_widget_get_visible(hud->window)) {
        gtk_widget_show(hud->window);
        gtk_window_set_keep_above(GTK_WINDOW(hud->window), TRUE);
    } else if (!change.active && gtk_widget_get_visible(hud->window)) {
        gtk_widget_hide(hud->window);
    }
}

void GtkShell::on_composited_changed(bool composited) {
    if (composited == composited_) return;
    composited_ = composited;
    View* hud = find_view("hud");
    if (hud == nullptr) return;
    if (composited) {
        place_hud();
    } else if (!hud_activity_.active()) {
        gtk_widget_hide(hud->window);
    }
}

void GtkShell::load_pending_hud() {
    if (pending_hud_uri_.empty()) return;
    const std::string uri = std::move(pending_hud_uri_);
    pending_hud_uri_.clear();
    View* view = find_view("hud");
    if (view == nullptr || view->web != nullptr) return;
    add_web_view(*view, /*hud=*/true);
    gtk_widget_show(GTK_WIDGET(view->web));
    load_page(*view, uri, /*hud=*/true);
}

MonitorGeometry GtkShell::describe(GdkMonitor* monitor) {
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    MonitorGeometry m;
    m.x = r.x * scale;
    m.y = r.y * scale;
    m.width = static_cast<std::uint32_t>(std::max(0, r.width * scale));
    m.height = static_cast<std::uint32_t>(std::max(0, r.height * scale));
    m.scale = scale;
    return m;
}

}  // namespace koru::shell
