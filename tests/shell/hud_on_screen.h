// What the HUD shows on the test X display, read from the screen's pixels, and the
// hotkey that starts a take (right Alt through XTest), for the tests that start the
// program and look at its HUD (program_test.cpp, sound_output_watch_test.cpp). Test
// thread only; include after the program's own headers and XTest's, as program_fixture.h
// wants.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <ostream>
#include <vector>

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

// Puts the hotkey (right Alt) down once the program begins a take; a press its hotkey
// thread missed while starting is let go after `retry` and made again, as a user would.
inline bool press_until_recording(Display* d, const Program& p,
                                  std::chrono::milliseconds retry = std::chrono::seconds(5)) {
    const int before = times_said(p, "[hotkey] ▶ 録音開始");
    return wait_until([&] {
        XTestFakeKeyEvent(d, 108, True, 0);
        XSync(d, False);
        if (wait_said(p, "[hotkey] ▶ 録音開始", before + 1, retry)) return true;
        XTestFakeKeyEvent(d, 108, False, 0);
        XSync(d, False);
        return false;
    }, std::chrono::seconds(30));
}

inline void release_hotkey(Display* d) {
    XTestFakeKeyEvent(d, 108, False, 0);
    XSync(d, False);
}

}  // namespace koru::testing
