// The road of a stored API key through a start while the keyring cannot open it: the
// key is sealed with the keyring's key by an earlier run; koru starts with the keyring
// locked, stopped with SIGSTOP, or not there at all; a model download switches the
// model, a spoken correction learns a rule, and the settings tab saves a change, or the
// user types a new key, or clears the key on purpose. Every save goes through the real
// key protection into a real settings.json; then the keyring is back and a later start
// (a process of its own, opening the key as start-up does) finds the key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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
#include "download/model_install.h"
#include "pipeline/correction_worker.h"
#include "pipeline_rig.h"
#include "secret/protections.h"
#include "secret/seal_tool_run.h"
#include "support/loopback_http_server.h"
#include "support/own_process.h"
#include "support/private_bus.h"
#include "support/session_keyring.h"
#include "util/hex_text.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

const std::string kStoredKey = "sk-stored-3f8a9c2e7b1d4065";
const std::string kKeptLine =
    "[secret] キーリングがロックされているか応答しないため、保存されたキーを開けません"
    "（キーは消さずに残します。キーリングを使えるようにして起動し直してください）";

enum class Away { locked, stopped, gone };

std::string name_of(Away away) {
    switch (away) {
        case Away::locked: return "Locked";
        case Away::stopped: return "StoppedWithSigstop";
        case Away::gone: return "NoSecretService";
    }
    return "";
}

void PrintTo(Away away, std::ostream* os) { *os << name_of(away); }

nlohmann::json file_record() { return nlohmann::json::parse(testing::read_file_bytes(settings_path())); }

// What a later start of the program opens from the settings in `home`.
struct LaterStart {
    std::string key;
    bool unopened = true;
    std::string out;
};

LaterStart start_again_in(const fs::path& home) {
    const fs::path out_file = home / "later-start.txt";
    const std::string cmd = "HOME='" + home.string() + "' '" KORU_SEAL_TOOL "' open-settings > '" + out_file.string() +
                            "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    LaterStart start;
    start.out = testing::read_file_bytes(out_file);
    std::istringstream lines(start.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("key=", 0) == 0) start.key = line.substr(4);
        if (line.rfind("unopened=", 0) == 0) start.unopened = line.substr(9) == "1";
    }
    return start;
}

class UnopenedKeyRoad : public ::testing::TestWithParam<Away> {
protected:
    // The program's start-up: the settings read, then the sealed key opened on its own
    // thread's behalf with the system protection.
    std::shared_ptr<StoredKeyOpening> start_up() {
        StoredSettings stored = read_settings_file();
        *rig_->state.settings->lock() = stored.settings;
        auto opening = std::make_shared<StoredKeyOpening>(rig_->state.settings);
        opening->open(stored.sealed_key, system_data_protection());
        return opening;
    }

    testing::Answer command(const std::shared_ptr<StoredKeyOpening>& opening, const std::string& name,
                            const std::string& args) {
        CommandContext context{rig_->state, rig_->app.get(), opening};
        return testing::call(context, *rig_->app, name, args);
    }

    // The settings tab's save: the record get_settings gave the page, with one change.
    void save_from_the_page(const std::shared_ptr<StoredKeyOpening>& opening,
                            const std::function<void(nlohmann::json&)>& change) {
        const testing::Answer got = command(opening, "get_settings", "{}");
        ASSERT_TRUE(got.ok) << got.text;
        nlohmann::json page = nlohmann::json::parse(got.text);
        EXPECT_EQ(page["ai"]["api_key"], "");
        EXPECT_EQ(page["ai"]["api_key_unopened"], true) << "the page is told a key is kept";
        change(page);
        EXPECT_EQ(command(opening, "update_settings", nlohmann::json{{"settings", page}}.dump()), testing::ok("null"));
    }

    std::optional<testing::PipelineRig> rig_;
};

