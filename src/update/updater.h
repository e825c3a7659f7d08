// The updater service behind the update box: check the feed, download and verify a
// found release, install it over the per-user install, and close a found release's
// handle. The shell routes the page's updater calls here (src/shell/shell_services.cpp)
// and runs each on the task pool; the service is safe to call from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// The answer to a second install after this process has put one in place.
inline constexpr std::string_view kAlreadyInstalled =
    "更新は既にインストールされています。KORU を再起動すると新しい版で起動します";

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string current_version;  // the running program's version text
    std::string platform;         // e.g. "linux-x86_64"
};

// How the service finds the install it may replace; the default is this process's
// install as start-up located it.
using InstallLocator = std::function<LocatedInstall()>;
InstallLocator this_process_install_locator();

class UpdaterService {
public:
    explicit UpdaterService(UpdaterConfig config, FeedFetcher fetch = network_feed_fetcher(),
                            InstallLocator locate = this_process_install_locator(), InstallSeams seams = {});
    ~UpdaterService();

    // Null, or the found release as JSON: {"rid","currentVersion","version","date",
    // "body","rawJson"}; the release stays held under "rid" until closed.
    Result<std::string> check();
    Status download(std::uint64_t rid);
    // Installs the downloaded package; the package is removed then, whether it went in
    // or was refused.
    // A process installs at most once: its next start runs the new version.
    Status install(std::uint64_t rid);
    Status download_and_install(std::uint64_t rid);
    Status close(std::uint64_t rid);

    // The program now at the install path, once an install has completed.
    std::optional<std::filesystem::path> installed_program() const;
    // What a restart starts: the program at the install path (after an update the new
    // version, and never the replaced image in the previous folder), or the running
    // image where this is no per-user install.
    Result<std::filesystem::path> program_to_restart() const;

private:
    struct Held {
        FoundUpdate update;
        std::optional<DownloadedPackage> package;
    };
    Result<FoundUpdate> found(std::uint64_t rid);
    bool configured() const;
    // The install to replace for `version`, or why there is none.
    Result<UserInstall> target(std::string_view version) const;

    UpdaterConfig config_;
    FeedFetcher fetch_;
    InstallLocator locate_;
    InstallSeams seams_;
    mutable std::mutex mutex_;
    std::mutex install_mutex_;  // one install at a time: two swaps must not interleave
    std::map<std::uint64_t, Held> held_;
    std::uint64_t next_rid_ = 1;
    std::optional<std::filesystem::path> installed_;
};

}  // namespace koru::update
