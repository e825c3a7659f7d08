// The program as a user starts it, on the test X display with a session bus of its own:
// its windows, the HUD's behaviour, closing to hide, the hand-over of a second launch
// and the second launch that the bus cannot hand over (one koru per data folder all the
// same), a start at login, and the start without an X display. The tray has tests of its own
// (tray_test.cpp).
#include <gtest/gtest.h>

// The program's own headers come before Xlib's, whose macro "Status" shell_env.h undoes.
#include "config/settings.h"
#include "config/settings_file.h"
#include "secret/protections.h"
#include "shell/fake_bus_services.h"

#include <X11/extensions/XTest.h>

#include "shell/hud_take.h"
#include "shell/program_fixture.h"

namespace koru::testing {
namespace {

using namespace std::chrono_literals;

const char* const kNoBus = "unix:path=/nonexistent/koru-test-bus";
const std::string kHandedOver = "[startup] 既に起動しているため、既存のウィンドウを表示します";
const std::string kAlreadyRunning = "[startup] 既に起動しているため、このまま終了します";
const std::string kWithoutBus = "[startup] D-Bus セッションバスがないため、もう一度起動しても既存のウィンドウは表示されません";

TEST_F(ProgramTest, StartsWithMainWindowAndAClickThroughHudThatNeverTakesTheFocus) {
    Compositor compositor;
    Program p;
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    EXPECT_EQ(x_.size(main), std::make_pair(900, 640));
    const Window hud = wait_window(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    EXPECT_EQ(x_.size(hud), std::make_pair(120, 30));
    // Bottom centre of the one monitor, 90 pixels above its bottom edge.
    const auto [sw, sh] = x_.screen_size();
    EXPECT_TRUE(wait_until([&] { return x_.position(hud) == std::make_pair((sw - 120) / 2, sh - 30 - 90); }, 5s))
        << x_.position(hud).first << "," << x_.position(hud).second;
    // Every click passes through, and the window never asks for the focus.
    EXPECT_TRUE(wait_until([&] { return x_.input_rectangles(hud) == 0; }, 5s));
    EXPECT_EQ(x_.accepts_focus(hud), std::optional<bool>(false));
    EXPECT_NE(x_.active_window(), hud);

    // Once set-up has opened the history, keep a picture of the screen for the run's artifacts.
    EXPECT_TRUE(wait_until([&] { return p.out().find("[history] DB: ") != std::string::npos; })) << p.out();
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "shell-screenshot.png"));
    quit_through_tray(p);
}

TEST_F(ProgramTest, ClosingHidesAndASecondLaunchHandsOverAndRaisesTheMainWindow) {
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    ASSERT_TRUE(watcher.ok());
    // Composited, so the idle HUD is shown and its close can be seen.
    Compositor compositor;
    Program first;
    const Window main = wait_window(first, "KORU");
    ASSERT_NE(main, 0u) << first.err();
    const Window hud = wait_window(first, "KORU HUD");

    x_.request_close(main);
    EXPECT_TRUE(closed_to_hidden(first, main)) << "closing a window must not end the program";
    x_.request_close(hud);
    EXPECT_TRUE(closed_to_hidden(first, hud)) << "closing a window must not end the program";

    Program second({"--autostart"});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.err();
    EXPECT_EQ(x_.find(second.pid(), "KORU"), 0u) << "the second launch made a window";
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main); }, 10s));
    EXPECT_TRUE(wait_until([&] { return x_.active_window() == main; }, 10s));
    EXPECT_EQ(times_said(first, kHandedOver), 1) << first.out();
    EXPECT_EQ(second.out().find(kAlreadyRunning), std::string::npos) << "the bus hands over first\n" << second.out();
    quit_through_tray(first);
}

TEST_F(ProgramTest, StartAtLoginKeepsTheMainWindowHidden) {
    // In a session with a tray: without one the window would come back (tray_test.cpp).
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    ASSERT_TRUE(watcher.ok());
    Program p({"--verbose", "--autostart"});
    ASSERT_NE(wait_created(p, "KORU HUD"), 0u) << p.err();
    EXPECT_TRUE(wait_until([&] {
        return p.out().find("[startup] 自動起動のためウィンドウは非表示（トレイに常駐）\n") != std::string::npos;
    }));
    const Window main = wait_created(p, "KORU");
    EXPECT_TRUE(wait_until([&] { return !x_.viewable(main); }, 10s));
    // "show" from the tray brings it back.
    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "ウィンドウを表示"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main); }, 10s));
    quit_through_tray(p);
}

TEST_F(ProgramTest, ArgumentsThatOnlyResembleTheLoginFlagHideNothing) {
    Program p({"--AUTOSTART", "--autostart=1"});
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    EXPECT_EQ(p.out().find("自動起動"), std::string::npos);
    quit_through_tray(p);
}

