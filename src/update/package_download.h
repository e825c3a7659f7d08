// Fetching a release package into a private temporary folder and checking its
// signature before anything else looks at it. Called by the updater on its task
// thread; blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/release.h"
#include "util/result.h"

namespace koru::update {

// A package may be at most this large, and its transfer may take at most this long.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
inline constexpr long kPackageTimeoutSeconds = 30 * 60;

// A downloaded and verified package; `folder` is the private folder holding it, which
// the owner removes when done.
struct DownloadedPackage {
    std::filesystem::path folder;
    std::filesystem::path file;
};

// Downloads `package.url` (address policy, size cap, time-out) into a new 0700 folder
// under the system temporary folder, as a 0600 file, and verifies it against
// `pubkey_base64`. On any failure the folder is gone again; a bad signature fails
// with exactly "The signature verification failed".
Result<DownloadedPackage> download_verified_package(const PlatformPackage& package, std::string_view pubkey_base64);

// Removes a downloaded package's folder.
void discard_package(const DownloadedPackage& package);

}  // namespace koru::update
