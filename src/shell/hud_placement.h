// Where the HUD goes: the bottom centre of a monitor, 90 logical pixels above its
// bottom edge. A pure function of the monitor's rectangle (physical pixels, the whole
// monitor, not its work area) and scale factor; the shell calls it on the main thread
// each time a take starts.
#pragma once

#include <cstdint>

namespace koru::shell {

struct MonitorRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale = 1.0;
};

struct PhysicalPoint {
    std::int32_t x = 0, y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

// Clamps to the signed 32-bit range, then truncates toward zero; NaN gives 0.
std::int32_t to_i32_saturating(double value);

// The HUD's top-left corner in physical pixels.
PhysicalPoint hud_position(const MonitorRect& monitor);

}  // namespace koru::shell
