#include "shell/hud_placement.h"

#include <cmath>
#include <limits>

namespace koru::shell {

std::int32_t to_i32_saturating(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (value <= lo) return std::numeric_limits<std::int32_t>::min();
    if (value >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(value));
}

PhysicalPoint hud_position(const MonitorRect& m) {
    const double s = m.scale;
    // Evaluated in this order so the rounding matches on every platform.
    const double x = ((static_cast<double>(m.width) + (-120.0 * s)) * 0.5) + static_cast<double>(m.x);
    const double y = ((static_cast<double>(m.height) + static_cast<double>(m.y)) + (-30.0 * s)) + (-90.0 * s);
    return {to_i32_saturating(x), to_i32_saturating(y)};
}

}  // namespace koru::shell
