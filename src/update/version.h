// Semantic versions (SemVer 2.0) of releases: parsing a version text and deciding
// whether a published release is newer than the running program. Used by the feed
// check of the updater service on its task thread; pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koru::update {

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::string build;                     // after "+", ignored when comparing
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as SemVer 2.0 writes it: no leading zeros
// in numbers, non-empty identifiers of [0-9A-Za-z-]; nothing else (no "v" prefix).
std::optional<Version> parse_version(std::string_view text);

// Precedence by SemVer 2.0: negative, zero or positive. Build metadata does not count;
// a pre-release ranks below its release; numeric identifiers rank below alphanumeric.
int compare_versions(const Version& a, const Version& b);

// True only when `candidate` has strictly higher precedence than `running`.
bool is_newer(const Version& candidate, const Version& running);

}  // namespace koru::update
