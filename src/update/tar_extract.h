// Unpacking a downloaded release package (.tar.gz, one top folder) into the fresh
// folder that will become the new install. Called by the updater's install step on its
// task thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "util/result.h"

namespace koru::update {

// Everything a release package may hold, unpacked; larger archives are refused.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;

// Unpacks the gzip-compressed tar `archive` into the existing empty folder
// `destination`, dropping the archive's single top folder ("koru-<version>/"), so that
// its "bin/koru" lands at destination/bin/koru. An install is the package's "bin",
// "libexec" and "share" and nothing else: what else lies at the top of the package (its
// installer script) is read past, as the installer script itself leaves it out.
//
// Refused: entries outside one common top folder, absolute names, ".." parts, anything
// but regular files and folders (no links, devices or FIFOs), a file named twice, more
// than kMaxUnpackedBytes in all. A leading "./" is allowed, as `tar -C dir .` writes it.
//
// The modes are those a package manager gives: folders 0755, files 0644, and 0755 for
// files that carry any execute bit, whatever the archive or the umask says. Every file
// is flushed to disk as it is written, and every folder at the end. A failure names the
// path and the system's reason. On failure the destination may hold a partial tree;
// the caller removes it. `after_entry`, when given, runs after each entry with the
// number handled so far (tests pause there).
Status extract_release_tarball(const std::filesystem::path& archive, const std::filesystem::path& destination,
                               const std::function<void(std::size_t)>& after_entry = {});

// The install mode of a file whose archive mode is `mode`.
std::filesystem::perms install_file_mode(unsigned mode);

}  // namespace koru::update
