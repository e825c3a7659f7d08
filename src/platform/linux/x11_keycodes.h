// Translation of X keycodes (evdev code + 8) to the Windows virtual-key codes that the
// hotkey table uses. It goes by the physical key, not by the layout's keysym: on
// layouts where right Alt types AltGr (keysym ISO_Level3_Shift) keycode 108 is still
// right Alt. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace koru::platform::x11 {

// The virtual-key code of the hotkey-table keys and Esc; none for other keys.
std::optional<std::uint16_t> keycode_to_vk(unsigned keycode);

}  // namespace koru::platform::x11
