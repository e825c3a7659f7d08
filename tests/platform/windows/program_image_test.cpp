// The Windows answers to where the running program lives: the image, whether a folder
// takes new entries, the system's own places and the feed's platform name.
#include "platform/program_image.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env_vars.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;

// The image must be an existing file named after this test executable. The platform name is
// checked here too because it is fixed for this build.
TEST(WindowsProgramImage, IsThisTestProgram) {
    auto image = running_program_image();
    ASSERT_TRUE(image) << image.error();
    EXPECT_TRUE(fs::is_regular_file(*image)) << *image;
    EXPECT_EQ(image->filename(), fs::path(L"koru_platform_windows_tests.exe"));
    EXPECT_EQ(release_platform_name(), "windows-x86_64");
}

// folder_writable must answer true for a fresh folder and still leave it empty, so any probe it
// writes is removed again. A folder that does not exist answers false.
TEST(WindowsProgramImage, FolderWritableAsksTheFolderAndLeavesNothing) {
    const fs::path dir = testing::make_temp_dir("koru-image");
    EXPECT_TRUE(folder_writable(dir));
    EXPECT_TRUE(fs::is_empty(dir)) << "the probe file is gone again";
    EXPECT_FALSE(folder_writable(dir / "missing"));
    fs::remove_all(dir);
}

// Both variables are pinned for this test only. Matching ignores case and slash direction. A
// folder only counts when the path continues past it at a separator, so Program Files Extra is
// outside.
TEST(WindowsProgramImage, SystemLocationsAreTheProgramAndWindowsFolders) {
    testing::ScopedEnvVar program_files("ProgramFiles", fs::path(L"C:\\Program Files"));
    testing::ScopedEnvVar windows("WINDIR", fs::path(L"C:\\Windows"));
    EXPECT_TRUE(in_system_location(L"C:\\Program Files\\koru\\koru.exe"));
    EXPECT_TRUE(in_system_location(L"c:/program files/Koru/koru.exe"));
    EXPECT_TRUE(in_system_location(L"C:\\Windows\\System32\\cmd.exe"));
    EXPECT_FALSE(in_system_location(L"C:\\Program Files Extra\\koru.exe"));
    EXPECT_FALSE(in_system_location(L"C:\\Users\\me\\AppData\\Local\\koru\\koru.exe"));
}

}  // namespace
}  // namespace koru::platform
