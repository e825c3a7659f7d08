// The built-in application configuration: the product data, the one start window, and
// the deployment settings left for the maker to fill in.
#include "config/app_config.h"

#include <gtest/gtest.h>

#include "commands/command_call.h"

namespace koru {
namespace {

TEST(AppConfig, ProductAndWindow) {
    EXPECT_EQ(app_config::kProductName, "KORU");
    EXPECT_EQ(app_config::kIdentifier, "com.koru.app");
    EXPECT_EQ(app_config::kDescription.size(), 40u);
    ASSERT_EQ(app_config::kWindows.size(), 1u);
    const auto& w = app_config::kWindows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "KORU");
    EXPECT_EQ(w.width, 900u);
    EXPECT_EQ(w.height, 640u);
    EXPECT_EQ(w.min_width, 620u);
    EXPECT_EQ(w.min_height, 460u);
    EXPECT_TRUE(w.centered);
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.always_on_top);
}

TEST(AppConfig, VersionIsWhatTheCommandAnswers) {
    EXPECT_EQ(app_config::kVersion, KORU_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(app_config::kVersionMajor) + "." + std::to_string(app_config::kVersionMinor) + "." +
                  std::to_string(app_config::kVersionPatch),
              app_config::kVersion);
    testing::RecordingAppHandle app;
    CommandContext context;
    context.app = &app;
    EXPECT_EQ(testing::call(context, app, "app_version", "{}"), testing::ok(nlohmann::json(std::string(app_config::kVersion)).dump()));
}

// Unset in the source: the updater stays off rather than trusting an invented key.
TEST(AppConfig, DeploymentSettingsAreUnset) {
    EXPECT_FALSE(app_config::updater_configured());
    EXPECT_EQ(app_config::updater_settings_json().dump(), R"({"dialog":false,"endpoints":[],"pubkey":""})");
    EXPECT_TRUE(app_config::report_service_base().empty());
}

}  // namespace
}  // namespace koru
