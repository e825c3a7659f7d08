// The tray icon's folder: which names are ours, and which stale ones a start clears.
#include "shell/tray_icon_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace koru::shell {
namespace {

namespace fs = std::filesystem;

TEST(TrayIconFolder, OnlyOurNameWithAPlainPid) {
    const std::pair<const char*, std::optional<pid_t>> cases[] = {
        {"koru-tray-1234", 1234}, {"koru-tray-1", 1},     {"koru-tray-", std::nullopt},
        {"koru-tray-0", std::nullopt}, {"koru-tray-012", std::nullopt}, {"koru-tray--5", std::nullopt},
        {"koru-tray-12x", std::nullopt}, {"koru-tray-99999999999999999999", std::nullopt},
        {"koru-tray-+5", std::nullopt}, {"other-1234", std::nullopt},
    };
    for (const auto& [name, pid] : cases) EXPECT_EQ(tray_icon_folder_pid(name), pid) << name;
    EXPECT_EQ(tray_icon_folder_name(4321), "koru-tray-4321");
}

TEST(TrayIconFolder, ClearsOnlyFoldersOfEndedProcesses) {
    const fs::path runtime = koru::testing::make_temp_dir("koru-runtime");
    // A pid that surely ended: a child of ours, waited for.
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    ::waitpid(child, nullptr, 0);

    const fs::path stale = runtime / tray_icon_folder_name(child);
    const fs::path running = runtime / tray_icon_folder_name(::getpid());
    const fs::path foreign = runtime / "koru-tray-notes";
    const fs::path outside = koru::testing::make_temp_dir("koru-outside");
    for (const fs::path& dir : {stale, running, foreign}) {
        fs::create_directories(dir);
        koru::testing::write_file_bytes(dir / "koru-tray.png", "x");
    }
    koru::testing::write_file_bytes(outside / "keep", "x");
    // A link named like a stale folder is no folder of ours: it stays, and so does
    // what it points at.
    const pid_t child2 = ::fork();
    if (child2 == 0) _exit(0);
    ::waitpid(child2, nullptr, 0);
    const fs::path link = runtime / tray_icon_folder_name(child2);
    fs::create_directory_symlink(outside, link);

    clear_stale_tray_icon_folders(runtime);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(running / "koru-tray.png"));
    EXPECT_TRUE(fs::exists(foreign / "koru-tray.png"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::is_symlink(link));

    remove_tray_icon_folder(running);
    EXPECT_FALSE(fs::exists(running));
    remove_tray_icon_folder(running);  // already gone: nothing happens
    fs::remove_all(runtime);
    fs::remove_all(outside);
}

TEST(TrayIconFolder, AMissingRuntimeFolderIsNoError) {
    clear_stale_tray_icon_folders("/nonexistent/koru-runtime");
}

}  // namespace
}  // namespace koru::shell
