// Where the running program's own executable file lies, so that it can find what was
// installed beside it (the bundled speech engine). Any thread; asked afresh every call.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace koru::platform {

// The absolute path of the running program's executable file, with links resolved.
Result<std::filesystem::path> running_program_image();

}  // namespace koru::platform