TEST_P(UnopenedKeyRoad, TheStoredKeySurvivesEverySaveAndOpensOnceTheKeyringIsBack) {
    KORU_IN_A_PROCESS_OF_ITS_OWN();
    if (!testing::SessionKeyring::installed()) GTEST_SKIP() << "no gnome-keyring-daemon";
    testing::PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon could not start a private session bus";
    const fs::path work = testing::make_temp_dir("koru-unopened-key");
    testing::SessionKeyring keyring(work / "keyring-home", bus.address());
    ASSERT_TRUE(keyring.start()) << "the keyring did not come up";
    rig_.emplace();
    LoopbackHttpServer models([](const HttpRequest&) { return HttpResponse::text(200, "model-bytes", "application/octet-stream"); });

    // An earlier run saved the key while the keyring answered: sealed with its key.
    const auto sealed_by = testing::run_seal_tools(work, "system", kStoredKey, 1);
    ASSERT_EQ(sealed_by.at(0).store, "secret-service");
    const std::string stored_text = "enc:v1:" + hex_lower(sealed_by.at(0).blob);
    Settings earlier = default_settings();
    earlier.model = "medium";  // not installed: a model download switches it
    earlier.personal_learning = true;
    earlier.ai.enabled = true;
    earlier.ai.provider = "openai";
    earlier.ai.api_key = stored_text;
    const std::string earlier_file = settings_to_pretty_json(earlier);

    switch (GetParam()) {
        case Away::locked: ASSERT_TRUE(keyring.lock()); break;
        case Away::stopped: ASSERT_TRUE(keyring.stop()); break;
        case Away::gone: keyring.end(); break;
    }

    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> page_change;
        std::string opens_to;  // once the keyring is back
    };
    const std::vector<Row> rows = {
        {"left alone", [](nlohmann::json& page) { page["auto_enter"] = true; }, kStoredKey},
        {"cleared on purpose", [](nlohmann::json& page) { page["ai"].erase("api_key_unopened"); }, ""},
        {"a new key typed", [](nlohmann::json& page) { page["ai"]["api_key"] = "sk-typed-while-away-1234"; },
         "sk-typed-while-away-1234"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(settings_path().parent_path());
        testing::write_file_bytes(settings_path(), earlier_file);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto opening = start_up();
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rig_->state.settings->lock()->ai.api_key, "");
        EXPECT_EQ(rig_->state.settings->lock()->ai.unopened_key, stored_text);
        EXPECT_NE(err.find(kKeptLine), std::string::npos) << out << err;
        EXPECT_EQ(err.find("復号できませんでした"), std::string::npos) << err;

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        if (std::string(row.name) == "left alone") {
            // A model download switches the missing model, saving the whole record.
            ASSERT_TRUE(download_model_from(models.url("/resolve/main"), "base", *rig_->app, *rig_->state.settings,
                                            system_data_protection()));
            EXPECT_EQ(file_record()["model"], "base");
            EXPECT_EQ(file_record()["ai"]["api_key"], stored_text) << "the model switch";
            // A spoken correction learns a rule and saves it.
            rig_->engine_says("\n ノーションを Notion に");
            PipelineDeps deps = rig_->deps;
            deps.protection = &system_data_protection();
            deps.stored_key = opening.get();
            const Settings at_release = *rig_->state.settings->lock();
            correction_worker(rig_->correction_job(at_release), deps);
            EXPECT_EQ(file_record()["replacements"].size(), 1u);
            EXPECT_EQ(file_record()["ai"]["api_key"], stored_text) << "the learned rule";
        }
        save_from_the_page(opening, row.page_change);
        (void)::testing::internal::GetCapturedStdout();
        (void)::testing::internal::GetCapturedStderr();
        if (row.opens_to == kStoredKey) {
            EXPECT_EQ(file_record()["ai"]["api_key"], stored_text) << "the settings save, byte for byte";
            EXPECT_TRUE(file_record()["auto_enter"].get<bool>());
        } else {
            EXPECT_NE(file_record()["ai"]["api_key"], stored_text);
        }
        EXPECT_FALSE(file_record()["ai"].contains("api_key_unopened"));

        // This row's files, for the later start.
        const fs::path kept = work / row.name / ".koru";
        fs::create_directories(kept);
        fs::copy_file(settings_path(), kept / "settings.json");
        if (fs::exists(data_dir() / "secret.key")) fs::copy_file(data_dir() / "secret.key", kept / "secret.key");
    }

    // The keyring is back (unlocked at the next login, woken, or started again).
    switch (GetParam()) {
        case Away::locked: ASSERT_TRUE(keyring.start()); break;
        case Away::stopped: keyring.resume(); break;
        case Away::gone: ASSERT_TRUE(keyring.start()); break;
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LaterStart later = start_again_in(work / row.name);
        EXPECT_EQ(later.key, row.opens_to) << later.out;
        EXPECT_FALSE(later.unopened) << later.out;
        EXPECT_EQ(later.out.find("[secret] 復号できませんでした"), std::string::npos) << later.out;
        if (row.opens_to == kStoredKey) {
            const auto file = nlohmann::json::parse(testing::read_file_bytes(work / row.name / ".koru" / "settings.json"));
            EXPECT_EQ(file["model"], "base");
            EXPECT_EQ(file["replacements"][0]["from"], "ノーション");
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, UnopenedKeyRoad, ::testing::Values(Away::locked, Away::stopped, Away::gone),
                         [](const ::testing::TestParamInfo<Away>& info) { return name_of(info.param); });

}  // namespace
}  // namespace koru
