// Unpacking a downloaded engine archive into its folder under the data directory.
// Called by the engine download on its task thread; takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace koru {

// The most an engine archive may unpack to, all entries together: far above any real
// engine build (tens of MiB, a few hundred with CUDA libraries), far below what a small
// crafted archive could fill a disk with.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;  // 1 GiB

// Replaces `destination` with exactly the contents of the ZIP archive at `archive`.
// The archive is unpacked into a hidden sibling folder first and swapped in by renames
// only when it is whole, so any failure (a refused entry, a bad CRC-32, a full disk, the
// size cap) leaves the folder that was there before as it was.
// Entries may not leave the folder (absolute names, drive or root names, ".." climbing
// out, paths through a link that leads elsewhere); every link, resolved against the
// links made before it and once more against the finished tree, must stay inside it.
// Encrypted and split archives are refused, every CRC-32 is checked, no setuid or
// setgid bit is kept, and more than `max_unpacked_bytes` in total is refused.
// The archive is closed again on every path out.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

}  // namespace koru
