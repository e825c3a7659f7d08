// Unpacking a downloaded release package (.tar.gz, one top folder) into the fresh
// folder that will become the new install. Called by the updater's install step on its
// task thread; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace koru::update {

// Everything a release package may hold, unpacked; larger archives are refused.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

// Unpacks the gzip-compressed tar `archive` into the existing empty folder
// `destination`, dropping the archive's single top folder ("koru-<version>/"), so that
// its "bin/koru" lands at destination/bin/koru. Refused: entries outside one common
// top folder, absolute names, ".." parts, anything but regular files and folders (no
// links, devices or FIFOs), a file named twice, more than kMaxUnpackedBytes in all.
// Modes keep their permission bits without setuid, setgid or sticky bits. On failure
// the destination may hold a partial tree; the caller removes it.
Status extract_release_tarball(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace koru::update
