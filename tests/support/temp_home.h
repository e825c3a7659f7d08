// TempHome: gives a test its own temporary HOME (and XDG_CONFIG_HOME) with
// USERPROFILE unset, so the data directory of the code under test is a fresh folder.
// Restores the previous environment (even when the test changed these variables
// meanwhile) and deletes the folder when it goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/env_vars.h"

namespace koru::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    // The data directory the code under test will use: path() / ".koru".
    std::filesystem::path data_dir() const { return root_ / ".koru"; }

    // HOME and USERPROFILE as a test wants them meanwhile; put back with the rest.
    ScopedEnvVar& home_variable() { return home_; }
    ScopedEnvVar& profile_variable() { return profile_; }

private:
    std::filesystem::path root_;
    ScopedEnvVar home_, profile_, xdg_config_;
};

// A fresh empty directory under the system temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

// Whole content of a file as bytes ("" when it cannot be read).
std::string read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace koru::testing
