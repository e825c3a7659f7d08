// Fetching a release package into a private temporary folder and checking its
// signature, and what the signature vouches for, before anything else looks at it.
// Called by the updater on its task thread; blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/folder_swap.h"
#include "update/release.h"
#include "util/result.h"

namespace koru::update {

// A package may be at most this large, and its transfer may take at most this long.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
inline constexpr long kPackageTimeoutSeconds = 30 * 60;

// The name start of the temporary folders that downloaded packages wait in.
inline constexpr std::string_view kDownloadFolderPrefix = "koru-update-";

// A downloaded and verified package; `folder` is the private folder holding it, which
// the owner removes when done. The folder's lock tells a start-up tidy of another koru
// that it is in use.
struct DownloadedPackage {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::shared_ptr<platform::FolderLock> lock;
};

// What the trusted comment of a release package's signature says, as the release
// script signs it: "koru <version> <platform> <package file name>".
std::string release_trusted_comment(std::string_view version, std::string_view platform, std::string_view file_name);

// The last part of the address's path, decoded: the name the package was published
// under. Empty when the address has none.
std::string package_file_name(std::string_view url);

// Downloads `package.url` (address policy, size cap, time-out) into a new 0700 folder
// under the system temporary folder, as a 0600 file, and verifies it against
// `pubkey_base64`. The signature's trusted comment must name `version`, `platform` and
// the package's file name: a genuine package of another version or platform offered
// under this version is refused like a forged one. On any failure the folder is gone
// again; a refused signature fails with exactly "The signature verification failed".
Result<DownloadedPackage> download_verified_package(const PlatformPackage& package, std::string_view version,
                                                    std::string_view platform, std::string_view pubkey_base64);

// Removes a downloaded package's folder.
void discard_package(const DownloadedPackage& package);

// At start: removes the download folders under the system temporary folder that
// processes now ended left behind (their package was never installed, or the process
// was replaced before it could remove it).
void remove_abandoned_downloads();

}  // namespace koru::update
