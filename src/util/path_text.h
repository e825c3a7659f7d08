// A path as UTF-8 text, for the libraries that take UTF-8 file names on every system
// (SQLite, libzip) and for comparing path components as text. On Linux this is the
// path's own bytes; on Windows its UTF-16 name converted, never the ANSI code page.
// Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace koru {

std::string path_utf8(const std::filesystem::path& path);

}  // namespace koru
