// The application context: the constant configuration the desktop shell is built from
// (product data, the main window, the page access policy, the embedded web UI, the
// updater's settings, the default window icon). build_context assembles it once at
// start-up on a thread of its own (src/app/startup.cpp); afterwards it is only read,
// on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access_policy.h"
#include "shell/embedded_assets.h"
#include "util/result.h"

namespace koru::shell {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with plain decimal numbers; nothing else is accepted.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// An address taken apart by the URL parser; `text` is its normalised whole.
struct ParsedUrl {
    std::string text;
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    bool operator==(const ParsedUrl&) const = default;
};

// An absolute http or https address with a host; the port is the scheme's default
// when the address names none. Anything else fails with the parser's reason.
Result<ParsedUrl> parse_url(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string page;  // path of an embedded page, with an optional "#fragment"
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;  // 0: no minimum
    bool centred = false;
};

// Where the updater looks for releases and the key their packages must be signed
// with. Deployment settings from lib/app_config.cpp, empty unless a deployment fills
// them in; without them the updater answers that no feed is configured.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA rows from the top

struct AppContext {
    std::string product_name;
    std::string version_text;
    SemanticVersion version;
    std::string identifier;
    std::string description;
    // The web UI's development server. The program itself never loads its pages from
    // there: they come from `assets`.
    ParsedUrl dev_server;
    std::vector<WindowConfig> windows;  // created when the application is built
    AccessPolicy access_policy;         // which of the shell's own commands the pages may call
    EmbeddedAssets assets;              // the pages, served under the shell's scheme
    UpdaterSettings updater;
    IconPixels default_icon{};
};

// The constant context, from the application configuration (config/app_config.h),
// the shell's access policy, the ready-made embedded assets (EmbeddedAssets::linked()
// in the program) and the drawn default icon; fails only when one of its fixed texts
// does not parse.
Result<AppContext> build_context(EmbeddedAssets assets);

// The fixed texts that build_context parses.
struct ContextTexts {
    std::string_view version;
    std::string_view dev_server;
};

// build_context with the given texts in place of the configuration's own.
Result<AppContext> build_context_from(const ContextTexts& texts, EmbeddedAssets assets);

// The HUD window, created by the set-up step rather than from the context.
WindowConfig hud_window_config();

}  // namespace koru::shell
