#include "shell/hud_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace koru::shell {
namespace {

struct PlacementCase {
    MonitorRect monitor;
    PhysicalPoint expected;
};

TEST(HudPlacement, BottomCentreOfTheMonitorInPhysicalPixels) {
    const PlacementCase cases[] = {
        {{0, 0, 1920, 1080, 1.0}, {900, 960}},
        {{0, 0, 1920, 1080, 1.25}, {885, 930}},
        {{1920, 0, 2560, 1440, 1.5}, {3110, 1260}},
        // -742.5 truncates toward zero.
        {{-1365, 0, 1365, 768, 1.0}, {-742, 648}},
        {{0, -1080, 1920, 1080, 1.0}, {900, -120}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hud_position(c.monitor), c.expected)
            << c.monitor.x << "," << c.monitor.y << " " << c.monitor.width << "x" << c.monitor.height << " s="
            << c.monitor.scale;
    }
}

TEST(HudPlacement, ConversionClampsAndMapsNanToZero) {
    EXPECT_EQ(to_i32_saturating(std::nan("")), 0);
    EXPECT_EQ(to_i32_saturating(1e20), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(to_i32_saturating(-1e20), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(to_i32_saturating(-0.9), 0);
    EXPECT_EQ(to_i32_saturating(2.9), 2);
    const MonitorRect nan_scale{0, 0, 1920, 1080, std::nan("")};
    EXPECT_EQ(hud_position(nan_scale), (PhysicalPoint{0, 0}));
}

}  // namespace
}  // namespace koru::shell
