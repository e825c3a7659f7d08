/*
 * Turns the feed's release JSON into a Release and picks one platform's package from it.
 * nlohmann's parser runs without exceptions, so malformed input becomes an error text.
 */
#include "update/release.h"

namespace koru::update {

Result<Release> parse_release(std::string_view text) {
    // With exceptions off, a parse error yields a discarded value, which the next line checks.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Err("not a JSON object");
    Release r;
    if (!doc.contains("version") || !doc["version"].is_string()) return Err("no version text");
    r.version_text = doc["version"].get<std::string>();
    auto v = parse_version(r.version_text);
    if (!v) return Err("version is not a semantic version: " + r.version_text);
    r.version = std::move(*v);
    for (const char* key : {"notes", "pub_date"}) {
        // A missing or null notes or pub_date leaves the field empty; any other non-text value
        // fails the whole release.
        if (!doc.contains(key) || doc[key].is_null()) continue;
        if (!doc[key].is_string()) return Err(std::string(key) + " is not a text");
        (key == std::string_view("notes") ? r.notes : r.pub_date) = doc[key].get<std::string>();
    }
    if (!doc.contains("platforms") || !doc["platforms"].is_object()) return Err("no platforms object");
    // Platforms is copied out before doc is moved into raw.
    r.platforms = doc["platforms"];
    r.raw = std::move(doc);
    return r;
}

Result<PlatformPackage> package_for(const Release& release, std::string_view platform) {
    const std::string key(platform);
    const auto it = release.platforms.find(key);
    // A platform entry that is not an object is treated like a missing one.
    if (it == release.platforms.end() || !it->is_object())
        return Err("リリース " + release.version_text + " には " + key + " 用のパッケージがありません");
    const nlohmann::ordered_json& entry = *it;
    if (!entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
        return Err("リリース " + release.version_text + " の " + key + " 用のパッケージに url または signature がありません");
    return PlatformPackage{entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
}

}  // namespace koru::update
