// The sound output and the HUD's cues: the watch that follows a real PulseAudio's sinks
// and the server itself, and the program beside a sound server that has no output at
// all or goes away, where a cue must never stop the pages (the HUD, the status, the main
// window's drawing), and where an output or a server that appears later gets the cues.
#include <gtest/gtest.h>

#include <glib.h>

#include <vector>

// The program's own headers come before Xlib's, whose macro "Status" shell_env.h undoes.
#include "shell/fake_bus_services.h"
#include "shell/sound_output_watch.h"
#include "support/env_vars.h"
#include "support/private_sound_server.h"

#include <X11/extensions/XTest.h>

#include "shell/hud_take.h"
#include "shell/program_fixture.h"

namespace koru::shell {

// For the tests' messages (found by argument-dependent lookup).
std::ostream& operator<<(std::ostream& os, SoundOutput output) {
    switch (output) {
        case SoundOutput::unknown: return os << "unknown";
        case SoundOutput::none: return os << "none";
        case SoundOutput::present: return os << "present";
        case SoundOutput::no_server: return os << "no_server";
    }
    return os;
}

}  // namespace koru::shell

namespace koru::testing {
namespace {

using namespace std::chrono_literals;
using shell::SoundOutput;
using shell::SoundOutputWatch;

bool have_pulseaudio() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

// Runs the main loop the watch lives on until `watch` says `output`.
bool watch_says(const SoundOutputWatch& watch, SoundOutput output) {
    return wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return watch.output() == output;
    }, 20s, 20ms);
}

TEST(SoundOutputWatch, FollowsTheSinksOfTheServerAndTheServerGoingAndComing) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ScopedEnvVar pulse("PULSE_SERVER", server.address());
    std::vector<SoundOutput> told;
    SoundOutputWatch watch([&](SoundOutput output) { told.push_back(output); });

    EXPECT_TRUE(watch_says(watch, SoundOutput::none)) << watch.output();
    ASSERT_TRUE(server.add_sink("first"));
    EXPECT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    ASSERT_TRUE(server.remove_sinks());
    EXPECT_TRUE(watch_says(watch, SoundOutput::none)) << watch.output();
    // The server goes, and another one comes on the same address, with a sink.
    server.stop();
    EXPECT_TRUE(watch_says(watch, SoundOutput::no_server)) << watch.output();
    server.start();
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("second"));
    EXPECT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    EXPECT_EQ(told, (std::vector<SoundOutput>{SoundOutput::none, SoundOutput::present, SoundOutput::none,
                                              SoundOutput::no_server, SoundOutput::present}));
}

// Runs the main loop the watch lives on until `done` holds.
bool loop_until(const std::function<bool()>& done) {
    return wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
    }, 20s, 20ms);
}

// The inputs, for the microphone: a source that appears, a new default source and a
// server that comes back are news; the server found at the start, with the source it
// has then, is not.
TEST(SoundOutputWatch, TellsOfEachNewInputButNotOfWhatItFindsAtTheStart) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("first"));
    ScopedEnvVar pulse("PULSE_SERVER", server.address());
    int news = 0;
    SoundOutputWatch watch([](SoundOutput) {});
    watch.set_on_new_input([&] { ++news; });
    ASSERT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    EXPECT_EQ(news, 0);

    // A source appears (the monitor of a new sink), then becomes the default.
    ASSERT_TRUE(server.pactl("load-module module-null-sink sink_name=second"));
    EXPECT_TRUE(loop_until([&] { return news > 0; }));
    int before = news;
    ASSERT_TRUE(server.pactl("set-default-source second.monitor"));
    EXPECT_TRUE(loop_until([&] { return news > before; }));

    // The server goes, and another one comes on the same address: its source is new.
    server.stop();
    ASSERT_TRUE(watch_says(watch, SoundOutput::no_server)) << watch.output();
    before = news;
    server.start();
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("third"));
    EXPECT_TRUE(loop_until([&] { return news > before; }));
}

TEST(SoundOutputWatch, WithoutAServerSaysSoAndCuesMayPlay) {
    ScopedEnvVar pulse("PULSE_SERVER", "unix:/nonexistent/koru-no-pulse");
    SoundOutputWatch watch([](SoundOutput) {});
    EXPECT_TRUE(watch_says(watch, SoundOutput::no_server)) << watch.output();
    // WebKit's sink then fails at once and it falls back to another one.
    EXPECT_TRUE(shell::cues_can_play(SoundOutput::no_server));
    EXPECT_TRUE(shell::cues_can_play(SoundOutput::present));
    EXPECT_FALSE(shell::cues_can_play(SoundOutput::none));
    EXPECT_FALSE(shell::cues_can_play(SoundOutput::unknown));
}

// The HUD's page shows a status text too long for the pill: its pale letters run on to
// the right end ("認識中…" ends before the middle), which here is "入力デバイスが見つかりません".
bool hud_shows_a_long_status(XWindows& x, Window hud) {
    if (!x.viewable(hud)) return false;
    const auto [left, top] = x.position(hud);
    const std::vector<Rgb> pixels = screen_pixels(x.display(), left, top, kHudWidth, kHudHeight);
    int pale = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Rgb& c = pixels[i];
        if (static_cast<int>(i % kHudWidth) >= 90 && c.r > 100 && c.g > 190 && c.b > 190) ++pale;
    }
    return pale >= 3;
}

