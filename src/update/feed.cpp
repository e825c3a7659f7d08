/*
 * Fetches the release feed: network_feed_fetcher wraps the download in the address check, size cap
 * and time-out, and check_feed asks each endpoint in order until one yields a parseable release,
 * then compares versions and picks this platform's package.
 */
#include "update/feed.h"

#include "download/download.h"
#include "update/address_policy.h"
#include "util/log.h"

namespace koru::update {

FeedFetcher network_feed_fetcher() {
    return [](const std::string& url) -> Result<std::string> {
        // A refused address fails like any other fetch, so check_feed logs it and moves on.
        if (Status allowed = check_update_address(url); !allowed) return Err(allowed.error());
        DownloadOptions options;
        options.max_bytes = kMaxFeedBytes;
        options.timeout_seconds = kFeedTimeoutSeconds;
        options.report_progress = false;
        return fetch_text(url, options);
    };
}

Result<std::optional<FoundUpdate>> check_feed(const std::vector<std::string>& endpoints, const Version& running,
                                              std::string_view platform, const FeedFetcher& fetch) {
    std::optional<Release> release;
    for (const std::string& url : endpoints) {
        Result<std::string> body = fetch(url);
        if (!body) {
            log_error("updater", "リリース情報を取得できません: " + url + ": " + body.error());
            continue;
        }
        Result<Release> parsed = parse_release(*body);
        if (!parsed) {
            log_error("updater", "リリース情報が不正です: " + url + ": " + parsed.error());
            continue;
        }
        // Later endpoints are not asked, even if they might hold a newer release.
        release = std::move(*parsed);
        break;
    }
    if (!release) return Err(std::string(kNoValidRelease));
    // An empty optional means up to date; the platform package is only looked up for a newer
    // release.
    if (!is_newer(release->version, running)) return std::optional<FoundUpdate>{};
    Result<PlatformPackage> package = package_for(*release, platform);
    if (!package) return Err(package.error());
    return std::optional<FoundUpdate>(FoundUpdate{std::move(*release), std::move(*package)});
}

}  // namespace koru::update
