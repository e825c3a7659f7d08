// The buttons of the shell's confirmation dialog in each interface language, and the
// Japanese ones for a language the interface does not have (as the pages' texts).
#include "shell/confirm_dialog.h"

#include <gtest/gtest.h>

namespace koru::shell {
namespace {

TEST(ConfirmButtons, SpeakTheInterfaceLanguageAndJapaneseForAnyOther) {
    const struct {
        const char* language;
        const char* cancel;
        const char* ok;
    } cases[] = {
        {"ja", "キャンセル", "OK"}, {"en", "Cancel", "OK"}, {"zh", "取消", "确定"},
        {"", "キャンセル", "OK"},   {"fr", "キャンセル", "OK"}, {"EN", "キャンセル", "OK"},
    };
    for (const auto& c : cases) {
        const ConfirmButtons buttons = confirm_buttons(c.language);
        EXPECT_EQ(buttons.cancel, c.cancel) << c.language;
        EXPECT_EQ(buttons.ok, c.ok) << c.language;
    }
}

}  // namespace
}  // namespace koru::shell