// The program's web process (0 when there is none).
pid_t web_process_of(const Program& p) {
    for (pid_t child : children_of(p.pid()))
        if (read_file_bytes("/proc/" + std::to_string(child) + "/comm").rfind("WebKitWebProces", 0) == 0) return child;
    return 0;
}

// Whether the sound server has a client in process `pid`.
bool has_client_in(const PrivateSoundServer& server, pid_t pid) {
    return server.pactl_output("list clients").find("application.process.id = \"" + std::to_string(pid) + "\"") !=
           std::string::npos;
}

// A sound server without any sink or source, and sound feedback on (the default): the
// take shows on the HUD and its status reaches the page, the main window draws again
// after a resize, and an output that appears later brings the cues back.
TEST_F(ProgramTest, BesideASoundServerWithNoOutputThePagesKeepDrawingAndALaterOutputGetsTheCues) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Program p({}, {}, {{"PULSE_SERVER", server.address()}});
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    const Window hud = wait_created(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    Display* d = x_.display();

    // The take: the HUD shows its meter while the key is down, then the status.
    const bool meter = hold_until_the_hud_draws_the_meter(x_, hud, p);
    release_hotkey(d);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "no-sound-output-take.png"));
    ASSERT_TRUE(meter) << "the HUD never drew the take\n" << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return hud_shows_a_long_status(x_, hud); }, 20s, 20ms))
        << "the HUD never showed the status\n" << p.out();
    EXPECT_TRUE(wait_said(p, "[sound] 音の出力先がないため、合図音を鳴らしません")) << p.out();

    // A wider window is drawn whole: its new part shows the page's background, as a spot
    // that was inside the window before does (both are beside the page's content).
    const auto [width, height] = x_.size(main);
    XResizeWindow(d, main, width + 160, height + 30);
    XSync(d, False);
    ASSERT_TRUE(wait_until([&] { return x_.size(main) == std::make_pair(width + 160, height + 30); }, 10s));
    Rgb inside, added;
    const bool drawn = wait_until([&] {
        inside = pixel_of(x_, main, width - 40, height - 40);
        added = pixel_of(x_, main, width + 120, height - 40);
        return inside == added && !(inside == Rgb{});
    }, 20s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "no-sound-output-resized.png"));
    EXPECT_TRUE(drawn) << "the window's new part was not drawn: " << added << ", the page's " << inside;

    // An output (and an input) appears: the next take is drawn and its cue plays.
    ASSERT_TRUE(server.add_sink("late"));
    EXPECT_TRUE(wait_said(p, "[sound] 音の出力先が見つかったため、合図音を鳴らします")) << p.out();
    const pid_t web = web_process_of(p);
    ASSERT_NE(web, 0) << "no web process";
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return has_client_in(server, web); }, 20s))
        << "the cue never reached the sound server\n" << server.pactl_output("list clients");
    release_hotkey(d);
    quit_through_tray(p);
}

// The sound server ends while koru runs, and later another one starts, as when
// PulseAudio or PipeWire is stopped and started again: the takes in between are drawn,
// and the next cue plays on the new server.
TEST_F(ProgramTest, WhileTheSoundServerIsGoneThePagesGoOnAndTheNextServerGetsTheCues) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("first"));
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Program p({}, {}, {{"PULSE_SERVER", server.address()}, {"KORU_STARTUP_TRACE", "1"}});
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    const Window hud = wait_created(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    // The first take begins once the HUD's page listens: one begun before is drawn once
    // the page is there, but its start cue was sent to no page.
    ASSERT_TRUE(wait_until([&] { return p.err().find("[startup-trace] hud-page-listen ") != std::string::npos; }, 30s))
        << p.err();
    const pid_t web = web_process_of(p);
    ASSERT_NE(web, 0) << "no web process";
    Display* d = x_.display();

    ASSERT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return has_client_in(server, web); }, 20s))
        << "the cue never reached the sound server\n" << server.pactl_output("list clients");
    const int ended = times_said(p, "[hotkey] ⏹ 録音停止 → 認識へ");
    release_hotkey(d);
    ASSERT_TRUE(wait_said(p, "[hotkey] ⏹ 録音停止 → 認識へ", ended + 1)) << p.out();

    // No server for a while: the take is drawn (WebKit plays on another output, or none).
    server.stop();
    ASSERT_TRUE(wait_said(p, "[sound] サウンドサーバーが見つかりません")) << p.out();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out() << p.err();
    const int ended_again = times_said(p, "[hotkey] ⏹ 録音停止 → 認識へ");
    release_hotkey(d);
    ASSERT_TRUE(wait_said(p, "[hotkey] ⏹ 録音停止 → 認識へ", ended_again + 1)) << p.out();

    // The new server.
    server.start();
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("second"));
    ASSERT_TRUE(wait_said(p, "[sound] サウンドサーバーに接続しました")) << p.out();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return has_client_in(server, web); }, 20s))
        << "the cue never reached the new sound server\n" << server.pactl_output("list clients");
    release_hotkey(d);
    quit_through_tray(p);
}

}  // namespace
}  // namespace koru::testing
