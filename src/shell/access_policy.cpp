#include "shell/access_policy.h"

#include <algorithm>
#include <array>

namespace koru::shell {

namespace {

constexpr std::array<std::string_view, 6> kGranted = {
    "shell:process_restart",        "shell:resource_close",         "shell:updater_check",
    "shell:updater_download",       "shell:updater_download_and_install", "shell:updater_install",
};

constexpr std::array<std::string_view, 2> kWindows = {"hud", "main"};

}  // namespace

bool is_shell_service(std::string_view name) { return name.starts_with(kShellServicePrefix); }

bool shell_service_allowed(std::string_view label, std::string_view name) {
    return std::find(kWindows.begin(), kWindows.end(), label) != kWindows.end() &&
           std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
}

std::string acl_refusal(std::string_view name) {
    std::string text = "Command ";
    text += name.substr(std::min(name.size(), kShellServicePrefix.size()));
    text += " not allowed by ACL";
    return text;
}

}  // namespace koru::shell
