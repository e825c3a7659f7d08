// "get_settings" and "update_settings" through the command interface on a private HOME:
// what is saved, applied, replaced and announced, and what a failed save leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/data_dir.h"
#include "config/settings_file.h"
#include "config/settings_json.h"
#include "hotkey/hotkey_keys.h"
#include "commands/command_call.h"
#include "secret/protections.h"
#include "support/env_vars.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"
#include "util/recent_events.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::err;
using testing::ok;

class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        context_.state = make_app_state(default_settings());
        context_.app = &app_;
    }

    // Runs update_settings with the record; returns the answer and what was written.
    testing::Answer update(const Settings& s) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto answer = call(context_, app_, "update_settings",
                           "{\"settings\":" + settings_to_compact_json(s) + "}");
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return answer;
    }

    fs::path autostart_entry() const { return home_.path() / ".config" / "autostart" / "com.koru.app.desktop"; }

    testing::TempHome home_;
    testing::RecordingAppHandle app_;
    CommandContext context_;
    std::string out_, err_;
};

TEST_F(SettingsCommands, GetAnswersTheWholeRecordWithThePlainKey) {
    Settings s = default_settings();
    s.ai.api_key = "sk-plain";
    s.replacements.push_back({"ノーション", "Notion", true});
    *context_.state.settings->lock() = s;
    EXPECT_EQ(call(context_, app_, "get_settings", "{}"), ok(settings_to_compact_json(s)));
}

TEST_F(SettingsCommands, UpdateSavesAppliesReplacesAndAnnounces) {
    KORU_SKIP_ON_WINDOWS("checks the XDG autostart entry; the Run value has tests of its own");
    Settings s = default_settings();
    s.hotkey = "F8";
    s.mode = "toggle";
    s.model = "base";
    s.launch_at_login = true;
    ASSERT_EQ(update(s), ok("null"));

    EXPECT_EQ(settings_to_compact_json(load_settings()), settings_to_compact_json(s)) << "file";
    EXPECT_EQ(call(context_, app_, "get_settings", "{}"), ok(settings_to_compact_json(s))) << "memory";
    EXPECT_EQ(app_.payloads("settings-changed"), std::vector<std::string>{settings_to_compact_json(s)});
    // The key listener uses the new key and mode from its next event on.
    EXPECT_EQ(hotkey_main_index.load(), *find_hotkey_row("F8"));
    EXPECT_EQ(hotkey_hold_mode.load(), 0);
    EXPECT_NE(out_.find("[hotkey] 監視キー: "), std::string::npos) << out_;
    // The login start follows the setting.
    EXPECT_TRUE(fs::is_regular_file(autostart_entry()));
    EXPECT_NE(out_.find("[autostart] 登録しました\n"), std::string::npos) << out_;

    // Turned off again: the entry goes.
    s.launch_at_login = false;
    ASSERT_EQ(update(s), ok("null"));
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_NE(out_.find("[autostart] 解除しました\n"), std::string::npos) << out_;
}

// A stored key that could not be opened (the keyring away) is kept while the page sends
// back the flag that get_settings gave it, and only the text the core holds: whatever
// else the page sends, or leaves out, lets it go.
TEST_F(SettingsCommands, AKeyKeptUnopenedStaysWhileThePageSendsItsFlagBack) {
    const std::string sealed = "enc:v1:0a1b2c3d";
    struct Case {
        const char* name;
        std::string held;  // what the core keeps unopened
        std::optional<nlohmann::json> flag;  // what the page sends as "api_key_unopened"
        std::string file_key;
    };
    const std::vector<Case> cases = {
        {"sent back", sealed, true, sealed},
        {"left out: the user cleared it", sealed, std::nullopt, ""},
        {"false", sealed, false, ""},
        {"not a boolean", sealed, "true", ""},
        {"sent back with nothing kept", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_.clear();
        Settings held = default_settings();
        held.ai.unopened_key = c.held;
        *context_.state.settings->lock() = held;
        const auto got = call(context_, app_, "get_settings", "{}");
        ASSERT_TRUE(got.ok);
        auto page = nlohmann::json::parse(got.text);
        EXPECT_EQ(page["ai"].contains("api_key_unopened"), !c.held.empty());
        page["auto_enter"] = true;
        page["ai"].erase("api_key_unopened");
        if (c.flag) page["ai"]["api_key_unopened"] = *c.flag;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(call(context_, app_, "update_settings", nlohmann::json{{"settings", page}}.dump()), ok("null"));
        ::testing::internal::GetCapturedStdout();

        const auto file = nlohmann::json::parse(testing::read_file_bytes(settings_path()));
        EXPECT_EQ(file["ai"]["api_key"], c.file_key);
        EXPECT_TRUE(file["auto_enter"].get<bool>());
        EXPECT_FALSE(file["ai"].contains("api_key_unopened"));
        EXPECT_EQ(context_.state.settings->lock()->ai.unopened_key, c.file_key);
        const auto announced = app_.payloads("settings-changed");
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(announced[0])["ai"].contains("api_key_unopened"), !c.file_key.empty());
    }
}

