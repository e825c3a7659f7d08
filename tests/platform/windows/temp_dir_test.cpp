/*
 * Checks that system_temp_dir matches GetTempPathW without its trailing backslash, and that it
 * follows a changed TMP.
 */
#include "platform/temp_dir.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/env_vars.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsTempDir, IsTheSystemsTempFolderWithoutTrailingSeparator) {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    ASSERT_GT(n, 0u);
    std::wstring expected(buffer, n);
    while (expected.size() > 3 && expected.back() == L'\\') expected.pop_back();

    const fs::path dir = system_temp_dir();
    EXPECT_EQ(dir.wstring(), expected);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_NE(dir.wstring().back(), L'\\');
}

TEST(WindowsTempDir, FollowsTmpAsWindowsDoes) {
    const fs::path own = koru::testing::make_temp_dir("koru-tmp");
    {
        // GetTempPath reads TMP first, so a changed TMP is followed on the next call.
        koru::testing::ScopedEnvVar tmp("TMP", own);
        // equivalent is used rather than equality, since the two paths may be spelled differently.
        EXPECT_EQ(fs::equivalent(system_temp_dir(), own), true) << system_temp_dir().string();
    }
    // The folder is removed after the scope ends, once TMP is back to its earlier value.
    fs::remove_all(own);
}

}  // namespace
}  // namespace koru::platform
