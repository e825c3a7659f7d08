/*
 * Sets up the private home a test runs in. make_temp_dir gives a fresh random folder under the
 * system temporary directory, and TempHome builds on it by pointing HOME and XDG_CONFIG_HOME into
 * it while USERPROFILE is cleared. The byte helpers use binary mode so that tests compare exact
 * file contents.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace koru::testing {

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    auto base = std::filesystem::temp_directory_path();
    // Up to 100 random hex names are tried; create_directory answers false for a name that already
    // exists, so a clash just draws the next number before the throw below.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << prefix << '-' << std::hex << gen();
        auto dir = base / name.str();
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir;
    }
    throw std::runtime_error("cannot create a temporary directory");
}

// root_ is declared before the ScopedEnvVar members, so it already holds the folder when HOME and
// XDG_CONFIG_HOME are pointed into it.
TempHome::TempHome()
    : root_(make_temp_dir("koru-home")),
      home_("HOME", root_),
      profile_("USERPROFILE", std::nullopt),
      xdg_config_("XDG_CONFIG_HOME", root_ / ".config") {}

TempHome::~TempHome() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