// A settings file that the load refused: the page's first save keeps it beside it, and
// from then on the page is told where (get_settings and every announcement); what the
// page sends back with that member changes nothing.
TEST_F(SettingsCommands, ThePageLearnsWhereARefusedFileWasKept) {
    fs::create_directories(settings_path().parent_path());
    testing::write_file_bytes(settings_path(), "{\"dictionary\": \"Notion\",}");
    ::testing::internal::CaptureStderr();
    *context_.state.settings->lock() = load_settings();
    (void)::testing::internal::GetCapturedStderr();
    const std::string kept = settings_path().string() + ".broken";

    const auto before = call(context_, app_, "get_settings", "{}");
    ASSERT_TRUE(before.ok);
    auto page = nlohmann::json::parse(before.text);
    EXPECT_FALSE(page.contains("settings_file_kept")) << "nothing is kept before a save";
    page["auto_enter"] = true;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(context_, app_, "update_settings", nlohmann::json{{"settings", page}}.dump()), ok("null"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[config] 読めなかった設定ファイルを残しました: " + kept + "\n", 0), 0u);
    EXPECT_EQ(testing::read_file_bytes(kept), "{\"dictionary\": \"Notion\",}");

    const auto after = call(context_, app_, "get_settings", "{}");
    ASSERT_TRUE(after.ok);
    page = nlohmann::json::parse(after.text);
    EXPECT_EQ(page["settings_file_kept"], kept);
    EXPECT_TRUE(page["auto_enter"].get<bool>());
    page["dictionary"] = "KORU";
    page["settings_file_kept"] = "/elsewhere";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(context_, app_, "update_settings", nlohmann::json{{"settings", page}}.dump()), ok("null"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("[config]"), std::string::npos);
    EXPECT_EQ(testing::read_file_bytes(kept), "{\"dictionary\": \"Notion\",}") << "kept once";
    EXPECT_EQ(testing::read_file_bytes(settings_path()).find("settings_file_kept"), std::string::npos);
    const auto announced = app_.payloads("settings-changed");
    ASSERT_EQ(announced.size(), 2u);
    for (const auto& payload : announced) EXPECT_EQ(nlohmann::json::parse(payload)["settings_file_kept"], kept);
}

TEST_F(SettingsCommands, UnchangedLoginStartIsNotTouched) {
    KORU_SKIP_ON_WINDOWS("checks the XDG autostart entry; the Run value has tests of its own");
    Settings s = default_settings();
    s.dictionary = "KORU";
    ASSERT_EQ(update(s), ok("null"));
    EXPECT_EQ(out_.find("[autostart]"), std::string::npos) << out_;
    EXPECT_EQ(err_.find("[autostart]"), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists(autostart_entry().parent_path()));
}

TEST_F(SettingsCommands, FailedSaveChangesNothing) {
    const Settings before = *context_.state.settings->lock();
    hotkey_main_index.store(0);
    fs::create_directories(settings_path());  // a folder where the file should go

    Settings s = default_settings();
    s.hotkey = "F9";
    s.launch_at_login = true;
    const auto answer = update(s);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text.rfind("設定の保存に失敗: ", 0), 0u) << answer.text;
    EXPECT_NE(answer.text.find("(os error "), std::string::npos) << answer.text;

    EXPECT_EQ(call(context_, app_, "get_settings", "{}"), ok(settings_to_compact_json(before)));
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(hotkey_main_index.load(), 0);
    EXPECT_FALSE(fs::exists(autostart_entry()));
}

// A login start that cannot be changed is logged and kept among the recent events;
// the settings are still saved, replaced and announced.
TEST_F(SettingsCommands, FailedLoginStartChangeStillAnswersNull) {
    KORU_SKIP_ON_WINDOWS("checks the XDG autostart entry; the Run value has tests of its own");
    testing::write_file_bytes(home_.path() / "config-file", "x");
    koru::testing::ScopedEnvVar config("XDG_CONFIG_HOME", home_.path() / "config-file");
    Settings s = default_settings();
    s.launch_at_login = true;
    ASSERT_EQ(update(s), ok("null"));
    EXPECT_EQ(app_.payloads("settings-changed").size(), 1u);
    EXPECT_TRUE(context_.state.settings->lock()->launch_at_login);

    const std::string cause = "自動起動フォルダを作れません: Not a directory (os error 20)";
    EXPECT_NE(err_.find("[autostart] 変更に失敗: " + cause + "\n"), std::string::npos) << err_;
    const auto events = recent_events_snapshot();
    EXPECT_NE(std::find(events.begin(), events.end(), "autostart: 変更に失敗 " + cause), events.end());
}

TEST_F(SettingsCommands, FailedAnnouncementIsIgnored) {
    app_.set_fail_emits(true);
    Settings s = default_settings();
    s.theme = "dark";
    EXPECT_EQ(update(s), ok("null"));
    EXPECT_EQ(context_.state.settings->lock()->theme, "dark");
}

}  // namespace
}  // namespace koru

namespace koru {
namespace {

// The first key to be sealed makes the key protection choose its store, which asks the
// keyring and may take seconds: that happens on the pool, and the save then runs on the
// main loop. Once the choice is made, later saves answer at once again.
TEST_F(SettingsCommands, TheFirstKeySavedAsksTheKeyringOffTheMainLoop) {
    if (system_data_protection_ready()) GTEST_SKIP() << "the key protection chose its store earlier in this process";
    // No session bus: the keyring is away, the key file takes the key.
    koru::testing::ScopedEnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/koru-test-bus");

    Settings s = default_settings();
    s.ai.api_key = "sk-first-key";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(context_, app_, "update_settings", "{\"settings\":" + settings_to_compact_json(s) + "}",
                   /*expect_task=*/true),
              ok("null"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(system_data_protection_ready());
    const std::string file = testing::read_file_bytes(settings_path());
    EXPECT_EQ(file.find("sk-first-key"), std::string::npos) << "the key must be stored sealed";
    EXPECT_NE(file.find("enc:v1:"), std::string::npos) << file;
    EXPECT_EQ(app_.payloads("settings-changed").size(), 1u);

    s.ai.api_key = "sk-second-key";
    EXPECT_EQ(update(s), ok("null"));
    EXPECT_EQ(load_settings().ai.api_key, "sk-second-key");
}

}  // namespace
}  // namespace koru
