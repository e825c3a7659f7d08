// The sound output and the HUD's cues: the watch that follows a real PulseAudio's sinks
// and the server itself, and the program beside a sound server that has no output at
// all, goes away or stops answering, where a cue must never stop the pages (the HUD, the
// status, the main window's drawing), and where an output or a server that appears or
// answers later gets the cues.
#include <gtest/gtest.h>

#include <glib.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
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
        case SoundOutput::silent: return os << "silent";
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
    EXPECT_FALSE(shell::cues_can_play(SoundOutput::silent));
}

// What `ask` told, once it has (the main loop runs meanwhile).
std::optional<bool> told_within(SoundOutputWatch& watch, std::chrono::milliseconds limit) {
    std::optional<bool> told;
    watch.ask([&](bool answered) { told = answered; });
    wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return told.has_value();
    }, limit, 5ms);
    return told;
}

// A server that stops answering (stopped, as one stuck after a suspend) while connected:
// a question before a cue goes unanswered within its limit, the output is silent, and
// the server's answer after it goes on brings the output back.
TEST(SoundOutputWatch, AServerThatStopsAnsweringIsSilentUntilItAnswersAgain) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("out"));
    ScopedEnvVar pulse("PULSE_SERVER", server.address());
    std::vector<SoundOutput> told;
    SoundOutputWatch watch([&](SoundOutput output) { told.push_back(output); });
    ASSERT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    EXPECT_EQ(told_within(watch, 20s), std::optional<bool>(true));

    server.pause();
    EXPECT_EQ(told_within(watch, 20s), std::optional<bool>(false));
    EXPECT_EQ(watch.output(), SoundOutput::silent);
    server.resume();
    EXPECT_TRUE(watch_says(watch, SoundOutput::present)) << watch.output();
    EXPECT_EQ(told_within(watch, 20s), std::optional<bool>(true));
    EXPECT_EQ(told, (std::vector<SoundOutput>{SoundOutput::present, SoundOutput::silent, SoundOutput::present}));
}

// A server that stops while a request of the watch is out, the connection itself or a
// listing of its sinks, is there and stuck: when libpulse gives up on the request (after
// half a minute) the output is silent, not absent and not without a sink (either would
// let a cue or a new audio context go to the page, and WebKit's sink would wait for the
// server), and it comes back when the server answers.
struct StuckRequest {
    const char* name;
    bool connected_first;  // the watch had an answer before the server stopped
};

void PrintTo(const StuckRequest& r, std::ostream* os) { *os << r.name; }

class SoundOutputWatchStuck : public ::testing::TestWithParam<StuckRequest> {};

TEST_P(SoundOutputWatchStuck, IsSilentUntilTheServerAnswers) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("out"));
    ScopedEnvVar pulse("PULSE_SERVER", server.address());
    std::vector<SoundOutput> told;
    std::optional<SoundOutputWatch> watch;
    if (GetParam().connected_first) {
        watch.emplace([&](SoundOutput output) { told.push_back(output); });
        ASSERT_TRUE(watch_says(*watch, SoundOutput::present)) << watch->output();
        // A sink comes: the server tells the watch, which then lists the sinks, as soon
        // as its main loop runs, with the server stopped. (The question after it makes
        // sure that the server has sent its news.)
        ASSERT_TRUE(server.add_sink("second"));
        ASSERT_TRUE(server.pactl("info"));
        server.pause();
    } else {
        server.pause();
        watch.emplace([&](SoundOutput output) { told.push_back(output); });
    }
    const SoundOutput before = watch->output();
    EXPECT_TRUE(wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return watch->output() != before;
    }, 90s, 20ms));
    EXPECT_EQ(watch->output(), SoundOutput::silent);
    server.resume();
    EXPECT_TRUE(watch_says(*watch, SoundOutput::present)) << watch->output();
    std::vector<SoundOutput> expected{SoundOutput::silent, SoundOutput::present};
    if (GetParam().connected_first) expected.insert(expected.begin(), SoundOutput::present);
    EXPECT_EQ(told, expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, SoundOutputWatchStuck,
                         ::testing::Values(StuckRequest{"Connection", false}, StuckRequest{"SinkListing", true}),
                         [](const ::testing::TestParamInfo<StuckRequest>& info) { return info.param.name; });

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

