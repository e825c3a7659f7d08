// The feed check: asks the configured feed addresses, in order, for the release
// document and decides whether it offers an update for this platform. Runs on the
// updater's task thread; blocking; no shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/release.h"
#include "update/version.h"
#include "util/result.h"

namespace koru::update {

// The answer when no address gives a valid release document.
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// The release document may be at most this large.
inline constexpr std::uint64_t kMaxFeedBytes = 256 * 1024;
// Each feed address gets this long in all.
inline constexpr long kFeedTimeoutSeconds = 20;

// Fetches one address into memory; the default goes over the network with the
// address policy, the size cap and the time-out above.
using FeedFetcher = std::function<Result<std::string>(const std::string& url)>;
FeedFetcher network_feed_fetcher();

struct FoundUpdate {
    Release release;
    PlatformPackage package;
};

// The first valid release document among `endpoints` wins; nothing when its version is
// not strictly newer than `running`; a failure when none is valid (kNoValidRelease) or
// when the newer release has no package for `platform`.
Result<std::optional<FoundUpdate>> check_feed(const std::vector<std::string>& endpoints, const Version& running,
                                              std::string_view platform, const FeedFetcher& fetch);

}  // namespace koru::update
