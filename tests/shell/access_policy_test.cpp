// The pages' access policy of the shell's own commands: the families' manifests, what
// the one grant resolves to, and the check the page bridge makes for every call.
#include "shell/access_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace koru::shell {
namespace {

// Builds the policy once per test process and gives every test the same instance. A failed build
// is reported as a test failure, and an empty policy takes its place. The later checks then fail
// on their counts and refusals rather than crashing.
const AccessPolicy& policy() {
    static const AccessPolicy built = [] {
        Result<AccessPolicy> p = build_access_policy();
        EXPECT_TRUE(p) << p.error();
        return p ? *p : AccessPolicy{};
    }();
    return built;
}

// These are the two embedded page addresses that the check accepts. The HUD's page differs from
// the main page only by its fragment.
constexpr std::string_view kPage = "koru://localhost/index.html";
constexpr std::string_view kHudPage = "koru://localhost/index.html#hud";

// Each row gives a family's counts of commands, permissions and default-set members. Every family
// has twice as many permissions as commands, and core has no commands of its own, only default
// members.
TEST(AccessPolicy, ManifestsOfTheThirteenFamilies) {
    struct Row {
        const char* family;
        std::size_t commands, permissions, default_members;
    };
    const Row rows[] = {
        {"autostart", 3, 6, 3}, {"core", 0, 0, 9},      {"app", 15, 30, 8},    {"event", 4, 8, 4},
        {"image", 5, 10, 5},    {"menu", 22, 44, 22},   {"path", 8, 16, 8},    {"resource", 1, 2, 1},
        {"tray", 12, 24, 12},   {"webview", 18, 36, 4}, {"window", 78, 156, 28}, {"process", 2, 4, 2},
        {"updater", 4, 8, 4},
    };
    // Checking the map size first rules out any family missing from the table, so the sums below
    // cover the whole policy: 172 commands and 344 permissions.
    ASSERT_EQ(policy().manifests.size(), std::size(rows));
    std::size_t commands = 0, permissions = 0;
    for (const Row& row : rows) {
        ASSERT_TRUE(policy().manifests.count(row.family)) << row.family;
        const PermissionManifest& manifest = policy().manifests.at(row.family);
        EXPECT_EQ(manifest.family, row.family);
        EXPECT_EQ(manifest.commands.size(), row.commands) << row.family;
        EXPECT_EQ(manifest.permissions.size(), row.permissions) << row.family;
        EXPECT_EQ(manifest.default_set.size(), row.default_members) << row.family;
        commands += manifest.commands.size();
        permissions += manifest.permissions.size();
    }
    EXPECT_EQ(commands, 172u);
    EXPECT_EQ(permissions, 344u);
}

TEST(AccessPolicy, EachCommandHasOneAllowingAndOneDenyingPermissionNamedAfterIt) {
    const PermissionManifest& window = policy().manifests.at("window");
    ASSERT_TRUE(window.permissions.count("allow-inner-size"));
    ASSERT_TRUE(window.permissions.count("deny-inner-size"));
    EXPECT_EQ(window.permissions.at("deny-inner-size").commands, std::vector<std::string>{"inner_size"});
    EXPECT_TRUE(policy().manifests.at("updater").permissions.count("allow-download-and-install"));

    std::set<std::string> full_names;
    for (const auto& [family, manifest] : policy().manifests) {
        for (const std::string& command : manifest.commands) {
            full_names.insert(shell_command_name(family, command));
            // Permission names are the command with underscores turned into hyphens. For example,
            // inner_size gives allow-inner-size and deny-inner-size, and each of them lists only
            // that one command.
            std::string hyphenated = command;
            std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
            for (const bool allows : {true, false}) {
                const std::string name = (allows ? "allow-" : "deny-") + hyphenated;
                ASSERT_TRUE(manifest.permissions.count(name)) << family << " " << name;
                const Permission& permission = manifest.permissions.at(name);
                EXPECT_EQ(permission.name, name);
                EXPECT_EQ(permission.allows, allows) << name;
                EXPECT_EQ(permission.commands, std::vector<std::string>{command}) << name;
            }
        }
        // Umbrella references aside, a default set holds only the family's allowing permissions.
        for (const std::string& member : manifest.default_set) {
            // Core's default set refers to other families' default sets by names ending in
            // ":default". The part before the colon must be an existing family.
            if (family == "core") {
                EXPECT_TRUE(member.ends_with(":default")) << member;
                EXPECT_TRUE(policy().manifests.count(member.substr(0, member.find(':')))) << member;
                continue;
            }
            ASSERT_TRUE(manifest.permissions.count(member)) << family << " " << member;
            EXPECT_TRUE(manifest.permissions.at(member).allows) << family << " " << member;
        }
    }
    // The full names join family and command, so a set smaller than the 172 commands means two
    // families produce the same full name.
    EXPECT_EQ(full_names.size(), 172u) << "two commands share a name";
}

TEST(AccessPolicy, TheGrantResolvesTo97CommandsForMainAndHud) {
    const auto& list = policy().allow_list;
    // The 97 grants match each family's default set, except process (1 of its 2) and autostart
    // (none of its 3). In sum: 8+4+5+22+8+1+12+4+28+1+4 = 97.
    EXPECT_EQ(list.size(), 97u);
    for (const auto& [command, entry] : list) {
        EXPECT_EQ(entry.windows, (std::vector<std::string>{"main", "hud"})) << command;
        EXPECT_TRUE(entry.webviews.empty()) << command;
        EXPECT_EQ(entry.origin, kLocalOrigin) << command;
    }
    // Per family: the nine core families give 92, the updater 4, the process service 1.
    const std::pair<const char*, std::size_t> granted[] = {
        {"app", 8},   {"event", 4},   {"image", 5},   {"menu", 22},   {"path", 8},     {"resource", 1},
        {"tray", 12}, {"webview", 4}, {"window", 28}, {"process", 1}, {"updater", 4}, {"autostart", 0},
    };
    for (const auto& [family, count] : granted) {
        // With an empty command, the function gives the name up to where a command would start.
        // Counting the allow-list names that begin with it therefore counts that family's grants.
        const std::string prefix = shell_command_name(family, "");
        std::size_t found = 0;
        for (const auto& entry : list) found += entry.first.starts_with(prefix) ? 1 : 0;
        EXPECT_EQ(found, count) << family;
    }
    // The pairs show a grant inside a family: restarting is allowed but not exiting, and reading
    // the window's size is allowed but not changing it.
    EXPECT_TRUE(list.count("shell:process_restart"));
    EXPECT_FALSE(list.count("shell:process_exit"));
    EXPECT_TRUE(list.count("shell:window_inner_size"));
    EXPECT_FALSE(list.count("shell:window_set_size"));
}

TEST(AccessPolicy, TheCheckOfAPageCall) {
    struct Case {
        std::string_view name, label, page;
        bool allowed;
    };
    // Only the labels "main" and "hud" are granted, and they are matched case-sensitively. The
    // page must be one of the two embedded addresses; a lookalike host, another scheme, a port, a
    // file URL or an empty page is refused even for a granted command.
    const Case cases[] = {
        {"shell:process_restart", "main", kPage, true},
        {"shell:process_restart", "hud", kHudPage, true},
        {"shell:process_exit", "main", kPage, false},
        {"shell:window_inner_size", "main", kPage, true},
        {"shell:window_inner_size", "hud", kHudPage, true},
        {"shell:window_set_size", "main", kPage, false},
        {"shell:updater_check", "main", kPage, true},
        {"shell:updater_download", "main", kPage, true},
        {"shell:updater_install", "main", kPage, true},
        {"shell:updater_download_and_install", "hud", kHudPage, true},
        {"shell:resource_close", "hud", kHudPage, true},
        {"shell:event_listen", "main", kPage, true},
        {"shell:autostart_enable", "main", kPage, false},
        {"shell:webview_create", "main", kPage, false},
        {"shell:no_such_command", "main", kPage, false},
        // Another window, whatever the command.
        {"shell:window_inner_size", "other", kPage, false},
        {"shell:process_restart", "Main", kPage, false},
        {"shell:updater_check", "", kPage, false},
        // A page that is not one of the embedded ones.
        {"shell:window_inner_size", "main", "https://example.com/index.html", false},
        {"shell:window_inner_size", "main", "koru://localhost.example.com/index.html", false},
        {"shell:window_inner_size", "main", "http://localhost:1420/", false},
        {"shell:window_inner_size", "main", "file:///index.html", false},
        {"shell:window_inner_size", "main", "", false},
    };
    // A refusal must carry exactly acl_refusal's text. As the two literal messages below show,
    // that text names the command without its "shell:" prefix.
    for (const Case& c : cases) {
        const Status status = policy().check(c.name, c.label, c.page);
        EXPECT_EQ(static_cast<bool>(status), c.allowed) << c.name << " " << c.label << " " << c.page;
        if (!c.allowed && !status) {
            EXPECT_EQ(status.error(), acl_refusal(c.name));
        }
    }
    EXPECT_EQ(policy().check("shell:window_set_size", "main", kPage).error(),
              "Command window_set_size not allowed by ACL");
    EXPECT_EQ(policy().check("shell:process_exit", "hud", kHudPage).error(), "Command process_exit not allowed by ACL");
    // Only the reserved names are the shell's commands; the application's are others.
    EXPECT_TRUE(is_shell_service("shell:x"));
    EXPECT_FALSE(is_shell_service("get_settings"));
    // A policy without grants refuses everything.
    EXPECT_EQ(AccessPolicy{}.check("shell:process_restart", "main", kPage).error(),
              "Command process_restart not allowed by ACL");
}

// The UI and the shell agree on the names: every shell command the UI's sources call
// is one that both windows may call.
TEST(AccessPolicy, EveryShellCommandTheUiCallsIsGranted) {
    // The pattern finds a "shell:" name inside single, double or back quotes. Group 1 is the name
    // without its quotes.
    const std::regex call(R"re(['"`](shell:[A-Za-z0-9_]+)['"`])re");
    std::set<std::string> names;
    // Every regular file under the UI's sources is read whole and scanned. The set keeps each name
    // once, however many calls use it.
    for (const auto& file : std::filesystem::recursive_directory_iterator(KORU_SOURCE_DIR "/ui/src")) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) names.insert((*it)[1]);
    }
    // The update box: check, download and install, restart, and closing a found release.
    EXPECT_GE(names.size(), 4u);
    // Requiring these names stops the test from passing on an empty scan, for example if the
    // pattern or the directory stopped matching.
    for (const char* used : {"shell:updater_check", "shell:updater_download_and_install", "shell:process_restart"})
        EXPECT_TRUE(names.count(used)) << used;
    // Each found name must pass for both windows, each from its own page. A UI call to an
    // ungranted command fails here rather than being refused at run time.
    for (const std::string& name : names) {
        EXPECT_TRUE(policy().check(name, "main", kPage)) << name;
        EXPECT_TRUE(policy().check(name, "hud", kHudPage)) << name;
    }
}

}  // namespace
}  // namespace koru::shell
