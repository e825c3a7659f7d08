// The keys that can be chosen as the main or correction hotkey, and the three
// process-wide values that the key listener reads on every key event.
// apply_hotkey_settings is called on the main thread (start-up and settings update);
// the key listener thread only loads the values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/settings.h"

namespace koru {

// Key identities are Windows virtual-key codes; the platform key hook translates its
// own key codes into them.
inline constexpr std::uint16_t kVkEscape = 0x1B;
inline constexpr std::uint16_t kVkMenuSuppress = 0xE8;

struct HotkeyKey {
    std::array<std::string_view, 3> names;  // accepted setting values; unused slots empty
    std::uint16_t vk;                       // the key listened to
    std::string_view identity;              // how the key is written in the log line
};

inline constexpr std::size_t kHotkeyKeyCount = 21;
inline constexpr std::uint8_t kNoHotkey = 255;

inline constexpr std::array<HotkeyKey, kHotkeyKeyCount> HOTKEY_KEYS{{
    {{"AltRight", "RightAlt", "AltGr"}, 0xA5, "VK_RMENU(0xA5)"},
    {{"AltLeft", "LeftAlt", ""}, 0xA4, "VK_LMENU(0xA4)"},
    {{"ControlRight", "RightControl", ""}, 0xA3, "VK_RCONTROL(0xA3)"},
    {{"ControlLeft", "LeftControl", ""}, 0xA2, "VK_LCONTROL(0xA2)"},
    {{"ShiftRight", "RightShift", ""}, 0xA1, "VK_RSHIFT(0xA1)"},
    {{"ShiftLeft", "LeftShift", ""}, 0xA0, "VK_LSHIFT(0xA0)"},
    {{"MetaRight", "RightMeta", ""}, 0x5C, "VK_RWIN(0x5C)"},
    {{"MetaLeft", "LeftMeta", ""}, 0x5B, "VK_LWIN(0x5B)"},
    {{"F1", "", ""}, 0x70, "VK_F1(0x70)"},
    {{"F2", "", ""}, 0x71, "VK_F2(0x71)"},
    {{"F3", "", ""}, 0x72, "VK_F3(0x72)"},
    {{"F4", "", ""}, 0x73, "VK_F4(0x73)"},
    {{"F5", "", ""}, 0x74, "VK_F5(0x74)"},
    {{"F6", "", ""}, 0x75, "VK_F6(0x75)"},
    {{"F7", "", ""}, 0x76, "VK_F7(0x76)"},
    {{"F8", "", ""}, 0x77, "VK_F8(0x77)"},
    {{"F9", "", ""}, 0x78, "VK_F9(0x78)"},
    {{"F10", "", ""}, 0x79, "VK_F10(0x79)"},
    {{"F11", "", ""}, 0x7A, "VK_F11(0x7A)"},
    {{"F12", "", ""}, 0x7B, "VK_F12(0x7B)"},
    {{"CapsLock", "", ""}, 0x14, "VK_CAPITAL(0x14)"},
}};

// Row of the main hotkey (0-20).
extern std::atomic<std::uint8_t> hotkey_main_index;
// Row of the correction hotkey (0-20), or kNoHotkey.
extern std::atomic<std::uint8_t> hotkey_correction_index;
// 1 = hold mode, 0 = toggle mode.
extern std::atomic<std::uint8_t> hotkey_hold_mode;

// The first row that accepts `name` (byte-exact), if any.
std::optional<std::uint8_t> find_hotkey_row(std::string_view name);

// The key of a row; none for an index above 20.
std::optional<std::uint16_t> hotkey_vk(std::uint8_t index);

// True for the Alt and Windows key rows, whose lone press could open a menu.
bool is_menu_modifier_row(std::uint8_t index);

// Resolves `hotkey`, `correction_hotkey` and `mode` into the three values above and
// writes one "[hotkey] 監視キー: ..." line to standard output. Never fails.
void apply_hotkey_settings(const Settings& settings);

}  // namespace koru
