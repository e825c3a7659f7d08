/*
 * Picks the monitor under the cursor, or else the HUD's current monitor, and computes the HUD's
 * bottom-centre top-left corner on it in physical pixels. plan_hud_placement then turns that
 * result into a move and show request.
 */
#include "shell/hud_placement.h"

#include <cmath>
#include <limits>

namespace koru {

std::int32_t to_physical_coordinate(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // Both bounds are exactly representable as doubles, so values outside the range clamp and all
    // others truncate.
    if (value <= lo) return std::numeric_limits<std::int32_t>::min();
    if (value >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);  // truncates toward zero
}

std::optional<MonitorGeometry> monitor_at(const std::vector<MonitorGeometry>& monitors, PhysicalPosition point) {
    for (const MonitorGeometry& m : monitors) {
        // Widening to 64 bits keeps x + width from overflowing when a monitor lies near the end of
        // the 32-bit range.
        const std::int64_t left = m.x, top = m.y;
        const std::int64_t right = left + m.width, bottom = top + m.height;
        if (point.x >= left && point.x < right && point.y >= top && point.y < bottom) return m;
    }
    return std::nullopt;
}

PhysicalPosition hud_position_on(const MonitorGeometry& monitor) {
    const double s = monitor.scale;
    const double width = monitor.width, height = monitor.height;
    const double x = monitor.x, y = monitor.y;
    // Evaluated in exactly this order, so that the halves round the same way everywhere.
    const double left = ((width + (-kHudWidth * s)) * 0.5) + x;
    // Example with x = 0, y = 0, width 3840, height 2160 and scale 2: left = (3840 − 240) × 0.5 =
    // 1800, and top = 2160 − 60 − 180 = 1920.
    const double top = ((height + y) + (-kHudHeight * s)) + (-kHudBottomGap * s);
    return {to_physical_coordinate(left), to_physical_coordinate(top)};
}

std::optional<PhysicalPosition> place_hud_position(std::optional<CursorPosition> cursor,
                                                   const std::vector<MonitorGeometry>& monitors,
                                                   std::optional<MonitorGeometry> hud_monitor) {
    std::optional<MonitorGeometry> chosen;
    if (cursor) {
        // The cursor is truncated the same way as other coordinates before the hit test, so a
        // fractional position rounds toward zero.
        const PhysicalPosition point{to_physical_coordinate(cursor->x), to_physical_coordinate(cursor->y)};
        chosen = monitor_at(monitors, point);
    }
    if (!chosen) chosen = hud_monitor;
    if (!chosen) return std::nullopt;
    return hud_position_on(*chosen);
}

HudPlacement plan_hud_placement(std::optional<PhysicalPosition> at, bool first_since_creation) {
    // The HUD is shown whenever a position was found, and also on the first placement with none.
    return HudPlacement{at, at.has_value() || first_since_creation};
}

}  // namespace koru