// Makes window `w` wider and waits up to `limit` for its page to draw the new part: it
// then shows the page's background, as a spot that was inside the window before does
// (both are beside the page's content). Empty when it was drawn, else what was seen.
std::string widened_and_drawn(XWindows& x, Window w, std::chrono::milliseconds limit) {
    Display* d = x.display();
    const auto [width, height] = x.size(w);
    XResizeWindow(d, w, width + 160, height + 30);
    XSync(d, False);
    if (!wait_until([&] { return x.size(w) == std::make_pair(width + 160, height + 30); }, 10s))
        return "the window did not take its new size";
    Rgb inside, added;
    if (wait_until([&] {
            inside = pixel_of(x, w, width - 40, height - 40);
            added = pixel_of(x, w, width + 120, height - 40);
            return inside == added && !(inside == Rgb{});
        }, limit))
        return {};
    std::ostringstream seen;
    seen << "the window's new part was not drawn: " << added << ", the page's " << inside;
    return seen.str();
}

// The sounds played on a sound server, counted as they end, through a libpulse
// subscription of the test's own on a thread of its own. A cue plays on one stream that
// is let go (uncorked) once its sound is ready and ends when the page suspends its audio
// context again; the sink makes and ends another stream just before it, which never
// plays.
class PlaybackLog {
public:
    explicit PlaybackLog(const std::string& address) : loop_(pa_threaded_mainloop_new()) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "koru-test-playback-log");
        pa_context_set_state_callback(context_, &PlaybackLog::on_state, this);
        pa_context_set_subscribe_callback(context_, &PlaybackLog::on_event, this);
        pa_context_connect(context_, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(loop_);
    }
    ~PlaybackLog() {
        pa_threaded_mainloop_lock(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    PlaybackLog(const PlaybackLog&) = delete;
    PlaybackLog& operator=(const PlaybackLog&) = delete;

    // The subscription is in place: every stream from now on is counted.
    bool ready() const { return wait_until([&] { return subscribed_.load(); }, 20s); }
    // How many streams have played and ended.
    int played() const { return played_; }
    // `then` runs, on the log's thread, in the moment the server tells of the next
    // stream's start.
    void at_next_stream(std::function<void()> then) {
        pa_threaded_mainloop_lock(loop_);
        at_next_stream_ = std::move(then);
        pa_threaded_mainloop_unlock(loop_);
    }
    // Every stream that started has ended: nothing plays, nor is about to.
    bool quiet() const { return started_ == ended_; }

private:
    static void on_state(pa_context* context, void* self) {
        if (pa_context_get_state(context) != PA_CONTEXT_READY) return;
        pa_operation* o = pa_context_subscribe(
            context, PA_SUBSCRIPTION_MASK_SINK_INPUT,
            +[](pa_context*, int success, void* log) {
                if (success) static_cast<PlaybackLog*>(log)->subscribed_ = true;
            },
            self);
        if (o != nullptr) pa_operation_unref(o);
    }

    // On the loop's thread, as are all the callbacks.
    static void on_event(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* self) {
        auto* log = static_cast<PlaybackLog*>(self);
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (log->playing_.erase(index) > 0) ++log->played_;
            ++log->ended_;
            return;
        }
        if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
            ++log->started_;
            if (log->at_next_stream_) std::exchange(log->at_next_stream_, nullptr)();
        }
        // Whether the stream plays now (it is asked at each change).
        pa_operation* o = pa_context_get_sink_input_info(
            context, index,
            +[](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
                if (eol == 0 && info != nullptr && info->corked == 0)
                    static_cast<PlaybackLog*>(self)->playing_.insert(info->index);
            },
            self);
        if (o != nullptr) pa_operation_unref(o);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    std::set<uint32_t> playing_;  // streams that have played and not yet ended
    std::function<void()> at_next_stream_;
    std::atomic<bool> subscribed_{false};
    std::atomic<int> started_{0}, ended_{0}, played_{0};
};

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

    // A wider window is drawn whole.
    const std::string drawn = widened_and_drawn(x_, main, 20s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "no-sound-output-resized.png"));
    EXPECT_TRUE(drawn.empty()) << drawn;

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
// and the next cue plays on the new server. The web process can then wait for its audio
// without a limit (WebKit's pipeline of a cue from before), which stops the pages: the
// shell loads them again in a new one, so the window draws again.
TEST_F(ProgramTest, WhileTheSoundServerIsGoneThePagesGoOnAndTheNextServerGetsTheCues) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("first"));
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Program p({}, {}, {{"PULSE_SERVER", server.address()}, {"KORU_STARTUP_TRACE", "1"}});
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    const Window hud = wait_created(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    // The first take begins once the HUD's page listens: one begun before is drawn once
    // the page is there, but its start cue was sent to no page.
    ASSERT_TRUE(hud_page_listens(p)) << p.err();
    Display* d = x_.display();
    // Whether the program's web process of the moment plays on the server.
    const auto cue_reached = [&] {
        const pid_t web = web_process_of(p);
        return web != 0 && has_client_in(server, web);
    };

    ASSERT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    EXPECT_TRUE(wait_until(cue_reached, 20s))
        << "the cue never reached the sound server\n" << server.pactl_output("list clients");
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();

    // No server for a while: the take is drawn (WebKit plays on another output, or none).
    server.stop();
    ASSERT_TRUE(wait_said(p, "[sound] サウンドサーバーが見つかりません")) << p.out();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out() << p.err();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();

    // The new server: the window draws after the next take began, and a take's cue
    // plays there.
    server.start();
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("second"));
    ASSERT_TRUE(wait_said(p, "[sound] サウンドサーバーに接続しました")) << p.out();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out() << p.err();
    const std::string drawn = widened_and_drawn(x_, main, 60s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "sound-server-back.png"));
    EXPECT_TRUE(drawn.empty()) << drawn << "\n" << p.out() << p.err();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out() << p.err();
    EXPECT_TRUE(wait_until(cue_reached, 20s))
        << "the cue never reached the new sound server\n" << server.pactl_output("list clients") << p.err();
    release_hotkey(d);
    quit_through_tray(p);
}


