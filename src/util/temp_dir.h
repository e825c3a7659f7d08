// The system's temporary directory: TMPDIR when it is set and names a folder, else /tmp.
// Any thread.
#pragma once

#include <filesystem>

namespace koru {

std::filesystem::path system_temp_dir();

}  // namespace koru
