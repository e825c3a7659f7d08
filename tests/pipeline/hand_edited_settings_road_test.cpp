// A settings file edited by hand, met by a start with the keyring unlocked or locked:
// the key was sealed with the keyring's key by an earlier run; the hand edit left a
// fault that the reader refuses (a wrong type, a second member, a stray comma, a file
// cut short) or blanks around the stored key. The settings tab saves one change through
// the real key protection into a real settings.json; then a later start (a process of
// its own, opening the key as start-up does) with the keyring back finds the key: in
// the file, or, for a refused file, in the copy kept beside it once it is mended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_call.h"
#include "config/data_dir.h"
#include "config/settings_file.h"
#include "config/settings_json.h"
#include "config/stored_key_opening.h"
#include "secret/protections.h"
#include "secret/seal_tool_run.h"
#include "support/own_process.h"
#include "support/private_bus.h"
#include "support/recording_app_handle.h"
#include "support/session_keyring.h"
#include "util/hex_text.h"

namespace koru {
namespace {

namespace fs = std::filesystem;

const std::string kStoredKey = "sk-stored-hand-edit-5c1e";

enum class Keyring { unlocked, locked };

void PrintTo(Keyring keyring, std::ostream* os) { *os << (keyring == Keyring::unlocked ? "Unlocked" : "Locked"); }

// The key that a later start opens from the settings file in `home`.
std::string key_of_a_later_start_in(const fs::path& home) {
    const fs::path out_file = home / "later-start.txt";
    const std::string cmd = "HOME='" + home.string() + "' '" KORU_SEAL_TOOL "' open-settings > '" + out_file.string() +
                            "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::istringstream lines(testing::read_file_bytes(out_file));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("key=", 0) == 0) return line.substr(4);
    return "<none>";
}

class HandEditedSettingsRoad : public ::testing::TestWithParam<Keyring> {};

TEST_P(HandEditedSettingsRoad, TheNextSaveLosesNothingAndTheKeyOpensOnceTheKeyringIsBack) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    if (!testing::SessionKeyring::installed()) GTEST_SKIP() << "no gnome-keyring-daemon";
    testing::PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    const fs::path work = testing::make_temp_dir("koru-hand-edit");
    testing::SessionKeyring keyring(work / "keyring-home", bus.address());
    ASSERT_TRUE(keyring.start()) << "the keyring did not come up";
    testing::TempHome home;

    // An earlier run saved the key while the keyring answered.
    const auto sealed_by = testing::run_seal_tools(work, "system", kStoredKey, 1);
    ASSERT_EQ(sealed_by.at(0).store, "secret-service");
    const std::string sealed = "enc:v1:" + hex_lower(sealed_by.at(0).blob);
    Settings earlier = default_settings();
    earlier.dictionary = "Notion Slack";
    earlier.replacements = {{"ノーション", "Notion", true}};
    earlier.ai.enabled = true;
    earlier.ai.api_key = sealed;
    const std::string good = settings_to_pretty_json(earlier);
    const std::string key_member = "\"api_key\": \"" + sealed + "\"";

    struct Row {
        const char* name;
        std::string fault;   // in the good file: what the hand edit changed ...
        std::string edited;  // ... into this; a refused file is mended by changing it back
        bool refused;
    };
    const std::vector<Row> rows = {
        {"a wrong type", "\"auto_enter\": false", "\"auto_enter\": \"no\"", true},
        {"a second member", key_member, "\"api_key\": \"\",\n    " + key_member, true},
        {"a stray comma after the rules", "\"enabled\": true\n    }\n  ]", "\"enabled\": true\n    },\n  ]", true},
        {"cut short after the key", good.substr(good.find(key_member) + key_member.size()), "", true},
        {"a blank before the key", key_member, "\"api_key\": \" " + sealed + "\"", false},
        {"a blank after the key", key_member, "\"api_key\": \"" + sealed + " \"", false},
        {"a line feed after the key", key_member, "\"api_key\": \"" + sealed + "\\n\"", false},
    };
    if (GetParam() == Keyring::locked) {
        ASSERT_TRUE(keyring.lock());
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = good;
        const auto at = file.find(row.fault);
        ASSERT_NE(at, std::string::npos);
        file.replace(at, row.fault.size(), row.edited);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        testing::write_file_bytes(settings_path(), file);

        // Start-up, then the settings tab's save of one change.
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        StoredSettings stored = read_settings_file();
        CommandContext context{make_app_state(stored.settings), nullptr, nullptr};
        testing::RecordingAppHandle app;
        context.app = &app;
        context.stored_key = std::make_shared<StoredKeyOpening>(context.state.settings);
        context.stored_key->open(stored.sealed_key, system_data_protection());
        const testing::Answer got = testing::call(context, app, "get_settings", "{}");
        nlohmann::json page = nlohmann::json::parse(got.text);
        page["auto_enter"] = true;
        const testing::Answer saved =
            testing::call(context, app, "update_settings", nlohmann::json{{"settings", page}}.dump());
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(saved, testing::ok("null")) << out << err;

        const auto now = nlohmann::json::parse(testing::read_file_bytes(settings_path()));
        EXPECT_TRUE(now["auto_enter"].get<bool>());
        const fs::path later = work / row.name;
        fs::create_directories(later / ".koru");
        if (row.refused) {
            EXPECT_EQ(page["ai"]["api_key"], "") << "the defaults stood in";
            const fs::path copy = data_dir() / "settings.json.broken";
            EXPECT_NE(out.find("[config] 読めなかった設定ファイルを残しました: " + copy.string()), std::string::npos) << out;
            ASSERT_TRUE(fs::exists(copy));
            std::string kept = testing::read_file_bytes(copy);
            EXPECT_EQ(kept, file) << "byte for byte";
            const auto page_after = nlohmann::json::parse(testing::call(context, app, "get_settings", "{}").text);
            EXPECT_EQ(page_after["settings_file_kept"], copy.string());
            // The user mends the copy and puts it back.
            kept.replace(at, row.edited.size(), row.fault);
            testing::write_file_bytes(later / ".koru" / "settings.json", kept);
        } else {
            if (GetParam() == Keyring::locked) {
                EXPECT_EQ(now["ai"]["api_key"], sealed) << "written back without the blanks";
            } else {
                EXPECT_EQ(page["ai"]["api_key"], kStoredKey) << "opened at start";
            }
            EXPECT_FALSE(fs::exists(data_dir() / "settings.json.broken"));
            fs::copy_file(settings_path(), later / ".koru" / "settings.json");
        }
        if (fs::exists(data_dir() / "secret.key")) fs::copy_file(data_dir() / "secret.key", later / ".koru" / "secret.key");
    }

    // The keyring is back (unlocked at the next login).
    if (GetParam() == Keyring::locked) {
        ASSERT_TRUE(keyring.start());
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(key_of_a_later_start_in(work / row.name), kStoredKey);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, HandEditedSettingsRoad, ::testing::Values(Keyring::unlocked, Keyring::locked),
                         [](const ::testing::TestParamInfo<Keyring>& info) {
                             return info.param == Keyring::unlocked ? "Unlocked" : "Locked";
                         });

}  // namespace
}  // namespace koru
