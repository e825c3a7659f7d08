// The release document of the update feed ("latest.json"): what a published release
// says about itself and where this platform's package and its signature are. Parsed by
// the feed check on the updater's task thread; pure functions, any thread.
//
//   {"version":"0.3.0","notes":"...","pub_date":"2026-12-16T12:00:00Z",
//    "platforms":{"linux-x86_64":{"url":"https://...tar.gz","signature":"<.minisig text>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update/version.h"
#include "util/result.h"

namespace koru::update {

struct PlatformPackage {
    std::string url;
    std::string signature;  // the full text of the package's .minisig file
};

struct Release {
    std::string version_text;
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    nlohmann::ordered_json platforms;  // the "platforms" object as the feed gave it
    nlohmann::ordered_json raw;        // the whole document, keys in the feed's order
};

// A valid release document: a JSON object whose "version" is a semantic version,
// whose "notes" and "pub_date" are texts when present, and whose "platforms" is an
// object. Fails with a short reason otherwise.
Result<Release> parse_release(std::string_view text);

// This platform's package of the release: "url" and "signature" texts under
// platforms[platform]. Fails with a clear text when the release has no such entry.
Result<PlatformPackage> package_for(const Release& release, std::string_view platform);

}  // namespace koru::update
