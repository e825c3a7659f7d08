// The tray menu's labels as a StatusNotifier host reads them: a host takes an
// underscore as the mark of an access key and hides it, so a text's own underscores
// must reach it doubled. (The menu on the bus is tested with the program, tray_test.cpp.)
#include <gtest/gtest.h>

#include "shell/exported_menu.h"

namespace koru::shell {
namespace {

TEST(ExportedMenu, LabelsKeepTheirTextAndDoubleUnderscores) {
    struct Case {
        std::string text;
        std::string label;
    };
    const Case cases[] = {
        {"ウィンドウを表示", "ウィンドウを表示"},
        {"終了", "終了"},
        {"", ""},
        {"a_b", "a__b"},
        {"_", "__"},
        {"__init__", "____init____"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExportedMenu::label_of(c.text), c.label) << c.text;
}

}  // namespace
}  // namespace koru::shell
