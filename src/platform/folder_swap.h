// Folder operations for swapping a whole install: a private temporary folder beside
// the install, and an atomic exchange of two folders' names. Called by the updater's
// install step on its task thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace koru::platform {

// Creates a new empty folder named `prefix` plus six random characters in `parent`,
// open only to the current user (mode 0700).
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// Exchanges the names of `a` and `b` in one step. True when done; false when the file
// system cannot exchange names (the caller then renames one at a time); a failure
// for any other reason.
Result<bool> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace koru::platform
