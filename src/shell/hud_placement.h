// Where the HUD goes at the start of a take: bottom centre of the monitor under the
// mouse cursor, 90 logical pixels above the monitor's bottom edge. Pure arithmetic on
// the geometry the shell reports (whole monitor rectangles in physical pixels, not work
// areas, and each monitor's scale factor); the shell calls it on the main thread and
// makes the window requests itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace koru {

// HUD size and its gap above the monitor's bottom edge, in logical pixels.
inline constexpr double kHudWidth = 120;
inline constexpr double kHudHeight = 30;
inline constexpr double kHudBottomGap = 90;

struct MonitorGeometry {
    std::int32_t x = 0;  // physical pixels of the virtual screen
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;  // effective DPI / 96; 1.0 when the system reports none
};

struct CursorPosition {
    double x = 0;  // physical pixels of the virtual screen
    double y = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

// Clamps to the signed 32-bit range and truncates toward zero; NaN becomes 0.
std::int32_t to_physical_coordinate(double value);

// The monitor whose rectangle holds the point (left and top edges inside, right and
// bottom edges outside); none when the point is on no monitor. No nearest-monitor
// fallback.
std::optional<MonitorGeometry> monitor_at(const std::vector<MonitorGeometry>& monitors, PhysicalPosition point);

// The HUD's top-left corner on `monitor`.
PhysicalPosition hud_position_on(const MonitorGeometry& monitor);

// The whole choice: the monitor under the cursor (when the cursor position is known),
// else the monitor the HUD window is on now; none when neither is known, and the HUD is
// then neither moved nor shown.
std::optional<PhysicalPosition> place_hud_position(std::optional<CursorPosition> cursor,
                                                   const std::vector<MonitorGeometry>& monitors,
                                                   std::optional<MonitorGeometry> hud_monitor);

// What one placement asks of the HUD window.
struct HudPlacement {
    std::optional<PhysicalPosition> move_to;  // none: it stays where it is
    bool show = false;
    bool operator==(const HudPlacement&) const = default;
};

// A placement moves the HUD to `at` and shows it; one that found no monitor neither
// moves nor shows it, except the first placement after the window was made: the HUD is
// visible from its creation, so that one shows it where it is.
HudPlacement plan_hud_placement(std::optional<PhysicalPosition> at, bool first_since_creation);

}  // namespace koru
