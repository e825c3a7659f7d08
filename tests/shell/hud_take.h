// Helpers of the shell's tests that make a take with the hotkey (right Alt, through
// XTest) and look at what the program's windows draw on the screen: the HUD's meter and
// single pixels. Called from the test thread of the program's tests; include it before
// anything that includes shell_env.h.
#pragma once

#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

// After Xlib's users: it undoes Xlib's macros.
#include "shell/program_fixture.h"

namespace koru::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// What the screen shows in the rectangle, row by row (nothing when it cannot be read).
inline std::vector<Rgb> screen_pixels(Display* d, int x, int y, int width, int height) {
    std::vector<Rgb> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const unsigned long p = XGetPixel(image, column, row);
            pixels.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                              static_cast<int>(p & 0xff)});
        }
    XDestroyImage(image);
    return pixels;
}

inline constexpr int kHudWidth = 120, kHudHeight = 30;

// The HUD's page has drawn its meter: the pulsing dot and the bars in the brand's blues.
inline bool hud_draws_the_meter(XWindows& x, Window hud) {
    if (!x.viewable(hud)) return false;
    const auto [left, top] = x.position(hud);
    int blue = 0;
    for (const Rgb& c : screen_pixels(x.display(), left, top, kHudWidth, kHudHeight))
        if (c.r < 120 && c.g > 150 && c.b > 170) ++blue;
    return blue >= 12;
}

// The colour at (x, y) of window `w`.
inline Rgb pixel_of(XWindows& x, Window w, int at_x, int at_y) {
    const auto [left, top] = x.position(w);
    const std::vector<Rgb> one = screen_pixels(x.display(), left + at_x, top + at_y, 1, 1);
    return one.empty() ? Rgb{} : one[0];
}

// Puts the hotkey (right Alt) down once the program begins a take; a press its hotkey
// thread missed while starting is let go after `retry` and made again, as a user would.
inline bool press_until_recording(Display* d, const Program& p,
                                  std::chrono::milliseconds retry = std::chrono::seconds(5)) {
    using namespace std::chrono_literals;
    const int before = times_said(p, "[hotkey] ▶ 録音開始");
    return wait_until([&] {
        XTestFakeKeyEvent(d, 108, True, 0);
        XSync(d, False);
        if (wait_said(p, "[hotkey] ▶ 録音開始", before + 1, retry)) return true;
        XTestFakeKeyEvent(d, 108, False, 0);
        XSync(d, False);
        return false;
    }, 30s);
}

inline void release_hotkey(Display* d) {
    XTestFakeKeyEvent(d, 108, False, 0);
    XSync(d, False);
}

// Lets the hotkey go and waits until the program says that the take has ended.
inline bool release_and_wait_for_the_end(Display* d, const Program& p) {
    const int ended = times_said(p, "[hotkey] ⏹ 録音停止 → 認識へ");
    release_hotkey(d);
    return wait_said(p, "[hotkey] ⏹ 録音停止 → 認識へ", ended + 1);
}

// Waits until the HUD's page listens, as the start-up trace (KORU_STARTUP_TRACE=1) says:
// a take begun before is drawn once the page is there, but its start cue went to no page.
inline bool hud_page_listens(const Program& p) {
    return wait_until([&] { return p.err().find("[startup-trace] hud-page-listen ") != std::string::npos; },
                      std::chrono::seconds(30));
}

// Holds the hotkey until the HUD draws the take's meter. A take not drawn within 5 s
// is let go, and once it has ended the key goes down again, as a user would. False when
// no take is drawn; the key is then up. `hud` names the HUD's window as it is now.
inline bool hold_until_the_hud_draws_the_meter(XWindows& x, const std::function<Window()>& hud, const Program& p) {
    using namespace std::chrono_literals;
    return wait_until([&] {
        const int ended = times_said(p, "[hotkey] ⏹ 録音停止 → 認識へ");
        if (!press_until_recording(x.display(), p)) return false;
        if (wait_until([&] { return hud_draws_the_meter(x, hud()); }, 5s)) return true;
        release_hotkey(x.display());
        wait_said(p, "[hotkey] ⏹ 録音停止 → 認識へ", ended + 1, 10s);
        return false;
    }, 40s);
}

inline bool hold_until_the_hud_draws_the_meter(XWindows& x, Window hud, const Program& p) {
    return hold_until_the_hud_draws_the_meter(x, [hud] { return hud; }, p);
}

}  // namespace koru::testing
