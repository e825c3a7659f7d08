// Where the product keeps its files: the per-user data directory and the paths in it.
// Worked out afresh on every call from the environment; never created here. Any thread.
#pragma once

#include <filesystem>

namespace koru {

// "USERPROFILE", else "HOME" (each when set and valid UTF-8, an empty value counting as
// set), else the current directory ".", joined with ".koru".
std::filesystem::path data_dir();

// data_dir() joined with "settings.json".
std::filesystem::path settings_path();

}  // namespace koru
