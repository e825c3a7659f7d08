// "setup_status" and "model_catalog" on a private data directory: what the setup tab is
// told about the engine, the GPU build and the models, as files appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "config/data_dir.h"
#include "commands/command_call.h"
#include "support/model_file_kinds.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::ok;

// Each test runs under its own TempHome, so data_dir() points at an empty private folder; the
// state is built from the default settings, whose model is "small".
class SetupCommands : public ::testing::Test {
protected:
    void SetUp() override {
        context_.state = make_app_state(default_settings());
        context_.app = &app_;
    }

    // Writes the model name into the shared settings under their lock; the next setup_status reads
    // it from there.
    void set_model(const std::string& model) { context_.state.settings->lock()->model = model; }
    // Makes any missing parent folders and writes a one-byte file, because the commands look only
    // at whether the file exists and what kind it is, never at its content.
    void touch(const fs::path& relative) {
        fs::create_directories((data_dir() / relative).parent_path());
        testing::write_file_bytes(data_dir() / relative, "x");
    }
    // Fails the test when the command errs, then parses the answer so that single fields can be
    // checked.
    nlohmann::json status() {
        auto a = call(context_, app_, "setup_status", "{}");
        EXPECT_TRUE(a.ok) << a.text;
        return nlohmann::json::parse(a.text);
    }

    testing::TempHome home_;
    testing::RecordingAppHandle app_;
    CommandContext context_;
};

TEST_F(SetupCommands, FreshDataDirectory) {
    // This build names no GPU engine archive, so no GPU build is offered.
    EXPECT_EQ(call(context_, app_, "setup_status", "{}"),
              ok(R"({"engine_ready":false,"gpu_ready":false,"gpu_pack_available":false,"model_ready":false,)"
                 R"("model":"small","installed_models":[],"platform":"linux"})"));
    // The catalogue always lists the same five models in this fixed order, each with its label and
    // size in megabytes, and marks installed only the ones found on disk.
    EXPECT_EQ(call(context_, app_, "model_catalog", "{}"),
              ok(R"([{"name":"base","label":"base（速い・粗い）","size_mb":148,"installed":false},)"
                 R"({"name":"small","label":"small（バランス・推奨）","size_mb":466,"installed":false},)"
                 R"({"name":"medium","label":"medium（重い・高精度）","size_mb":1500,"installed":false},)"
                 R"({"name":"large-v3-turbo","label":"large-v3-turbo（高精度・実用的な速さ）","size_mb":1620,"installed":false},)"
                 R"({"name":"large-v3","label":"large-v3（最高精度・重い）","size_mb":3100,"installed":false}])"));
}

TEST_F(SetupCommands, EngineAndGpuFolder) {
    // An existing bin-cuda folder is enough for gpu_ready, even with nothing in it, while
    // engine_ready waits for bin/whisper-cli.
    fs::create_directories(data_dir() / "bin-cuda");  // a folder without an engine in it
    auto s = status();
    EXPECT_TRUE(s["gpu_ready"]);
    EXPECT_FALSE(s["engine_ready"]);

    touch("bin/whisper-cli");
    s = status();
    EXPECT_TRUE(s["engine_ready"]);
}

TEST_F(SetupCommands, ModelReadyOnlyForTheExactName) {
    touch("models/ggml-small.bin");
    struct Case {
        const char* model;
        bool ready;
    } cases[] = {{"small", true}, {"Small", false}, {" small", false}, {"small ", false}, {"base", false}};
    // Where the file system ignores letter case, "Small" names the same file.
    const bool case_sensitive = testing::names_are_case_sensitive(data_dir() / "models");
    for (const auto& c : cases) {
        set_model(c.model);
        const auto s = status();
        if (case_sensitive || std::string_view(c.model) != "Small") {
            EXPECT_EQ(s["model_ready"], c.ready) << c.model;
        }
        // The model name is echoed back just as it was set, spaces included, and installed_models
        // comes from the files whatever the setting says.
        EXPECT_EQ(s["model"], c.model);
        EXPECT_EQ(s["installed_models"], nlohmann::json::array({"small"}));
    }
    const auto catalog = nlohmann::json::parse(call(context_, app_, "model_catalog", "{}").text);
    for (const auto& row : catalog) EXPECT_EQ(row["installed"], row["name"] == "small") << row["name"];
}

TEST_F(SetupCommands, HandPlacedModelOutsideTheCatalogue) {
    touch("models/ggml-my-finetune.bin");
    touch("models/ggml-small.bin");
    set_model("my-finetune");
    const auto s = status();
    // A model outside the catalogue counts as installed and ready when its file is present, and
    // the names are listed in this order.
    EXPECT_EQ(s["installed_models"], nlohmann::json::array({"my-finetune", "small"}));
    EXPECT_TRUE(s["model_ready"]);
    const auto catalog = nlohmann::json::parse(call(context_, app_, "model_catalog", "{}").text);
    // Hand-placed models never join the catalogue, which keeps its five rows.
    EXPECT_EQ(catalog.size(), 5u);
}

// "ggml-...bin" would be the model "..": such a name is never taken as an installed model.
TEST_F(SetupCommands, ModelNameThatLeavesTheFolderIsNotReady) {
    // The ggml- prefix and the .bin suffix leave ".." as the name, which is neither listed nor
    // taken as ready.
    touch("models/ggml-...bin");
    set_model("..");
    const auto s = status();
    EXPECT_EQ(s["installed_models"], nlohmann::json::array());
    EXPECT_FALSE(s["model_ready"]);
}

// Setup says "ready" only for what a take can use: a regular file after links.
TEST_F(SetupCommands, OnlyARegularModelFileIsReady) {
    for (const auto& kind : testing::model_file_kinds()) {
        SCOPED_TRACE(kind.name);
        // The models folder is emptied before each kind, so a previous kind cannot affect the
        // answer.
        fs::remove_all(data_dir() / "models");
        fs::create_directories(data_dir() / "models");
        kind.place(data_dir() / "models" / "ggml-small.bin");
        const auto s = status();
        EXPECT_EQ(s["model_ready"], kind.installed);
        EXPECT_EQ(s["installed_models"], kind.installed ? nlohmann::json::array({"small"}) : nlohmann::json::array());
        const auto catalog = nlohmann::json::parse(call(context_, app_, "model_catalog", "{}").text);
        // A kind that does not count as installed leaves every catalogue row uninstalled, the
        // "small" row included.
        for (const auto& row : catalog) EXPECT_EQ(row["installed"], kind.installed && row["name"] == "small");
    }
}

TEST_F(SetupCommands, SameAnswerTwice) {
    touch("models/ggml-base.bin");
    // Asking twice gives the same answer, so asking changes nothing on disk or in the settings.
    EXPECT_EQ(call(context_, app_, "setup_status", "{}"), call(context_, app_, "setup_status", "{}"));
    EXPECT_EQ(call(context_, app_, "model_catalog", "{}"), call(context_, app_, "model_catalog", "{}"));
}

}  // namespace
}  // namespace koru
