// Unpacking a downloaded engine archive into its folder under the data directory.
// Called by the engine download on its task thread; takes no lock.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace koru {

// Replaces `destination` with exactly the contents of the ZIP archive at `archive`.
// Entries may not leave the folder (absolute names, drive or root names, ".." climbing
// out, paths through a link that leads elsewhere), links may only point inside it,
// encrypted and split archives are refused, every CRC-32 is checked, and no setuid or
// setgid bit is kept. The archive is closed again on every path out.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace koru
