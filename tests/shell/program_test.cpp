// The program as a user starts it, on the test X display with a session bus of its own:
// its windows, the HUD's behaviour, closing to hide, the hand-over of a second launch,
// a start at login, the tray's "quit", and the start without an X display.
#include <gtest/gtest.h>

#include "shell/shell_env.h"
#include "support/temp_home.h"
#include "support/x_display_lock.h"

namespace koru::testing {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_test_display()) GTEST_SKIP() << "no test X display (KORU_TEST_DISPLAY)";
        lock_.emplace();
        bus_.emplace();
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
        if (!x_.display()) GTEST_SKIP() << "cannot open the X display";
    }

    Window wait_window(Program& p, const std::string& title) {
        Window w = 0;
        wait_until([&] { return (w = x_.find(p.pid(), title)) != 0 && x_.viewable(w); });
        return w;
    }

    void quit_through_tray(Program& p) {
        ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "終了"); }, 10s)) << p.err();
        EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
    }

    TempHome home_;
    std::optional<XDisplayLock> lock_;
    std::optional<PrivateBus> bus_;
    XWindows x_;
};

// A compositor for the run of one test, so the HUD's transparency shows in the picture.
class Compositor {
public:
    Compositor() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Compositor() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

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

    // Let the page draw, then keep a picture of the screen for the run's artifacts.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "shell-screenshot.png"));
    EXPECT_NE(p.out().find("[history] DB: "), std::string::npos) << p.out();
    quit_through_tray(p);
}

TEST_F(ProgramTest, ClosingHidesAndASecondLaunchHandsOverAndRaisesTheMainWindow) {
    Program first;
    const Window main = wait_window(first, "KORU");
    ASSERT_NE(main, 0u) << first.err();
    const Window hud = wait_window(first, "KORU HUD");

    x_.request_close(main);
    EXPECT_TRUE(wait_until([&] { return !x_.viewable(main); }, 10s));
    x_.request_close(hud);
    EXPECT_TRUE(wait_until([&] { return !x_.viewable(hud); }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(first.running()) << "closing a window must not end the program";

    Program second({"--autostart"});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.err();
    EXPECT_EQ(x_.find(second.pid(), "KORU"), 0u) << "the second launch made a window";
    EXPECT_TRUE(wait_until([&] { return x_.viewable(main); }, 10s));
    EXPECT_TRUE(wait_until([&] { return x_.active_window() == main; }, 10s));
    EXPECT_NE(first.out().find("[startup] 既に起動しているため、既存のウィンドウを表示します\n"), std::string::npos)
        << first.out();
    quit_through_tray(first);
}

TEST_F(ProgramTest, StartAtLoginKeepsTheMainWindowHidden) {
    Program p({"--verbose", "--autostart"});
    ASSERT_NE(wait_window(p, "KORU HUD"), 0u) << p.err();
    EXPECT_TRUE(wait_until([&] {
        return p.out().find("[startup] 自動起動のためウィンドウは非表示（トレイに常駐）\n") != std::string::npos;
    }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(x_.viewable(x_.find(p.pid(), "KORU")));
    // "show" from the tray brings it back.
    ASSERT_TRUE(wait_until([&] { return click_tray_item(bus_->address(), "ウィンドウを表示"); }, 10s));
    EXPECT_TRUE(wait_until([&] { return x_.viewable(x_.find(p.pid(), "KORU")); }, 10s));
    quit_through_tray(p);
}

TEST_F(ProgramTest, ArgumentsThatOnlyResembleTheLoginFlagHideNothing) {
    Program p({"--AUTOSTART", "--autostart=1"});
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    EXPECT_EQ(p.out().find("自動起動"), std::string::npos);
    quit_through_tray(p);
}

TEST_F(ProgramTest, WithoutASessionBusRunsUnguardedAndSaysSo) {
    Program p({}, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/koru-test-bus"}});
    ASSERT_NE(wait_window(p, "KORU"), 0u) << p.err();
    EXPECT_TRUE(wait_until([&] {
        return p.out().find("[startup] D-Bus セッションバスがないため、多重起動の防止なしで起動します\n") !=
               std::string::npos;
    }, 5s)) << p.out();
    EXPECT_TRUE(p.running());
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
