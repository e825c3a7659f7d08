#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/env_vars.h"

namespace koru::testing {
namespace {

std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) set_env(name, *value);
    else unset_env(name);
}

}  // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << prefix << '-' << std::hex << gen();
        auto dir = base / name.str();
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempHome::TempHome()
    : root_(make_temp_dir("koru-home")),
      old_home_(get("HOME")), old_profile_(get("USERPROFILE")), old_xdg_config_(get("XDG_CONFIG_HOME")) {
    set_env("HOME", root_.string());
    unset_env("USERPROFILE");
    set_env("XDG_CONFIG_HOME", (root_ / ".config").string());
}

TempHome::~TempHome() {
    restore("HOME", old_home_);
    restore("USERPROFILE", old_profile_);
    restore("XDG_CONFIG_HOME", old_xdg_config_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace koru::testing
