/*
 * Tests download_model_from against a loopback server that answers every request with fixed bytes:
 * name validation, the request URL, the file placed under models_dir, and when the configured
 * model in the shared Guarded<Settings> is switched to the fetched one. A switch is saved through
 * a DataProtection object and announced by one settings-changed payload; a failed save is only
 * reported on stderr. The configured model counts as missing when the file is absent or is a
 * dangling link.
 */
#include "download/model_install.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "download/installed_models.h"
#include "support/loopback_http_server.h"
#include "support/platform_differences.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"
#include "util/recent_events.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

// Seals by prefixing a marker; enough to see that the saved file holds a protected key.
class MarkerProtection : public DataProtection {
public:
    // The marker lets load_settings later show that the saved key went through this object.
    Result<std::string> protect(std::string_view plain) override { return "sealed:" + std::string(plain); }
    Result<std::string> unprotect(std::string_view blob) override {
        // Blobs lacking the marker are rejected, so reading the key back at the end of a test
        // proves it was sealed here; substr(7) strips exactly the seven characters of "sealed:".
        if (blob.rfind("sealed:", 0) != 0) return UserError{"not ours"};
        return std::string(blob.substr(7));
    }
};

class ModelInstall : public ::testing::Test {
protected:
    testing::TempHome home;
    testing::RecordingAppHandle app;
    MarkerProtection protection;
    LoopbackHttpServer server{[this](const HttpRequest& r) {
        targets.push_back(r.target);
        return HttpResponse::text(200, "model-bytes", "application/octet-stream");
    }};
    std::vector<std::string> targets;
    // Starts from default_settings(), whose model the failed-download test shows to be "small", a
    // model not installed in a fresh TempHome.
    Guarded<Settings> settings{default_settings()};

    Status fetch(const std::string& model) {
        return download_model_from(server.url("/resolve/main"), model, app, settings, protection);
    }
    void install(const std::string& name) {
        fs::create_directories(models_dir());
        testing::write_file_bytes(models_dir() / ("ggml-" + name + ".bin"), "x");
    }
};

TEST_F(ModelInstall, UnknownNamesAreRefusedAsGiven) {
    // "Small" shows names are matched case-sensitively and "../small" is refused as unknown; each
    // error echoes the name exactly as given.
    for (const char* name : {"Small", "large-v2", "", "../small"}) {
        auto st = fetch(name);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), std::string("未知のモデルです: ") + name);
    }
    EXPECT_TRUE(targets.empty());
    // Refusal happens before any request and before models_dir is created.
    EXPECT_FALSE(fs::exists(models_dir()));
}

TEST_F(ModelInstall, FetchesTheFileAndSwitchesAMissingConfiguredModel) {
    settings.lock()->ai.api_key = "sk-secret";
    ASSERT_TRUE(fetch("base"));
    // The URL is the base plus "/ggml-<name>.bin?download=true".
    EXPECT_EQ(targets, (std::vector<std::string>{"/resolve/main/ggml-base.bin?download=true"}));
    EXPECT_EQ(testing::read_file_bytes(models_dir() / "ggml-base.bin"), "model-bytes");
    // The configured "small" has no file, so the fetched "base" takes its place.
    EXPECT_EQ(settings.lock()->model, "base");

    const auto changed = app.payloads("settings-changed");
    ASSERT_EQ(changed.size(), 1u);
    const auto record = nlohmann::json::parse(changed[0]);
    EXPECT_EQ(record["model"], "base");
    // The event carries the plain key while the saved file holds it sealed, as load_settings
    // through the same protection shows.
    EXPECT_EQ(record["ai"]["api_key"], "sk-secret") << "the event carries the plain key";

    const Settings saved = load_settings(protection);
    EXPECT_EQ(saved.model, "base");
    EXPECT_EQ(saved.ai.api_key, "sk-secret");
    const auto events = recent_events_snapshot();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "download: モデル base を取得");
}

TEST_F(ModelInstall, AnInstalledConfiguredModelIsNeverChanged) {
    struct Case { const char* configured; const char* fetched; bool preinstalled; };
    // First case: fetching the configured model itself, which the fetch installs. Second: fetching
    // another model while the configured one is already on disk. Neither switches, emits an event
    // or writes settings.json; app.clear() resets the recorded payloads between cases.
    for (const Case c : {Case{"small", "small", false}, Case{"small", "base", true}}) {
        SCOPED_TRACE(c.fetched);
        app.clear();
        settings.lock()->model = c.configured;
        if (c.preinstalled) install(c.configured);
        ASSERT_TRUE(fetch(c.fetched));
        EXPECT_EQ(settings.lock()->model, c.configured);
        EXPECT_TRUE(app.payloads("settings-changed").empty());
        EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
    }
}

// A configured model that is only a dangling link is missing: a take could not use it.
TEST_F(ModelInstall, AConfiguredModelThatIsADanglingLinkIsSwitchedAway) {
    settings.lock()->model = "small";
    fs::create_directories(models_dir());
    if (!testing::can_make_symlinks(models_dir())) GTEST_SKIP() << "this file system has no symbolic links";
    // The link points at a file that does not exist, so the configured model is treated as
    // missing.
    fs::create_symlink("gone.bin", models_dir() / "ggml-small.bin");
    ASSERT_TRUE(fetch("base"));
    EXPECT_EQ(settings.lock()->model, "base");
    EXPECT_EQ(app.payloads("settings-changed").size(), 1u);
}

TEST_F(ModelInstall, AFailedSaveStillSwitchesInMemoryAndAnswersSuccess) {
    // With a folder at the settings path the save fails; the fetch still answers success, the
    // model is switched in memory and the event is still sent.
    fs::create_directories(home.data_dir() / "settings.json");  // a folder in the way of the file
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fetch("medium"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[config] モデル切り替えの保存に失敗: 設定の保存に失敗: "), std::string::npos) << err;
    EXPECT_EQ(settings.lock()->model, "medium");
    EXPECT_EQ(app.payloads("settings-changed").size(), 1u);
}

TEST_F(ModelInstall, AFailedDownloadLeavesTheSettingsAlone) {
    // A 404 becomes an error naming the status, and no switch happens.
    LoopbackHttpServer missing([](const HttpRequest&) { return HttpResponse::text(404, "no"); });
    auto st = download_model_from(missing.url("/resolve/main"), "base", app, settings, protection);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "ダウンロードに失敗しました（404 Not Found）");
    EXPECT_EQ(settings.lock()->model, "small");
    EXPECT_TRUE(app.payloads("settings-changed").empty());
}

TEST_F(ModelInstall, APoisonedSettingsLockAnswersAnError) {
    // A poisoned lock makes the fetch fail with a fixed message.
    settings.poison();
    auto st = fetch("base");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "設定ロック失敗");
}

}  // namespace
}  // namespace koru