// The sound server stops answering while koru stays connected to it (stopped, as one
// stuck after a suspend, a Bluetooth switch or on a device that hangs), once while the
// key is down and once before it goes down: the takes are drawn on the HUD, the main
// window draws after a resize, the program says why the cues are withheld, and once the
// server answers again the next take's cue plays on it.
TEST_F(ProgramTest, WhileTheSoundServerDoesNotAnswerThePagesGoOnAndItsAnswerBringsTheCuesBack) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("out"));
    PlaybackLog sounds(server.address());
    ASSERT_TRUE(sounds.ready());
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Program p({}, {}, {{"PULSE_SERVER", server.address()}, {"KORU_STARTUP_TRACE", "1"}});
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    const Window hud = wait_created(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    // The first take begins once the HUD's page listens: its cues go to that page.
    ASSERT_TRUE(hud_page_listens(p)) << p.err();
    Display* d = x_.display();
    const std::string silent = "[sound] サウンドサーバーが応答しないため、合図音を鳴らしません";
    const std::string answered = "[sound] サウンドサーバーが応答したため、合図音を鳴らします";
    const auto [width, height] = x_.size(main);

    // The server stops once the take's first cue has played.
    ASSERT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    ASSERT_TRUE(wait_until([&] { return sounds.played() >= 1 && sounds.quiet(); }, 20s))
        << "the cue never played on the sound server";
    server.pause();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();
    EXPECT_TRUE(wait_said(p, silent)) << p.out();
    std::string drawn = widened_and_drawn(x_, main, 20s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "silent-sound-server-key-down.png"));
    EXPECT_TRUE(drawn.empty()) << drawn << "\n" << p.out();

    // It answers again: the next take's cue plays on it.
    server.resume();
    EXPECT_TRUE(wait_said(p, answered)) << p.out();
    XResizeWindow(d, main, width, height);
    XSync(d, False);
    ASSERT_TRUE(wait_until([&] { return x_.size(main) == std::make_pair(width, height); }, 10s));
    int before = sounds.played();
    ASSERT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return sounds.played() > before && sounds.quiet(); }, 20s))
        << "the cue never reached the sound server again\n" << p.out();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();
    // The take's second cue has played too.
    ASSERT_TRUE(wait_until([&] { return sounds.played() >= before + 2 && sounds.quiet(); }, 20s))
        << "the take's last cue never played on the sound server";

    // The server stops before the key goes down.
    server.pause();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out();
    EXPECT_TRUE(wait_said(p, silent, 2)) << p.out();
    drawn = widened_and_drawn(x_, main, 20s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "silent-sound-server.png"));
    EXPECT_TRUE(drawn.empty()) << drawn << "\n" << p.out();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();
    // The stream gave the take nothing: the HUD says that there is no input device.
    EXPECT_TRUE(wait_until([&] { return hud_shows_a_long_status(x_, hud); }, 20s, 20ms))
        << "the HUD never showed the status\n" << p.out();

    server.resume();
    EXPECT_TRUE(wait_said(p, answered, 2)) << p.out();
    before = sounds.played();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return sounds.played() > before; }, 20s))
        << "the cue never reached the sound server again\n" << p.out();
    release_hotkey(d);
    quit_through_tray(p);
}

