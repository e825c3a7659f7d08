/*
 * Holds each found release under a numbered rid from check() until close(), pairs it with its
 * verified package after download(), and installs such a package at most once per process. The map
 * of held releases, the rid counter and the installed program path are shared under mutex_.
 * Fetching, downloading and installing run with mutex_ released, so each step looks the rid up
 * again afterwards and treats a vanished entry as closed. install_mutex_ lets one install run at a
 * time, and installed_, checked under mutex_ before and after that lock, turns every later install
 * away.
 */
#include "update/updater.h"

#include <nlohmann/json.hpp>

#include "platform/program_image.h"
#include "util/log.h"

namespace koru::update {

// Calls this_process_install() anew each time the locator runs, so every target() and
// program_to_restart() asks again.
InstallLocator this_process_install_locator() {
    return [] { return this_process_install(); };
}

UpdaterService::UpdaterService(UpdaterConfig config, FeedFetcher fetch, InstallLocator locate, InstallSeams seams)
    : config_(std::move(config)), fetch_(std::move(fetch)), locate_(std::move(locate)), seams_(std::move(seams)) {}

UpdaterService::~UpdaterService() {
    for (auto& [rid, held] : held_)
        if (held.package) discard_package(*held.package);
}

// Both feed addresses and the verification key are needed; check() answers kNoFeedConfigured
// otherwise.
bool UpdaterService::configured() const { return !config_.endpoints.empty() && !config_.pubkey.empty(); }

Result<std::string> UpdaterService::check() {
    if (!configured()) return Err(std::string(kNoFeedConfigured));
    auto running = parse_version(config_.current_version);
    if (!running) return Err("実行中の版が不正です: " + config_.current_version);
    Result<std::optional<FoundUpdate>> result = check_feed(config_.endpoints, *running, config_.platform, fetch_);
    if (!result) return Err(result.error());
    // No newer release: the JSON text null, with no rid taken and nothing held.
    if (!*result) return std::string("null");
    FoundUpdate update = std::move(**result);
    nlohmann::ordered_json answer;
    std::lock_guard<std::mutex> lock(mutex_);
    // rids start at 1 and only increase, so a closed rid is not handed out again; concurrent
    // checks get distinct rids.
    const std::uint64_t rid = next_rid_++;
    answer["rid"] = rid;
    answer["currentVersion"] = config_.current_version;
    answer["version"] = update.release.version_text;
    // A missing date or missing notes become JSON null rather than being left out, so the answer
    // always has all six keys.
    answer["date"] = update.release.pub_date ? nlohmann::ordered_json(*update.release.pub_date) : nullptr;
    answer["body"] = update.release.notes ? nlohmann::ordered_json(*update.release.notes) : nullptr;
    answer["rawJson"] = update.release.raw;
    log_info("updater", "新しい版があります: " + update.release.version_text);
    held_.emplace(rid, Held{std::move(update), std::nullopt});
    // Compact output; invalid UTF-8 in the feed's texts is replaced rather than making dump throw.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The update is copied into the result, so callers use it after the lock is released.
Result<FoundUpdate> UpdaterService::found(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(rid);
    if (it == held_.end()) return Err("この更新は既に閉じられています");
    return it->second.update;
}

// Asks the locator on each call; any install kind other than a per-user one is refused with a text
// that names the version.
Result<UserInstall> UpdaterService::target(std::string_view version) const {
    const LocatedInstall located = locate_();
    if (located.kind != InstallKind::user) return Err(cannot_update_text(located, version));
    return located.user;
}

// Downloading and verifying run unlocked, so the rid may be closed meanwhile; the fresh package is
// then discarded and the call fails as closed.
Status UpdaterService::download(std::uint64_t rid) {
    Result<FoundUpdate> update = found(rid);
    if (!update) return Err(update.error());
    Result<DownloadedPackage> package =
        download_verified_package(update->package, update->release.version_text, config_.platform, config_.pubkey);
    if (!package) return Err(package.error());
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(rid);
    if (it == held_.end()) {
        discard_package(*package);
        return Err("この更新は既に閉じられています");
    }
    // A second download for the same rid replaces the first, discarding the earlier package.
    if (it->second.package) discard_package(*it->second.package);
    it->second.package = std::move(*package);
    return {};
}

// Copies the version and package under mutex_, then locates the target and installs with mutex_
// released, so other calls are not blocked during the swap.
Status UpdaterService::install(std::uint64_t rid) {
    std::optional<DownloadedPackage> package;
    std::string version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = held_.find(rid);
        if (it == held_.end()) return Err("この更新は既に閉じられています");
        version = it->second.update.release.version_text;
        if (installed_) return Err(std::string(kAlreadyInstalled));
        if (!it->second.package) return Err("更新がまだダウンロードされていません");
        package = it->second.package;
    }
    Result<UserInstall> into = target(version);
    if (!into) return Err(into.error());
    // Held until the end; an install waiting here finds installed_ set by the one before it and is
    // refused.
    std::lock_guard<std::mutex> one_at_a_time(install_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (installed_) return Err(std::string(kAlreadyInstalled));
    }
    Status done = install_package(*into, package->file, version, config_.current_version, seams_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Installed, the package has done its work and nothing of it waits for the
    // restart; refused, it is no use either (a retry downloads it again).
    discard_package(*package);
    // Every held entry with the same package folder, this rid's copy included, is cleared so the
    // destructor or close() does not discard that folder again.
    for (auto& [held_rid, held] : held_)
        if (held.package && held.package->folder == package->folder) held.package.reset();
    // On failure installed_ stays empty, so an install may be tried again after a new download.
    if (!done) return done;
    log_info("updater", "版 " + version + " をインストールしました: " + into->root.string());
    // From here on every install and download_and_install is refused with kAlreadyInstalled, and
    // program_to_restart() returns this path.
    installed_ = into->program;
    return {};
}

Status UpdaterService::download_and_install(std::uint64_t rid) {
    // Refuse before fetching anything when this install cannot be replaced.
    Result<FoundUpdate> update = found(rid);
    if (!update) return Err(update.error());
    if (Result<UserInstall> into = target(update->release.version_text); !into) return Err(into.error());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (installed_) return Err(std::string(kAlreadyInstalled));
    }
    // download and install each look the rid up again, so a close between them ends in the closed
    // error.
    if (Status fetched = download(rid); !fetched) return fetched;
    return install(rid);
}

// Closing an unknown or already closed rid succeeds and does nothing.
Status UpdaterService::close(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(rid);
    if (it == held_.end()) return {};
    if (it->second.package) discard_package(*it->second.package);
    held_.erase(it);
    return {};
}

std::optional<std::filesystem::path> UpdaterService::installed_program() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installed_;
}

// Order: the program this process installed, then the located per-user program, then the running
// image for any other install kind.
Result<std::filesystem::path> UpdaterService::program_to_restart() const {
    if (std::optional<std::filesystem::path> installed = installed_program()) return *installed;
    const LocatedInstall located = locate_();
    if (located.kind == InstallKind::user) return located.user.program;
    return platform::running_program_image();
}

}  // namespace koru::update
