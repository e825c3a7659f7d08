// The updater service behind the update box: check the feed, download and verify a
// found release, install it over the per-user install, and close a found release's
// handle. The shell routes the page's updater calls here (src/shell/shell_services.cpp)
// and runs each on the task pool; the service is safe to call from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/feed.h"
#include "update/install.h"
#include "update/package_download.h"
#include "util/result.h"

namespace koru::update {

// The answer when the build carries no feed addresses or no key.
inline constexpr std::string_view kNoFeedConfigured = "アップデートの配信先が設定されていません";

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string current_version;  // the running program's version text
    std::string platform;         // e.g. "linux-x86_64"
};

// How the service finds the install it may replace; the default looks at the running
// program's image.
using InstallLocator = std::function<Result<UserInstall>()>;
InstallLocator running_install_locator();

class UpdaterService {
public:
    explicit UpdaterService(UpdaterConfig config, FeedFetcher fetch = network_feed_fetcher(),
                            InstallLocator locate = running_install_locator());
    ~UpdaterService();

    // Null, or the found release as JSON: {"rid","currentVersion","version","date",
    // "body","rawJson"}; the release stays held under "rid" until closed.
    Result<std::string> check();
    Status download(std::uint64_t rid);
    Status install(std::uint64_t rid);
    Status download_and_install(std::uint64_t rid);
    Status close(std::uint64_t rid);

    // The program now at the install path, once an install has completed: the restart
    // starts this, never the replaced image.
    std::optional<std::filesystem::path> installed_program() const;

private:
    struct Held {
        FoundUpdate update;
        std::optional<DownloadedPackage> package;
    };
    Result<FoundUpdate> found(std::uint64_t rid);
    bool configured() const;

    UpdaterConfig config_;
    FeedFetcher fetch_;
    InstallLocator locate_;
    mutable std::mutex mutex_;
    std::mutex install_mutex_;  // one install at a time: two swaps must not interleave
    std::map<std::uint64_t, Held> held_;
    std::uint64_t next_rid_ = 1;
    std::optional<std::filesystem::path> installed_;
};

}  // namespace koru::update
