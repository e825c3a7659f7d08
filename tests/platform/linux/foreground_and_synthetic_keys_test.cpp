// The parts of the X11 foreground lookup and of the own-key record that need no
// display: program names from executable paths, and matching of noted key events.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/synthetic_keys.h"
#include "platform/linux/x11_foreground_app.h"

namespace koru::platform {
namespace {

TEST(ProgramName, LastComponentWithoutItsLastExtension) {
    struct Case {
        std::string path, name;
    };
    const Case cases[] = {
        {"/usr/bin/xterm", "xterm"},
        {"/usr/libexec/gnome-terminal-server", "gnome-terminal-server"},
        {"/opt/tools/a.b.exe", "a.b"},
        {"/usr/bin/python3.11", "python3"},
        {"/home/u/.local/bin/.hidden", ".hidden"},
        {"/usr/bin/foot (deleted)", "foot"},
        {"/", ""},
        {"", ""},
        {"/opt/\xff" "bad", "\xEF\xBF\xBD" "bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_name_from_path(c.path), c.name) << c.path;
}

TEST(ProgramName, OfThisProcessAndOfNone) {
    EXPECT_EQ(program_name_of_process(static_cast<unsigned>(::getpid())), "koru_platform_linux_tests");
    EXPECT_EQ(program_name_of_process(0), "");
    EXPECT_EQ(program_name_of_process(0x7ffffff0u), "");
}

TEST(SyntheticKeys, EachNoteMatchesOneEventOfTheSameKeyAndDirection) {
    const auto t = std::chrono::steady_clock::now();
    note_synthetic_key_at(37, true, t);
    note_synthetic_key_at(37, false, t);
    EXPECT_FALSE(take_own_synthetic_key_at(55, true, t));   // another key
    EXPECT_TRUE(take_own_synthetic_key_at(37, false, t));   // the release, noted second
    EXPECT_FALSE(take_own_synthetic_key_at(37, false, t));  // used up
    EXPECT_TRUE(take_own_synthetic_key_at(37, true, t));
    EXPECT_FALSE(take_own_synthetic_key_at(37, true, t));
}

TEST(SyntheticKeys, ANoteThatNeverArrivedExpires) {
    const auto t = std::chrono::steady_clock::now();
    note_synthetic_key_at(64, false, t);
    EXPECT_FALSE(take_own_synthetic_key_at(64, false, t + kSyntheticKeyLifetime + std::chrono::milliseconds(1)));
    note_synthetic_key_at(64, false, t);
    EXPECT_TRUE(take_own_synthetic_key_at(64, false, t + kSyntheticKeyLifetime));
}

}  // namespace
}  // namespace koru::platform
