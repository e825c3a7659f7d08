// The XDG autostart entry on a temporary XDG_CONFIG_HOME: where it goes, its Exec line
// quoted by the Desktop Entry rules, and enabling, querying and disabling it, also with
// something in the way.
#include "platform/linux/xdg_autostart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/env_vars.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExec, QuotingRules) {
    struct Case {
        const char* argument;
        const char* written;
    } cases[] = {
        {"/usr/bin/koru", "/usr/bin/koru"},
        {"--autostart", "--autostart"},
        {"/opt/My Apps/koru", "\"/opt/My Apps/koru\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\\\"b\""},     // quote escaped, then the backslash escaped as a string
        {"a\\b", "\"a\\\\\\\\b\""},   // a literal backslash is four in the file
        {"a$b", "\"a\\\\$b\""},
        {"a`b", "\"a\\\\`b\""},
        {"~/koru", "\"~/koru\""},
        {"100%", "100%%"},
        {"a b%c", "\"a b%%c\""},
        {"x;y&z|w", "\"x;y&z|w\""},
        {"it's", "\"it's\""},
        {"tab\there", "\"tab\\there\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"日本語/コル", "日本語/コル"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
    EXPECT_EQ(desktop_exec_line("/opt/My Apps/koru", {"--autostart"}), "\"/opt/My Apps/koru\" --autostart");
}

class XdgAutostartTest : public ::testing::Test {
protected:
    fs::path entry() const { return home_.path() / ".config" / "autostart" / "koru-test.desktop"; }
    testing::TempHome home_;
    XdgAutostart login_{"koru-test.desktop", "/opt/My Apps/koru", {"--autostart"}};
};

TEST_F(XdgAutostartTest, FolderFollowsTheEnvironment) {
    koru::testing::ScopedEnvVar config("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(*autostart_dir(), fs::path("/somewhere/config/autostart"));
    // Relative or empty values are ignored, as the base-directory rules say.
    for (const char* ignored : {"relative/config", ""}) {
        config.set(ignored);
        EXPECT_EQ(*autostart_dir(), home_.path() / ".config" / "autostart") << ignored;
    }
    config.unset();
    EXPECT_EQ(*autostart_dir(), home_.path() / ".config" / "autostart");
    koru::testing::ScopedEnvVar home("HOME", std::nullopt);
    EXPECT_EQ(autostart_dir().error(), "自動起動フォルダが分かりません: HOME が未設定です");
}

TEST_F(XdgAutostartTest, EnableQueryDisable) {
    EXPECT_FALSE(*login_.is_enabled());
    ASSERT_TRUE(login_.enable().ok());
    EXPECT_EQ(testing::read_file_bytes(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=KORU\n"
              "Comment=KORU - ローカル音声入力アプリ\n"
              "Exec=\"/opt/My Apps/koru\" --autostart\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(*login_.is_enabled());
    ASSERT_TRUE(login_.enable().ok()) << "enabling twice is fine";
    ASSERT_TRUE(login_.disable().ok());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(*login_.is_enabled());
    EXPECT_TRUE(login_.disable().ok()) << "nothing to remove is no error";
}

// An entry the desktop has been told to skip does not count as a registration.
TEST_F(XdgAutostartTest, EntryTurnedOffOutsideIsNotEnabled) {
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false", "Hidden=true\r"}) {
        fs::create_directories(entry().parent_path());
        testing::write_file_bytes(entry(), std::string("[Desktop Entry]\nExec=koru\n") + line + "\n");
        EXPECT_FALSE(*login_.is_enabled()) << line;
        ASSERT_TRUE(login_.enable().ok());
        EXPECT_TRUE(*login_.is_enabled()) << line;
    }
}

// An entry that starts another copy of the program (a build folder, an older install)
// is not this program's registration; enabling points it here.
TEST_F(XdgAutostartTest, EntryOfAnotherProgramIsNotEnabled) {
    fs::create_directories(entry().parent_path());
    for (const char* exec : {"Exec=/home/u/src/koru/build/release/koru --autostart", "Exec=\"/opt/My Apps/koru\"",
                             "Name=KORU"}) {
        testing::write_file_bytes(entry(), std::string("[Desktop Entry]\n") + exec + "\n");
        EXPECT_FALSE(*login_.is_enabled()) << exec;
    }
    ASSERT_TRUE(login_.enable().ok());
    EXPECT_TRUE(*login_.is_enabled());
    EXPECT_NE(testing::read_file_bytes(entry()).find("Exec=\"/opt/My Apps/koru\" --autostart\n"), std::string::npos);
}

TEST_F(XdgAutostartTest, SomethingInTheWay) {
    // A folder where the entry should be.
    fs::create_directories(entry());
    EXPECT_EQ(login_.is_enabled().error(), "自動起動エントリがファイルではありません: " + entry().string());
    EXPECT_EQ(login_.enable().error(), "自動起動エントリを書けません: Is a directory (os error 21)");
    EXPECT_EQ(login_.disable().error(), "自動起動エントリを削除できません: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(entry())) << "the folder is not ours to delete";

    // A file where the config folder should be.
    testing::write_file_bytes(home_.path() / "file", "x");
    koru::testing::ScopedEnvVar config("XDG_CONFIG_HOME", home_.path() / "file");
    EXPECT_EQ(login_.enable().error(), "自動起動フォルダを作れません: Not a directory (os error 20)");
}

// The system's login start registers the running program itself.
TEST_F(XdgAutostartTest, SystemLoginStartNamesTheRunningProgram) {
    LoginStart& login = system_login_start();
    ASSERT_TRUE(login.enable().ok());
    const fs::path file = home_.path() / ".config" / "autostart" / "com.koru.app.desktop";
    const std::string text = testing::read_file_bytes(file);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.find("\nExec=" + desktop_exec_argument(self) + " --autostart\n"), std::string::npos) << text;
    EXPECT_TRUE(*login.is_enabled());
    ASSERT_TRUE(login.disable().ok());
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace koru::platform
