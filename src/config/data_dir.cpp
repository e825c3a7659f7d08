#include "config/data_dir.h"

#include <cstdlib>

#include "util/unicode.h"

namespace koru {
namespace {

const char* usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return nullptr;
    return value;
}

}  // namespace

std::filesystem::path data_dir() {
    const char* base = usable_env("USERPROFILE");
    if (base == nullptr) base = usable_env("HOME");
    if (base == nullptr) base = ".";
    return std::filesystem::path(base) / ".koru";
}

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

}  // namespace koru
