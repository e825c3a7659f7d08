// The data directory kept private: created 0700, and an install from before that
// tightened at start-up, our own regular files and folders only, never through a link.
#include "config/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/ended_process.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;

using testing::kPosixFileModes;
using testing::mode_bits;

void make(const fs::path& p, unsigned mode, bool folder = false) {
    fs::create_directories(folder ? p : p.parent_path());
    if (!folder) testing::write_file_bytes(p, "content");
    if (!kPosixFileModes) return;
    std::error_code ec;
    fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
    ASSERT_FALSE(ec) << p << ": " << ec.message();
}

TEST(DataDirPrivacy, SubfoldersAreCreatedPrivateWithTheDataDirectory) {
    testing::TempHome home;
    auto folder = create_data_subdir("reports");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, home.data_dir() / "reports");
    EXPECT_TRUE(fs::is_directory(*folder));
    if (kPosixFileModes) {
        EXPECT_EQ(mode_bits(home.data_dir()), 0700u);
        EXPECT_EQ(mode_bits(*folder), 0700u);
    }
}

TEST(DataDirPrivacy, AnOlderInstallIsTightenedAtStart) {
    testing::TempHome home;
    const fs::path d = home.data_dir();
    struct Entry { fs::path path; unsigned before, after; bool folder; };
    const Entry entries[] = {
        {d, 0755, 0700, true},
        {d / "history.db", 0644, 0600, false},
        {d / "history.db-wal", 0644, 0600, false},
        {d / "history.db-shm", 0664, 0600, false},
        {d / "exports", 0755, 0700, true},
        {d / "exports" / "koru-history-20250101-000000.csv", 0644, 0600, false},
        {d / "reports", 0775, 0700, true},
        {d / "reports" / "report-20250101-000000.json", 0644, 0600, false},
        // Not ours to change: the engine, the models, anything else.
        {d / "models", 0755, 0755, true},
        {d / "models" / "ggml-small.bin", 0644, 0644, false},
        {d / "notes.txt", 0644, 0644, false},
    };
    for (const Entry& e : entries) make(e.path, e.before, e.folder);

    ::testing::internal::CaptureStderr();
    restrict_data_dir_to_owner();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const Entry& e : entries) {
        EXPECT_TRUE(fs::exists(e.path)) << e.path;
        if (kPosixFileModes) {
            EXPECT_EQ(mode_bits(e.path), e.after) << e.path;
        }
    }
}

TEST(DataDirPrivacy, LinksAreNeverFollowedAndNothingIsCreated) {
    testing::TempHome home;
    if (!testing::can_make_symlinks(home.path())) GTEST_SKIP() << "symbolic links cannot be made here";
    const fs::path d = home.data_dir();
    const fs::path elsewhere = home.path() / "elsewhere";
    make(elsewhere / "history.db", 0644);
    make(elsewhere / "exports", 0755, true);
    make(elsewhere / "exports" / "old.csv", 0644);
    fs::create_directories(d);
    fs::create_symlink(elsewhere / "history.db", d / "history.db");
    fs::create_symlink(elsewhere / "exports", d / "exports");

    ::testing::internal::CaptureStderr();
    restrict_data_dir_to_owner();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (kPosixFileModes) {
        EXPECT_EQ(mode_bits(elsewhere / "history.db"), 0644u);
        EXPECT_EQ(mode_bits(elsewhere / "exports"), 0755u);
        EXPECT_EQ(mode_bits(elsewhere / "exports" / "old.csv"), 0644u);
    }
    EXPECT_FALSE(fs::exists(d / "reports"));
    EXPECT_FALSE(fs::exists(d / "history.db-wal"));

    // With no data directory at all, nothing is made.
    testing::TempHome fresh;
    restrict_data_dir_to_owner();
    EXPECT_FALSE(fs::exists(fresh.data_dir()));
}

// The process ids come from fork and getppid; the Windows counterpart of the check of
// the writer's process lives in tests/platform/windows/files_test.cpp.
#ifndef _WIN32
TEST(DataDirTemporaries, WhatKilledReportAndExportSavesLeftGoesAtStart) {
    testing::TempHome home;
    const fs::path reports = home.data_dir() / "reports", exports = home.data_dir() / "exports";
    const std::string ended = testing::ended_process_id();
    const std::string running = std::to_string(::getppid());
    // What a report or an export save killed after writing its temporary file leaves.
    const fs::path stale[] = {
        reports / (".report-20261216-101500.json.tmp-" + ended + "-0"),
        reports / (".report-report.json.tmp-" + ended + "-3"),
        exports / (".koru-history-20261216-101500.csv.tmp-" + ended + "-1"),
    };
    const fs::path kept[] = {
        reports / "report-20261216-101500.json",
        reports / (".report-x.json.tmp-" + running + "-0"),  // another running process may be saving it
        reports / "notes.tmp",
        exports / "koru-history-20261216-101500.csv",
        exports / (".notes.csv.tmp-" + ended + "-0"),  // not a file of ours
    };
    for (const fs::path& p : stale) make(p, 0600);
    for (const fs::path& p : kept) make(p, 0600);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    remove_stale_data_temporaries();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[config] 前回の保存の一時ファイルを削除しました: 3件\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

    // Once they are gone, nothing more is said.
    ::testing::internal::CaptureStdout();
    remove_stale_data_temporaries();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // With no data directory at all, nothing is said and nothing is made.
    testing::TempHome fresh;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    remove_stale_data_temporaries();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(fresh.data_dir()));
}
#endif

}  // namespace
}  // namespace koru
