#include "platform/linux/x11_keycodes.h"

namespace koru::platform::x11 {

std::optional<std::uint16_t> keycode_to_vk(unsigned keycode) {
    switch (keycode) {
        case 108: return 0xA5;  // right Alt (AltGr on many layouts)
        case 64: return 0xA4;   // left Alt
        case 105: return 0xA3;  // right Control
        case 37: return 0xA2;   // left Control
        case 62: return 0xA1;   // right Shift
        case 50: return 0xA0;   // left Shift
        case 134: return 0x5C;  // right Super
        case 133: return 0x5B;  // left Super
        case 95: return 0x7A;   // F11
        case 96: return 0x7B;   // F12
        case 66: return 0x14;   // Caps Lock
        case 9: return 0x1B;    // Esc
        default: break;
    }
    if (keycode >= 67 && keycode <= 76) return static_cast<std::uint16_t>(0x70 + (keycode - 67));  // F1-F10
    return std::nullopt;
}

}  // namespace koru::platform::x11
