// The one place where a deployment writes its own addresses and key. They are left
// empty here on purpose: they belong to whoever publishes the builds, and a made-up
// address or key would send users' update checks and reports to a stranger.
#include "config/app_config.h"

#include <string>

namespace koru::app_config {
namespace {

// The maker's download server and web site, each ending in "/latest.json", and the
// minisign public key of the release signing key (152 Base64 characters). Given when
// configuring: cmake -DKORU_UPDATE_ENDPOINTS=https://a/latest.json,https://b/latest.json
// -DKORU_UPDATE_PUBKEY=... (CMakeLists.txt checks their form).
#ifndef KORU_UPDATE_ENDPOINT_PRIMARY
#define KORU_UPDATE_ENDPOINT_PRIMARY ""
#endif
#ifndef KORU_UPDATE_ENDPOINT_SECONDARY
#define KORU_UPDATE_ENDPOINT_SECONDARY ""
#endif
#ifndef KORU_UPDATE_PUBKEY
#define KORU_UPDATE_PUBKEY ""
#endif
constexpr std::string_view kUpdateEndpointPrimary = KORU_UPDATE_ENDPOINT_PRIMARY;
constexpr std::string_view kUpdateEndpointSecondary = KORU_UPDATE_ENDPOINT_SECONDARY;
constexpr std::string_view kUpdaterPublicKey = KORU_UPDATE_PUBKEY;
// The maker's report service, an https address without a trailing "/". Can also be
// given when building with -DKORU_REPORT_API_BASE=\"https://...\".
#ifndef KORU_REPORT_API_BASE
#define KORU_REPORT_API_BASE ""
#endif
constexpr std::string_view kReportServiceBase = KORU_REPORT_API_BASE;
// The maker's name and contact address.
constexpr std::string_view kAuthors = "";

}  // namespace

std::array<std::string_view, 2> update_endpoints() { return {kUpdateEndpointPrimary, kUpdateEndpointSecondary}; }

std::string_view updater_public_key() { return kUpdaterPublicKey; }

bool updater_configured() {
    for (std::string_view endpoint : update_endpoints())
        if (endpoint.empty()) return false;
    return !kUpdaterPublicKey.empty();
}

nlohmann::ordered_json updater_settings_json() {
    nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
    for (std::string_view endpoint : update_endpoints())
        if (!endpoint.empty()) endpoints.push_back(std::string(endpoint));
    nlohmann::ordered_json settings;
    settings["dialog"] = false;
    settings["endpoints"] = std::move(endpoints);
    settings["pubkey"] = std::string(kUpdaterPublicKey);
    return settings;
}

std::string_view report_service_base() { return kReportServiceBase; }

std::string_view authors() { return kAuthors; }

}  // namespace koru::app_config
