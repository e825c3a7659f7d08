/*
 * Downloads a release package into a fresh locked private folder under the system temporary folder
 * and verifies its minisign signature. It then requires the signed trusted comment to name the
 * expected version, platform and published file name. Each failure after the folder exists removes
 * it through discard_package, and the returned lock stays with the caller while the package is in
 * use. At start, remove_abandoned_downloads clears such folders once their owner has ended.
 */
#include "update/package_download.h"

#include <curl/curl.h>

#include "download/download.h"
#include "platform/temp_dir.h"
#include "update/address_policy.h"
#include "update/minisign.h"
#include "util/log.h"

namespace koru::update {
namespace {

// The package download sends no progress events, so nothing receives them.
class NoEvents final : public AppHandle {
public:
    // Every event is accepted and dropped, and post_to_main reports that nothing was posted.
    Status emit(std::string_view, std::string) override { return {}; }
    bool post_to_main(std::function<void()>) override { return false; }
    void show_hud() override {}
};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::string release_trusted_comment(std::string_view version, std::string_view platform, std::string_view file_name) {
    std::string comment = "koru ";
    comment += version;
    comment += ' ';
    comment += platform;
    comment += ' ';
    comment += file_name;
    return comment;
}

std::string package_file_name(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
    char* path = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || path == nullptr) return {};
    std::string text(path);
    curl_free(path);
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

Result<DownloadedPackage> download_verified_package(const PlatformPackage& package, std::string_view version,
                                                    std::string_view platform, std::string_view pubkey_base64) {
    // The address policy runs before any folder is made, so a refused address leaves nothing on
    // disk.
    if (Status allowed = check_update_address(package.url); !allowed) return Err(allowed.error());
    Result<platform::LockedFolder> folder =
        platform::make_locked_private_folder(platform::system_temp_dir(), kDownloadFolderPrefix);
    if (!folder) return Err(folder.error());
    // The file name inside the folder is fixed. The folder's lock travels in the result so that
    // another process's tidy sees the folder as in use.
    DownloadedPackage result{folder->path, folder->path / "package.tar.gz", folder->lock};

    DownloadOptions options;
    options.max_bytes = kMaxPackageBytes;
    options.timeout_seconds = kPackageTimeoutSeconds;
    options.report_progress = false;
    NoEvents quiet;
    Status fetched = download_with_progress(quiet, package.url, result.file, "update", "update", std::nullopt, options);
    if (!fetched) {
        discard_package(result);
        return Err("更新をダウンロードできません: " + fetched.error());
    }
    Result<std::string> vouched = verify_minisign(result.file, package.signature, pubkey_base64);
    // A genuine signature for another package verifies but fails this comparison. For example,
    // "koru 0.2.0 …" offered as 0.3.0 ends with the same error text as a forgery.
    const std::string expected = release_trusted_comment(version, platform, package_file_name(package.url));
    if (!vouched || *vouched != expected) {
        // Only a signature that verified, but names another package, logs what it vouched for.
        if (vouched)
            log_error("updater", "署名は別のパッケージのものです（" + *vouched + "）。期待: " + expected);
        log_error("updater", "署名を確認できないパッケージを破棄しました: " + package.url);
        discard_package(result);
        return Err(std::string(kSignatureFailed));
    }
    return result;
}

void discard_package(const DownloadedPackage& package) {
    std::error_code ec;
    std::filesystem::remove_all(package.folder, ec);
}

void remove_abandoned_downloads() {
    const std::filesystem::path temp = platform::system_temp_dir();
    const std::string prefix(kDownloadFolderPrefix);
    std::error_code ec;
    // An error while listing the temporary folder ends the scan quietly.
    for (std::filesystem::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkdtemp's six characters after the prefix, nothing else.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
        // Whether the owner has ended is decided by the platform call: true is logged as removed,
        // an error is logged, and false passes silently.
        Result<bool> removed = platform::remove_folder_if_abandoned(it->path());
        if (!removed)
            log_error("updater", "残っていた更新パッケージを削除できません: " + it->path().string() + ": " + removed.error());
        else if (*removed)
            log_info("updater", "残っていた更新パッケージを削除しました: " + it->path().string());
    }
}

}  // namespace koru::update
