#include "update/package_download.h"

#include "download/download.h"
#include "platform/folder_swap.h"
#include "platform/temp_dir.h"
#include "update/address_policy.h"
#include "update/minisign.h"
#include "util/log.h"

namespace koru::update {
namespace {

// The package download sends no progress events, so nothing receives them.
class NoEvents final : public AppHandle {
public:
    Status emit(std::string_view, std::string) override { return {}; }
    bool post_to_main(std::function<void()>) override { return false; }
    void show_hud() override {}
};

}  // namespace

Result<DownloadedPackage> download_verified_package(const PlatformPackage& package, std::string_view pubkey_base64) {
    if (Status allowed = check_update_address(package.url); !allowed) return Err(allowed.error());
    Result<std::filesystem::path> folder = platform::make_private_folder(platform::system_temp_dir(), "koru-update-");
    if (!folder) return Err(folder.error());
    DownloadedPackage result{*folder, *folder / "package.tar.gz"};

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
    if (Status verified = verify_minisign(result.file, package.signature, pubkey_base64); !verified) {
        log_error("updater", "署名を確認できないパッケージを破棄しました: " + package.url);
        discard_package(result);
        return Err(verified.error());
    }
    return result;
}

void discard_package(const DownloadedPackage& package) {
    std::error_code ec;
    std::filesystem::remove_all(package.folder, ec);
}

}  // namespace koru::update
