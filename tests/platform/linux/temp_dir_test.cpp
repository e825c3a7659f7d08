/*
 * Checks that system_temp_dir takes TMPDIR only when it names an absolute folder that exists, and
 * returns /tmp for every other case, unset and empty included.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/env_vars.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemTempDir, UsesTmpdirOnlyWhenItIsAUsableFolder) {
    // TMPDIR starts unset, and every case below sets or unsets it through this one object.
    koru::testing::ScopedEnvVar tmpdir("TMPDIR", std::nullopt);
    const fs::path dir = koru::testing::make_temp_dir("koru-tmpdir");
    // A regular file that exists, to show that existing is not enough: TMPDIR must name a folder.
    const fs::path file = dir / "plain-file";
    koru::testing::write_file_bytes(file, "x");
    const struct {
        const char* value;  // nullptr: unset
        fs::path want;
    } cases[] = {
        {nullptr, "/tmp"},
        {"", "/tmp"},
        {"relative/dir", "/tmp"},
        {"/nonexistent/koru-tmp", "/tmp"},
        {file.c_str(), "/tmp"},
        {dir.c_str(), dir},
    };
    for (const auto& c : cases) {
        if (c.value) tmpdir.set(c.value);
        else tmpdir.unset();
        EXPECT_EQ(system_temp_dir(), c.want) << (c.value ? c.value : "(unset)");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace koru::platform
