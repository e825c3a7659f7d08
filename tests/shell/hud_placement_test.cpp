// Where the HUD goes: the arithmetic on one monitor, the choice of the monitor (under
// the cursor, else the HUD's own, never the nearest one), and when it is shown.
#include "shell/hud_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace koru {
namespace {

// The expected positions follow x + (width − 120·s) / 2 and y + height − 120·s, where 120·s is the
// scaled 30-pixel HUD height plus a 90-pixel margin. For example, at scale 1.25 on 1920×1080:
// (1920 − 150) / 2 = 885 and 1080 − 150 = 930.
TEST(HudPlacement, PositionOnOneMonitor) {
    struct Case {
        MonitorGeometry monitor;
        PhysicalPosition expected;
    } cases[] = {
        {{0, 0, 1920, 1080, 1.0}, {900, 960}},
        {{0, 0, 1920, 1080, 1.25}, {885, 930}},
        {{1920, 0, 2560, 1440, 1.5}, {3110, 1260}},
        // -742.5 truncates toward zero.
        {{-1365, 0, 1365, 768, 1.0}, {-742, 648}},
        {{0, -1080, 1920, 1080, 1.0}, {900, -120}},
        {{100, 50, 1366, 768, 2.0}, {663, 578}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hud_position_on(c.monitor), c.expected) << c.monitor.x << "," << c.monitor.y << " " << c.monitor.width
                                                          << "x" << c.monitor.height << " s=" << c.monitor.scale;
}

// Conversion truncates toward zero, maps NaN to 0, and clamps out-of-range values and infinities
// to the int32 limits instead of wrapping.
TEST(HudPlacement, CoordinateConversion) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    struct Case {
        double value;
        std::int32_t expected;
    } cases[] = {
        {0.0, 0},       {-0.9, 0},  {0.9, 0},   {-742.5, -742}, {742.5, 742}, {std::nan(""), 0},
        {1e12, hi},     {-1e12, lo}, {std::numeric_limits<double>::infinity(), hi},
        {-std::numeric_limits<double>::infinity(), lo}, {2147483647.9, hi}, {-2147483648.9, lo},
    };
    for (const auto& c : cases) EXPECT_EQ(to_physical_coordinate(c.value), c.expected) << c.value;
}

// The three monitors sit side by side: left spans x −1365..0, main 0..1920, and right 1920..4480.
// The expected positions are the one-monitor results for each.
TEST(HudPlacement, ChoiceOfMonitor) {
    const MonitorGeometry left{-1365, 0, 1365, 768, 1.0};
    const MonitorGeometry main{0, 0, 1920, 1080, 1.0};
    const MonitorGeometry right{1920, 0, 2560, 1440, 1.5};
    const std::vector<MonitorGeometry> monitors{left, main, right};
    const PhysicalPosition on_left{-742, 648}, on_main{900, 960}, on_right{3110, 1260};

    struct Case {
        const char* what;
        std::optional<CursorPosition> cursor;
        std::optional<MonitorGeometry> hud_monitor;
        std::optional<PhysicalPosition> expected;
    } cases[] = {
        {"cursor on the main monitor", CursorPosition{10, 10}, right, on_main},
        {"cursor on the right monitor", CursorPosition{2000.7, 1439.9}, main, on_right},
        {"cursor on the left monitor", CursorPosition{-1.5, 0}, main, on_left},
        {"left edge belongs to the monitor", CursorPosition{1920, 0}, main, on_right},
        {"right edge does not", CursorPosition{4480, 0}, main, on_main},
        {"cursor below every monitor: the HUD's monitor", CursorPosition{100, 5000}, right, on_right},
        {"cursor in the gap beside the left monitor", CursorPosition{-100, 900}, main, on_main},
        {"no cursor position", std::nullopt, right, on_right},
        {"no cursor and no HUD monitor", std::nullopt, std::nullopt, std::nullopt},
        {"cursor on no monitor and no HUD monitor", CursorPosition{-5000, -5000}, std::nullopt, std::nullopt},
        {"NaN cursor is the origin", CursorPosition{std::nan(""), std::nan("")}, right, on_main},
    };
    // A monitor holds the cursor on a half-open range, so x = 1920 is on the right monitor and x =
    // 4480 is on none. A cursor on no monitor falls back to the HUD's monitor even when another
    // monitor is nearer, as with (−100, 900) below the 768-pixel-tall left one. With neither a
    // cursor monitor nor a HUD monitor, there is no position at all.
    for (const auto& c : cases) EXPECT_EQ(place_hud_position(c.cursor, monitors, c.hud_monitor), c.expected) << c.what;
}

// The HUD is visible from its creation, also when its first placement finds no monitor;
// later placements without one leave it as it is.
TEST(HudPlacement, WithoutAMonitorOnlyTheFirstPlacementShowsTheHud) {
    const PhysicalPosition at{900, 960};
    struct Case {
        const char* what;
        std::optional<PhysicalPosition> at;
        bool first;
        HudPlacement expected;
    } cases[] = {
        {"at creation, on a monitor", at, true, {at, true}},
        {"at creation, no monitor", std::nullopt, true, {std::nullopt, true}},
        {"a take, on a monitor", at, false, {at, true}},
        {"a take, no monitor", std::nullopt, false, {std::nullopt, false}},
    };
    // When this is the first placement, the HUD is visible whether or not a position was found.
    // Later placements report visible only when they have a position.
    for (const auto& c : cases) EXPECT_EQ(plan_hud_placement(c.at, c.first), c.expected) << c.what;
}

}  // namespace
}  // namespace koru
