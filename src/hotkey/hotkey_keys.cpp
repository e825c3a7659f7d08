/*
 * Turns the hotkey settings into the three atomics that the key listener reads.
 * apply_hotkey_settings resolves the setting names to rows of HOTKEY_KEYS with find_hotkey_row,
 * stores the rows and the mode, and logs the result; the listener maps rows to keys through
 * hotkey_vk.
 */
#include "hotkey/hotkey_keys.h"

#include <string>

#include "util/log.h"
#include "util/unicode.h"

namespace koru {

// Values before any settings are applied: main key on row 0, no correction key, hold mode.
std::atomic<std::uint8_t> hotkey_main_index{0};
std::atomic<std::uint8_t> hotkey_correction_index{kNoHotkey};
std::atomic<std::uint8_t> hotkey_hold_mode{1};

std::optional<std::uint8_t> find_hotkey_row(std::string_view name) {
    for (std::size_t row = 0; row < HOTKEY_KEYS.size(); ++row) {
        for (std::string_view accepted : HOTKEY_KEYS[row].names) {
            // Unused name slots are skipped, so only real names can match.
            if (!accepted.empty() && accepted == name) return static_cast<std::uint8_t>(row);
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> hotkey_vk(std::uint8_t index) {
    // kNoHotkey is 255, above the last row, so it yields no key and the listener never matches a
    // correction key when none is set.
    if (index >= HOTKEY_KEYS.size()) return std::nullopt;
    return HOTKEY_KEYS[index].vk;
}

bool is_menu_modifier_row(std::uint8_t index) {
    // Rows 0, 1, 6 and 7 are the two Alt and the two Windows keys in HOTKEY_KEYS; this list must
    // change if the table is reordered.
    return index == 0 || index == 1 || index == 6 || index == 7;
}

void apply_hotkey_settings(const Settings& settings) {
    // An unknown main key name falls back to row 0.
    const std::uint8_t main_row = find_hotkey_row(settings.hotkey).value_or(0);

    std::uint8_t correction_row = kNoHotkey;
    if (!trim_unicode(settings.correction_hotkey).empty()) {
        // The row is looked up with the untrimmed text: a name with blanks around it
        // matches nothing and falls back to the first row, like the main key.
        correction_row = find_hotkey_row(settings.correction_hotkey).value_or(0);
        // A correction key equal to the main key is dropped, so one key never drives both kinds of
        // take.
        if (correction_row == main_row) correction_row = kNoHotkey;
    }

    // Any mode other than exactly "toggle" means hold.
    const std::uint8_t hold = settings.mode == "toggle" ? 0 : 1;

    hotkey_main_index.exchange(main_row);
    hotkey_correction_index.exchange(correction_row);
    hotkey_hold_mode.exchange(hold);

    std::string line = "監視キー: key=";
    line += settings.hotkey;
    line += " target=";
    line += HOTKEY_KEYS[main_row].identity;
    line += " mode=";
    line += hold ? "hold(長押し)" : "toggle";
    line += " 訂正キー=";
    line += correction_row == kNoHotkey ? std::string_view("なし") : HOTKEY_KEYS[correction_row].identity;
    log_info("hotkey", line);
}

}  // namespace koru