TEST_F(ProgramTest, WithoutASessionBusRunsAndSaysALaterLaunchCannotBringItForward) {
    Program p({}, {}, {{"DBUS_SESSION_BUS_ADDRESS", kNoBus}});
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    EXPECT_TRUE(wait_said(p, kWithoutBus, 1, 5s)) << p.out();
    EXPECT_TRUE(p.running());
}

TEST_F(ProgramTest, ALockThatCannotBeTakenStopsNoStart) {
    std::filesystem::create_directories(home_.data_dir() / "koru.lock");  // a folder in the file's place
    Program p;
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    EXPECT_NE(p.err().find("[startup] 多重起動防止のロックを取得できません: "), std::string::npos) << p.err();
    quit_through_tray(p);
}

// ---- a second launch that the bus cannot hand over ----

// A shell with no session bus address and no bus to start for it: its own empty runtime
// folder (no "bus" socket there), a dbus-launch that fails in the way of GLib's, and no
// accessibility bridge, whose libdbus would start a bus for the X display by its own
// path (which then outlives the test and names itself on the display).
class ShellWithoutBusAddress {
public:
    ShellWithoutBusAddress() : dir_(make_temp_dir("koru-no-bus-shell")) {
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::create_directories(dir_ / "bin");
        write_file_bytes(dir_ / "bin" / "dbus-launch", "#!/bin/sh\nexit 1\n");
        std::filesystem::permissions(dir_ / "bin" / "dbus-launch", std::filesystem::perms::owner_all);
    }
    ~ShellWithoutBusAddress() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::pair<std::string, std::string>> env() const {
        const char* path = std::getenv("PATH");
        return {{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"NO_AT_BRIDGE", "1"},
                {"PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    }

private:
    std::filesystem::path dir_;
};

enum class SecondLaunch { after_the_bus_ended, without_the_bus_address, on_another_bus, beside_a_koru_without_bus };

struct UnguardedLaunchCase {
    const char* tag;
    SecondLaunch launch;
};

const UnguardedLaunchCase kUnguardedLaunchCases[] = {
    {"AfterTheBusEndedUnderTheRunningKoru", SecondLaunch::after_the_bus_ended},
    {"FromAShellWithoutTheBusAddress", SecondLaunch::without_the_bus_address},
    {"OnAnotherSessionBus", SecondLaunch::on_another_bus},
    {"WithABusBesideAKoruThatHasNone", SecondLaunch::beside_a_koru_without_bus},
};

class SecondLaunchWithoutHandOver : public ProgramTest, public ::testing::WithParamInterface<UnguardedLaunchCase> {};

TEST_P(SecondLaunchWithoutHandOver, SaysKoruAlreadyRunsAndEndsWithZero) {
    const SecondLaunch launch = GetParam().launch;
    std::vector<std::pair<std::string, std::string>> first_env;
    if (launch == SecondLaunch::beside_a_koru_without_bus) first_env = {{"DBUS_SESSION_BUS_ADDRESS", kNoBus}};
    Program first({}, {}, first_env);
    const Window main = wait_window(first, "KORU");
    ASSERT_NE(main, 0u) << first.err();

    std::optional<PrivateBus> other_bus;
    std::optional<ShellWithoutBusAddress> shell;
    std::vector<std::string> unset;
    std::vector<std::pair<std::string, std::string>> env;
    switch (launch) {
        case SecondLaunch::after_the_bus_ended:
            bus_->end();
            ASSERT_TRUE(wait_until([&] {
                return first.err().find("[shell] D-Bus セッションバスとの接続が切れました") != std::string::npos;
            })) << first.err();
            break;
        case SecondLaunch::without_the_bus_address:
            shell.emplace();
            unset = {"DBUS_SESSION_BUS_ADDRESS"};
            env = shell->env();
            break;
        case SecondLaunch::on_another_bus:
            other_bus.emplace();  // the test's session bus from here on
            ASSERT_TRUE(other_bus->ok());
            break;
        case SecondLaunch::beside_a_koru_without_bus:
            break;
    }
    Program second({}, unset, env);
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.out() << second.err();
    EXPECT_EQ(times_said(second, kAlreadyRunning), 1) << second.out() << second.err();
    EXPECT_EQ(second.out().find(kWithoutBus), std::string::npos) << second.out();
    EXPECT_EQ(x_.find(second.pid(), "KORU"), 0u) << "the second launch made a window";
    EXPECT_TRUE(first.running()) << first.err();
    EXPECT_EQ(first.out().find(kHandedOver), std::string::npos) << first.out();
}

INSTANTIATE_TEST_SUITE_P(Launches, SecondLaunchWithoutHandOver, ::testing::ValuesIn(kUnguardedLaunchCases),
                         [](const ::testing::TestParamInfo<UnguardedLaunchCase>& info) {
                             return std::string(info.param.tag);
                         });

TEST_F(ProgramTest, AStartRemovesWhatKilledReportAndExportSavesLeft) {
    // A process id that has ended, as a save killed half-way leaves it in its name.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string ended = std::to_string(child);
    const auto reports = home_.data_dir() / "reports", exports = home_.data_dir() / "exports";
    const auto stale_report = reports / (".report-20261216-101500.json.tmp-" + ended + "-0");
    const auto stale_export = exports / (".koru-history-20261216-101500.csv.tmp-" + ended + "-0");
    // This test's own process stands for another koru that is saving right now.
    const auto saving = reports / (".report-20261216-101501.json.tmp-" + std::to_string(::getpid()) + "-0");
    for (const auto& file : {stale_report, stale_export, saving}) {
        std::filesystem::create_directories(file.parent_path());
        write_file_bytes(file, "dictated words");
    }
    Program p;
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    EXPECT_TRUE(wait_until([&] {
        return p.out().find("[config] 前回の保存の一時ファイルを削除しました: 2件\n") != std::string::npos;
    }, 20s)) << p.out();
    EXPECT_FALSE(std::filesystem::exists(stale_report));
    EXPECT_FALSE(std::filesystem::exists(stale_export));
    EXPECT_TRUE(std::filesystem::exists(saving));
    quit_through_tray(p);
}

TEST_F(ProgramTest, WithoutACompositorTheHudShowsOnlyWhileATakeRunsAndFollowsTheCompositor) {
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    std::optional<Compositor> compositor(std::in_place);
    Program p;
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    // Composited: the idle HUD is there, transparent.
    const Window hud = wait_window(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();

    // The compositing manager goes: the idle HUD would be a black box, so it hides.
    compositor.reset();
    EXPECT_TRUE(wait_until([&] { return !x_.viewable(hud); }, 10s));

    // A take shows it; once the take has been dealt with, it hides again.
    // The hotkey's thread says nothing once it listens: a press it missed is made again,
    // as a user would.
    ASSERT_TRUE(wait_until([&] {
        XTestFakeKeyEvent(x_.display(), 108, True, 0);
        XFlush(x_.display());
        if (wait_said(p, "[hotkey] ▶ 録音開始", 1, 5s)) return true;
        XTestFakeKeyEvent(x_.display(), 108, False, 0);
        XFlush(x_.display());
        return false;
    }, 30s)) << p.out();
    // The key goes up once the HUD shows the take; what the take holds does not matter.
    EXPECT_TRUE(wait_until([&] { return x_.viewable(hud); }, 10s)) << p.out() << p.err();
    XTestFakeKeyEvent(x_.display(), 108, False, 0);
    XFlush(x_.display());
    EXPECT_TRUE(wait_until([&] { return !x_.viewable(hud); }, 30s)) << p.out() << p.err();

    // The compositor comes back: the idle HUD is shown again.
    compositor.emplace();
    EXPECT_TRUE(wait_until([&] { return x_.viewable(hud); }, 10s));
    quit_through_tray(p);
}

// A take pressed as soon as the hotkey is watched, while the HUD's page is still
// loading: once the page is there it draws the take's meter, the key still down.
// The start-up marks tell when the page began to listen; a start on which the take
// came later is tried again (the take must begin first for the test to mean anything).
TEST_F(ProgramTest, ATakeBegunWhileTheHudPageLoadsIsDrawnOnceThePageIsThere) {
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Display* d = x_.display();
    for (int attempt = 1;; ++attempt) {
        Program p({}, {}, {{"KORU_STARTUP_TRACE", "1"}});
        ASSERT_TRUE(wait_until([&] { return p.out().find("[hotkey] 監視キー: ") != std::string::npos; }, 30s, 2ms))
            << p.out() << p.err();
        ASSERT_TRUE(press_until_recording(d, p, 200ms)) << p.out() << p.err();
        const bool page_was_listening = p.err().find("[startup-trace] hud-page-listen ") != std::string::npos;
        if (page_was_listening && attempt < 3) {
            release_hotkey(d);
            quit_through_tray(p);
            continue;
        }
        ASSERT_FALSE(page_was_listening) << "the HUD's page was there before every take began\n" << p.err();
        const Window hud = wait_created(p, "KORU HUD");
        ASSERT_NE(hud, 0u) << p.err();
        const bool drawn = wait_until([&] { return hud_draws_the_meter(x_, hud); }, 30s, 20ms);
        EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "hud-take-begun-while-loading.png"));
        release_hotkey(d);
        EXPECT_TRUE(drawn) << "the HUD never drew the take begun while its page loaded\n" << p.out() << p.err();
        quit_through_tray(p);
        return;
    }
}

// The value of `name` in the environment a process started with ("" when absent).
std::string start_environment_value(pid_t pid, const std::string& name) {
    const std::string environ = read_file_bytes("/proc/" + std::to_string(pid) + "/environ");
    const std::string key = name + "=";
    for (std::size_t at = 0; at < environ.size();) {
        const std::size_t end = std::min(environ.find('\0', at), environ.size());
        if (environ.compare(at, key.size(), key) == 0) return environ.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

TEST_F(ProgramTest, WebProcessesDrawWithTheProcessorUnlessTheUserChoseOtherwise) {
    constexpr const char* kVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    const struct {
        std::optional<std::string> users;
        std::string web_process_gets;
    } cases[] = {{std::nullopt, "1"}, {"0", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.users.value_or("(unset)"));
        FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
        std::vector<std::pair<std::string, std::string>> set;
        if (c.users) set.emplace_back(kVariable, *c.users);
        Program p({}, c.users ? std::vector<std::string>{} : std::vector<std::string>{kVariable}, set);
        ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
        pid_t web = 0;
        ASSERT_TRUE(wait_until([&] {
            for (pid_t child : children_of(p.pid()))
                if (read_file_bytes("/proc/" + std::to_string(child) + "/comm").rfind("WebKitWebProces", 0) == 0)
                    web = child;
            return web != 0;
        }, 20s)) << p.err();
        EXPECT_EQ(start_environment_value(web, kVariable), c.web_process_gets);
        quit_through_tray(p);
    }
}

TEST_F(ProgramTest, WithNoStoredKeyAStartNeverAsksTheKeyring) {
    HungService keyring(bus_->address(), "org.freedesktop.secrets");
    ASSERT_TRUE(keyring.ok());
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    // The start-up marks show how far the start has come: the settings read (the key
    // would be opened right after, on the same thread) and the page's first answer.
    Program p({}, {}, {{"KORU_STARTUP_TRACE", "1"}});
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    ASSERT_NE(wait_created(p, "KORU HUD"), 0u) << p.err();
    EXPECT_TRUE(wait_until([&] {
        const std::string err = p.err();
        return err.find("[startup-trace] settings ") != std::string::npos &&
               err.find("[startup-trace] hud-page-load ") != std::string::npos;
    })) << p.err();
    quit_through_tray(p);
    // The process is gone, so whatever it would have asked has been asked.
    EXPECT_EQ(keyring.calls(), 0);
    EXPECT_EQ(p.out().find("[secret]"), std::string::npos) << p.out();
}

TEST_F(ProgramTest, AStoredKeyIsOpenedWhileTheWindowsAndTheTrayAlreadyAnswer) {
    // A key sealed with the key file's key; the keyring on this bus never answers.
    Settings settings = default_settings();
    settings.ai.api_key = "sk-test-stored-key";
    KeyFileProtection key_file;
    ASSERT_TRUE(save_settings(settings, key_file));
    HungService keyring(bus_->address(), "org.freedesktop.secrets");
    ASSERT_TRUE(keyring.ok());
    FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
    Program p;
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    // The main loop serves the tray menu while the keyring is still being waited for.
    ASSERT_TRUE(wait_until([&] { return keyring.calls() > 0; }, 10s));
    bool tray_answered = false;
    std::string secret_line_before;
    wait_until([&] {
        secret_line_before = p.out();
        if (secret_line_before.find("[secret]") != std::string::npos) return true;
        tray_answered = click_tray_item(bus_->address(), "ウィンドウを表示");
        return tray_answered;
    }, 10s);
    EXPECT_TRUE(tray_answered) << "the tray did not answer before the keyring wait ended";
    EXPECT_EQ(secret_line_before.find("[secret]"), std::string::npos) << secret_line_before;
    // Then the keyring's silence sends the key to the key file, which opens it.
    EXPECT_TRUE(wait_until([&] { return p.out().find("[secret] 鍵の保存先: key-file") != std::string::npos; }, 20s))
        << p.out();
    EXPECT_EQ(p.err().find("復号できませんでした"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("CRITICAL"), std::string::npos) << p.err();
    quit_through_tray(p);
}

TEST(ProgramWithoutDisplay, SaysX11IsNeededAndEndsWith101) {
    TempHome home;
    Program p({}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(p.wait_exit(), std::optional<int>(101));
    EXPECT_NE(p.err().find("X11"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("Wayland"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace koru::testing