// The sound server stops in the moment a cue starts to play on it, after it answered
// the question before that cue: WebKit then waits for it on the web process's main
// thread. The pages are loaded again in a new web process within seconds, draw, and go
// on with the takes; once the server answers, the cues play on it again.
TEST_F(ProgramTest, ASoundServerThatStopsAsACueStartsHoldsThePagesOnlyUntilTheyAreLoadedAgain) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(server.add_sink("out"));
    PlaybackLog sounds(server.address());
    ASSERT_TRUE(sounds.ready());
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Program p({}, {}, {{"PULSE_SERVER", server.address()}, {"KORU_STARTUP_TRACE", "1"}});
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    const Window hud = wait_created(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    // The first take begins once the HUD's page listens: its cues go to that page.
    ASSERT_TRUE(hud_page_listens(p)) << p.err();
    Display* d = x_.display();

    // A take with its cues, on pages that are ready.
    ASSERT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    ASSERT_TRUE(wait_until([&] { return sounds.played() >= 1 && sounds.quiet(); }, 20s)) << p.out();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();
    ASSERT_TRUE(wait_until([&] { return sounds.played() >= 2 && sounds.quiet(); }, 20s)) << p.out();

    std::atomic<bool> paused{false};
    sounds.at_next_stream([&] {
        server.pause();
        paused = true;
    });
    ASSERT_TRUE(press_until_recording(d, p)) << p.out() << p.err();
    ASSERT_TRUE(wait_until([&] { return paused.load(); }, 20s)) << "no cue started to play\n" << p.out();
    const std::string drawn = widened_and_drawn(x_, main, 60s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "sound-server-stopped-at-a-cue.png"));
    EXPECT_TRUE(drawn.empty()) << drawn << "\n" << p.out() << p.err();
    EXPECT_NE(p.err().find("[shell] ページが応答しないため、ページを読み込み直します"), std::string::npos) << p.err();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();
    // The take's last cue is held back: the server does not answer.
    EXPECT_TRUE(wait_said(p, "[sound] サウンドサーバーが応答しないため、合図音を鳴らしません")) << p.out();

    // The new pages draw the next take, with the server still stopped.
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << "the HUD never drew the take\n" << p.out();
    ASSERT_TRUE(release_and_wait_for_the_end(d, p)) << p.out();

    server.resume();
    EXPECT_TRUE(wait_said(p, "[sound] サウンドサーバーが応答したため、合図音を鳴らします")) << p.out() << p.err();
    const int before = sounds.played();
    EXPECT_TRUE(hold_until_the_hud_draws_the_meter(x_, hud, p)) << p.out() << p.err();
    EXPECT_TRUE(wait_until([&] { return sounds.played() > before; }, 20s))
        << "the cue never reached the sound server again\n" << p.out();
    release_hotkey(d);
    quit_through_tray(p);
}

}  // namespace
}  // namespace koru::testing
