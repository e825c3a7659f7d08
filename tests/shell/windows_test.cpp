// The program's windows when another X client destroys them, as xkill, "xdotool
// windowclose" or a window manager that crashes does: koru builds each again, with its
// page, when it is next shown, and where closing the main window ends koru (no tray),
// its destruction ends koru too.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

// The program's own headers come before Xlib's, whose macro "Status" shell_env.h undoes.
#include "shell/fake_bus_services.h"

#include "shell/hud_take.h"
#include "shell/program_fixture.h"
#include "shell/tray_host_client.h"

namespace koru::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDestroyedMain = "[shell] ウィンドウ main が他のプログラムに破棄されました";
const std::string kDestroyedHud = "[shell] ウィンドウ hud が他のプログラムに破棄されました";
const std::string kClosedWithoutTray = "[tray] トレイが見つからないため、メインウィンドウを閉じたので終了します";

// The window's page has drawn: a window whose page has not drawn is one colour; a page
// has text, with its many shades.
bool page_drawn(XWindows& x, Window w) {
    if (!x.viewable(w)) return false;
    const auto [left, top] = x.position(w);
    const auto [width, height] = x.size(w);
    std::set<std::tuple<int, int, int>> colours;
    for (const Rgb& c : screen_pixels(x.display(), left, top, width, height)) colours.emplace(c.r, c.g, c.b);
    return colours.size() >= 8;
}

void destroy_from_outside(XWindows& x, Window w) {
    XDestroyWindow(x.display(), w);
    XSync(x.display(), False);
}

bool wait_logged(const Program& p, const std::string& line) {
    return wait_until([&] { return p.err().find(line + "\n") != std::string::npos; }, 20s);
}

TEST_F(ProgramTest, WindowsDestroyedByAnotherClientAreBuiltAgainWhenTheyAreNextShown) {
    // The HUD's page shares the main page's web process: either may be made again
    // while the other lives on.
    const struct {
        const char* what;
        bool main;
        bool hud;
    } cases[] = {
        {"both windows", true, true},
        {"the main window", true, false},
        {"the HUD", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTrayWatcher watcher(bus_->address(), /*host=*/true);
        ASSERT_TRUE(watcher.ok());
        // Composited, so the idle HUD is on the screen, as the main window is, when it goes.
        Compositor compositor;
        // Freed memory is overwritten at once, so that a use of it fails every time.
        Program p({}, {}, {{"KORU_STARTUP_TRACE", "1"}, {"G_SLICE", "always-malloc"}, {"MALLOC_PERTURB_", "165"}});
        const Window main = wait_window(p, "KORU");
        ASSERT_NE(main, 0u) << p.err();
        const Window hud = wait_window(p, "KORU HUD");
        ASSERT_NE(hud, 0u) << p.err();
        ASSERT_TRUE(wait_said(p, "[tray] トレイアイコンを StatusNotifier のホストに表示します")) << p.out();
        // Both pages are made, and the main one has drawn.
        ASSERT_TRUE(wait_until([&] { return p.err().find("[startup-trace] hud-page-load ") != std::string::npos; },
                               20s))
            << p.err();
        ASSERT_TRUE(wait_until([&] { return page_drawn(x_, main); }, 20s)) << "the main page never drew";

        if (c.main) destroy_from_outside(x_, main);
        if (c.hud) destroy_from_outside(x_, hud);
        for (const auto& [destroyed, line] : {std::pair{c.main, kDestroyedMain}, std::pair{c.hud, kDestroyedHud}}) {
            if (destroyed) {
                EXPECT_TRUE(wait_logged(p, line)) << p.err();
            }
        }
        ASSERT_TRUE(p.running()) << "ended with " << p.wait_exit(0ms).value_or(-1) << "\n" << p.err();

        // The tray's left click: the main window, with its page.
        TrayHostClient host(bus_->address());
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(host.call_ok("com.koru.app", "/StatusNotifierItem", TrayHostClient::kItemInterface, "Activate",
                                 g_variant_new("(ii)", 0, 0)));
        Window shown = 0;
        EXPECT_TRUE(wait_until([&] { return (shown = x_.find(p.pid(), "KORU")) != 0 && page_drawn(x_, shown); }, 20s))
            << "no main window drew after the tray's click\n" << p.err();
        EXPECT_EQ(shown == main, !c.main);

        // A take: the HUD draws the take's meter.
        const bool meter = hold_until_the_hud_draws_the_meter(x_, [&] { return x_.find(p.pid(), "KORU HUD"); }, p);
        release_hotkey(x_.display());
        EXPECT_TRUE(x_.screenshot(std::filesystem::path(KORU_BINARY_DIR) / "windows-built-again.png"));
        EXPECT_TRUE(meter) << "the HUD never drew the take\n" << p.out() << p.err();
        EXPECT_EQ(x_.find(p.pid(), "KORU HUD") == hud, !c.hud);
        EXPECT_TRUE(p.running()) << p.err();
        const std::string err = p.err();
        for (const char* complaint : {"CRITICAL", "GLib-GObject-WARNING", "unexpectedly destroyed"})
            EXPECT_EQ(err.find(complaint), std::string::npos) << complaint << "\n" << err;
        EXPECT_EQ(err.find(kDestroyedMain) != std::string::npos, c.main) << err;
        EXPECT_EQ(err.find(kDestroyedHud) != std::string::npos, c.hud) << err;
        quit_through_tray(p);
    }
}

TEST_F(ProgramTest, WithoutATrayAMainWindowDestroyedByAnotherClientEndsKoruAsAClose) {
    Program p;
    const Window main = wait_window(p, "KORU");
    ASSERT_NE(main, 0u) << p.err();
    const Window hud = wait_created(p, "KORU HUD");
    ASSERT_NE(hud, 0u) << p.err();
    ASSERT_TRUE(wait_said(p, "[tray] トレイが見つかりません。メインウィンドウを閉じると終了します")) << p.out();

    // The HUD's end is not koru's: it comes back at the next take.
    destroy_from_outside(x_, hud);
    EXPECT_TRUE(wait_logged(p, kDestroyedHud)) << p.err();
    EXPECT_TRUE(p.running()) << p.err();

    destroy_from_outside(x_, main);
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0)) << p.err();
    EXPECT_EQ(times_said(p, kClosedWithoutTray), 1) << p.out();
    const std::string err = p.err();
    for (const char* complaint : {"CRITICAL", "GLib-GObject-WARNING", "unexpectedly destroyed"})
        EXPECT_EQ(err.find(complaint), std::string::npos) << complaint << "\n" << err;
}

}  // namespace
}  // namespace koru::testing
