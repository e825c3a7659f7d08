// The application's configuration, built into the program: the product data, the one
// window created at start ("main"), and the deployment settings of this build (the
// update feed, the updater's public key, the report service). Nothing here is read from
// a file at run time. Read by the shell when it builds the application, by the
// "app_version" command, and later by diagnostics and the report sender. Constants;
// any thread.
//
// Deployment settings are the maker's own values. They are unset (empty) in the source:
// a deployment fills them in app_config.cpp. With an empty feed or key the shell's
// updater has nothing to check; with an empty report address nothing can be posted.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/version.h"

namespace koru::app_config {

// Product data. The version is the project's (CMakeLists.txt), through config/version.h.
inline constexpr std::string_view kProductName = "KORU";
inline constexpr std::string_view kVersion = build_version::kText;
inline constexpr int kVersionMajor = build_version::kMajor;
inline constexpr int kVersionMinor = build_version::kMinor;
inline constexpr int kVersionPatch = build_version::kPatch;
inline constexpr std::string_view kIdentifier = "com.koru.app";
inline constexpr std::string_view kDescription = "KORU - ローカル音声入力アプリ";
inline constexpr std::string_view kPackageName = "koru";

// The window the application opens at start. Sizes are logical pixels.
struct WindowConfig {
    std::string_view label;
    std::string_view page;  // path of the embedded asset shown in it
    std::string_view title;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t min_width;
    std::uint32_t min_height;
    bool centered;
    bool resizable;
    bool decorations;
    bool visible;  // the set-up step hides it again for a start with "--autostart"
    bool always_on_top;
    bool skip_taskbar;
    bool transparent;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .page = "index.html",
    .title = "KORU",
    .width = 900,
    .height = 640,
    .min_width = 620,
    .min_height = 460,
    .centered = true,
    .resizable = true,
    .decorations = true,
    .visible = true,
    .always_on_top = false,
    .skip_taskbar = false,
    .transparent = false,
};

// The windows created when the application is built, in order: exactly one. The HUD
// ("hud") is created by the set-up step, not here.
inline constexpr std::array<WindowConfig, 1> kWindows{kMainWindow};

// The address of the web UI's development server (ui/vite.config.ts serves there).
// The program never loads its pages from it: they are built into the program.
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// The launch argument of a start at login: the main window stays hidden.
inline constexpr std::string_view kAutostartArgument = "--autostart";

// --- Deployment settings (see app_config.cpp) ---

// The update feed: the maker's download server first, its web site second; each an
// HTTPS address whose path is "/latest.json". Empty while unset.
std::array<std::string_view, 2> update_endpoints();

// The minisign public key (Base64 of the key file, 152 characters) that every update
// package must be signed with. Empty while unset.
std::string_view updater_public_key();

// True when both feed addresses and the key are set; otherwise the updater is off.
bool updater_configured();

// The updater's settings as the shell reads them: {"dialog":false,"endpoints":[..],"pubkey":".."}.
nlohmann::ordered_json updater_settings_json();

// Base address of the maker's report service (HTTPS, no trailing "/"); "/api/report" is
// appended. KORU_API_BASE in the environment overrides it (the report sender reads that).
// Empty while unset; a build may also give it as KORU_REPORT_API_BASE.
std::string_view report_service_base();

// The maker and its contact, for the package information. Empty while unset.
std::string_view authors();

}  // namespace koru::app_config
