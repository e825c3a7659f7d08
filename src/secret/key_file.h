// The key file: the sealing key kept as kSize raw bytes in "secret.key" in the data
// directory, readable and writable by the user alone (mode 0600). The fallback store
// when no keyring answers. Any thread, any process: the file is created whole under
// its final name in one step, so concurrent first uses all end with the same key.
#pragma once

#include <filesystem>
#include <optional>

#include "secret/secret_key.h"
#include "util/result.h"

namespace koru {

// data_dir() joined with "secret.key".
std::filesystem::path key_file_path();

// The key in the file; nullopt when there is no file. A file that is not a regular file
// of exactly SecretKey::kSize bytes (a link, a folder, a damaged file) is a failure and
// is left as it is.
Result<std::optional<SecretKey>> read_key_file(const std::filesystem::path& path);

// The key in the file, or a new key written there (creating the folder) when there is
// none. When another thread or process creates it first, its key is the one returned.
Result<SecretKey> read_or_create_key_file(const std::filesystem::path& path);

}  // namespace koru
