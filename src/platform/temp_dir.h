// The system temporary directory, where the last take's WAV file goes.
// Any thread; looked up afresh on every call.
#pragma once

#include <filesystem>

namespace koru::platform {

// TMPDIR when it names a writable directory by an absolute path, else "/tmp".
std::filesystem::path system_temp_dir();

}  // namespace koru::platform
