/*
 * Tests the hotkey key table and apply_hotkey_settings. The latter turns a Settings value's
 * hotkey, correction_hotkey and mode text into the atomics hotkey_main_index,
 * hotkey_correction_index and hotkey_hold_mode, and logs one line. Key names match table rows only
 * when written exactly, and some rows have several names. An unknown main name falls back to row
 * 0. A blank correction name, or one resolving to the main row, means no correction key (255 in
 * the cases). Only the exact text "toggle" turns hold mode off.
 */
#include "hotkey/hotkey_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace koru {
namespace {

TEST(HotkeyKeys, TableHasTwentyOneDistinctKeysAndNoEscape) {
    std::set<std::uint16_t> vks;
    for (const auto& row : HOTKEY_KEYS) vks.insert(row.vk);
    EXPECT_EQ(vks.size(), 21u);
    EXPECT_EQ(vks.count(kVkEscape), 0u);
    // The first, sixteenth and last rows are pinned to exact key codes; the sixteenth is the F8
    // row.
    EXPECT_EQ(HOTKEY_KEYS[0].vk, 0xA5);
    EXPECT_EQ(HOTKEY_KEYS[15].vk, 0x77);
    EXPECT_EQ(HOTKEY_KEYS[20].vk, 0x14);
    // 21 is one past the last row, so it and kNoHotkey map to no key code.
    EXPECT_EQ(hotkey_vk(21), std::nullopt);
    EXPECT_EQ(hotkey_vk(kNoHotkey), std::nullopt);
}

TEST(HotkeyKeys, ValuesBeforeTheFirstApply) {
    // In a fresh copy of this test program ("threadsafe" runs it anew for the check):
    // an earlier test of this process may have applied settings already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool defaults = hotkey_main_index.load() == 0 && hotkey_correction_index.load() == kNoHotkey &&
                                  hotkey_hold_mode.load() == 1;
            std::fprintf(stderr, "main=%d correction=%d hold=%d\n", int(hotkey_main_index.load()),
                         int(hotkey_correction_index.load()), int(hotkey_hold_mode.load()));
            std::_Exit(defaults ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct ApplyCase {
    std::string hotkey;
    std::string correction;
    std::string mode;
    int main_row;
    int correction_row;
    int hold;
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << '"' << c.hotkey << "\" / \"" << c.correction << "\" / \"" << c.mode << '"'; }

class ApplyHotkeySettings : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyHotkeySettings, ResolvesTheThreeValues) {
    const ApplyCase& c = GetParam();
    Settings s = default_settings();
    s.hotkey = c.hotkey;
    s.correction_hotkey = c.correction;
    s.mode = c.mode;
    ::testing::internal::CaptureStdout();
    apply_hotkey_settings(s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(hotkey_main_index.load(), c.main_row);
    EXPECT_EQ(hotkey_correction_index.load(), c.correction_row);
    EXPECT_EQ(hotkey_hold_mode.load(), c.hold);
    // The line shows the text exactly as it was set, also when it matched nothing.
    EXPECT_EQ(out.rfind("[hotkey] 監視キー: key=" + c.hotkey + " target=", 0), 0u) << out;
    EXPECT_NE(out.find(c.hold ? " mode=hold(長押し) 訂正キー=" : " mode=toggle 訂正キー="), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
}

// A correction name that is not blank but unknown falls to row 0 like the main key. So "
// ControlRight" gives row 0 with F8, but none with AltRight, whose row is already 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyHotkeySettings,
    ::testing::Values(
        ApplyCase{"AltRight", "", "hold", 0, 255, 1}, ApplyCase{"RightAlt", "", "hold", 0, 255, 1},
        ApplyCase{"AltGr", "", "hold", 0, 255, 1},
        ApplyCase{"altright", "", "hold", 0, 255, 1},   // other letter case: no match, row 0
        ApplyCase{"Alt Right", "", "hold", 0, 255, 1},  // blank inside: no match
        ApplyCase{"F8", "ControlRight", "hold", 15, 2, 1},
        ApplyCase{"F8", "   ", "hold", 15, 255, 1},
        ApplyCase{"F8", "\u3000\u3000", "hold", 15, 255, 1},  // ideographic spaces only
        ApplyCase{"F8", " ControlRight", "hold", 15, 0, 1},   // not blank, matches nothing: row 0
        ApplyCase{"AltRight", " ControlRight", "hold", 0, 255, 1},  // row 0 = main row: none
        ApplyCase{"AltGr", "RightAlt", "hold", 0, 255, 1},          // same row by another name
        ApplyCase{"F8", "F8", "hold", 15, 255, 1},
        ApplyCase{"CapsLock", "LeftMeta", "toggle", 20, 7, 0},
        ApplyCase{"MetaRight", "", "Toggle", 6, 255, 1},  // capitalised: hold
        ApplyCase{"F12", "", "", 19, 255, 1}, ApplyCase{"F1", "", "whatever", 8, 255, 1},
        ApplyCase{"ShiftLeft", "LeftShift", "toggle", 5, 255, 0}));

TEST(ApplyHotkeySettingsLog, NamesTheKeysAndMarksAMissingCorrectionKey) {
    Settings s = default_settings();
    s.hotkey = "F8";
    s.correction_hotkey = "ControlRight";
    s.mode = "toggle";
    ::testing::internal::CaptureStdout();
    apply_hotkey_settings(s);
    // The target shows the main row's key name and code; the correction part shows its key the
    // same way.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[hotkey] 監視キー: key=F8 target=VK_F8(0x77) mode=toggle 訂正キー=VK_RCONTROL(0xA3)\n");
    s.correction_hotkey = "";
    s.mode = "hold";
    ::testing::internal::CaptureStdout();
    apply_hotkey_settings(s);
    // With the correction name empty, the line ends with the none marker, and hold mode adds its
    // own label.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[hotkey] 監視キー: key=F8 target=VK_F8(0x77) mode=hold(長押し) 訂正キー=なし\n");
}

TEST(HotkeyKeys, MenuModifierRowsAreTheAltAndWindowsKeys) {
    std::set<int> rows;
    // Of the 21 rows, only 0, 1, 6 and 7 are menu modifiers; rows 0, 6 and 7 are the AltRight,
    // MetaRight and LeftMeta rows of the apply cases.
    for (std::uint8_t r = 0; r < 21; ++r)
        if (is_menu_modifier_row(r)) rows.insert(r);
    EXPECT_EQ(rows, (std::set<int>{0, 1, 6, 7}));
}

}  // namespace
}  // namespace koru
