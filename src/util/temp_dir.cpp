/*
 * Picks TMPDIR when it is set, non-empty and an existing directory; otherwise, including on a stat
 * error, /tmp.
 */
#include "util/temp_dir.h"

#include <cstdlib>

namespace koru {

std::filesystem::path system_temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        std::error_code ec;
        if (std::filesystem::is_directory(tmp, ec)) return tmp;
    }
    return "/tmp";
}

}  // namespace koru
