/*
 * Exercises the Windows file helpers, each test in a fresh temporary folder: durable replacement
 * of a file's content, exclusive private-file creation even under racing threads, the streaming
 * PrivateFile writer, private folders, and the sweep of leftover replacement temporaries. The
 * sweep tells writers apart by the process id in names of the form .<name>.tmp-<pid>-<n>. So the
 * tests need real ids: a suspended copy of this program that is ended at once gives a dead id, and
 * one kept alive until after the sweep gives a running one. Failures are checked by the "(os error
 * N)" text the helpers report.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/windows/wide_text.h"
#include "support/stale_replacement_checks.h"
#include "support/start_line.h"
#include "support/temp_home.h"
#include "util/os_error.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using koru::testing::expect_nothing_swept;
using koru::testing::expect_swept;
using koru::testing::make_temp_dir;
using koru::testing::read_file_bytes;
using koru::testing::write_file_bytes;

class WindowsFiles : public ::testing::Test {
protected:
    // Removes the whole folder, so files left by one test never reach the next.
    void TearDown() override { fs::remove_all(dir); }
    // Counts only the direct entries of dir; tests use it to prove that no temporary file or
    // second copy was left beside the target.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    // Initialised once for each test's fixture, so every test gets a folder of its own.
    fs::path dir = make_temp_dir("koru-files");
};

TEST_F(WindowsFiles, ReplaceLeavesOnlyTheNewContent) {
    const auto p = dir / "settings.json";
    write_file_bytes(p, "old content that is longer");
    ASSERT_TRUE(replace_file_durably(p, "new content"));
    EXPECT_EQ(read_file_bytes(p), "new content");
    // One entry: the replacement left no temporary file next to settings.json.
    EXPECT_EQ(entries(), 1u);
    // A name that does not exist yet is created.
    ASSERT_TRUE(replace_file_durably(dir / "fresh.json", std::string("a\0b\r\n", 5)));
    // The NUL and the CR LF come back byte for byte, so the content is written without any text
    // translation.
    EXPECT_EQ(read_file_bytes(dir / "fresh.json"), std::string("a\0b\r\n", 5));
}

TEST_F(WindowsFiles, ReplaceOverADirectoryFailsAndCleansUp) {
    const auto p = dir / "settings.json";
    fs::create_directories(p / "child");
    // A folder with a child sits where the file should go; the replace must fail, leave no
    // temporary (one entry) and keep the folder and its child.
    auto st = replace_file_durably(p, "x");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(p / "child"));
}

TEST_F(WindowsFiles, ReplaceInAMissingFolderFailsWithTheSystemsText) {
    auto st = replace_file_durably(dir / "missing" / "settings.json", "x");
    ASSERT_FALSE(st);
    // Error 3 is the system's path-not-found, so the missing parent folder is not created on the
    // way.
    EXPECT_NE(st.error().find("(os error 3)"), std::string::npos) << st.error();
}

TEST_F(WindowsFiles, CreatePrivateFileIsExclusive) {
    const auto p = dir / "key";
    ASSERT_TRUE(create_private_file(p, "secret"));
    auto again = create_private_file(p, "other");
    ASSERT_FALSE(again);
    // Error 183 is the system's already-exists; the second create fails without overwriting
    // "secret".
    EXPECT_NE(again.error().find("(os error 183)"), std::string::npos) << again.error();
    EXPECT_EQ(read_file_bytes(p), "secret");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(WindowsFiles, RacingCreatorsLeaveExactlyOneWholeFile) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const auto p = dir / ("key-" + std::to_string(round));
        // StartLine holds all eight threads until each has arrived, so their create calls overlap
        // as closely as possible.
        koru::testing::StartLine start(kThreads);
        std::vector<int> won(kThreads, 0);
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                auto st = create_private_file(p, std::string(32, static_cast<char>('a' + t)));
                // Each thread writes only its own slot. won is a vector<int>, not vector<bool>,
                // because packed bits would make neighbouring slots share storage.
                won[t] = st ? 1 : 0;
                if (!st) errors[t] = st.error();
            });
        }
        for (auto& th : threads) th.join();
        int winners = 0, winner = -1;
        for (int t = 0; t < kThreads; ++t) {
            winners += won[t];
            if (won[t]) winner = t;
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        // The winner's letter fills the file, e.g. thread 2 writes 32 'c'; a mix of letters would
        // mean two writers reached the same file.
        EXPECT_EQ(read_file_bytes(p), std::string(32, static_cast<char>('a' + winner)));
        for (int t = 0; t < kThreads; ++t)
            if (!won[t]) {
                EXPECT_NE(errors[t].find("(os error 183)"), std::string::npos) << errors[t];
            }
    }
    // One file per round, key-0 to key-19, and nothing else.
    EXPECT_EQ(entries(), 20u) << "no temporary file is left behind";
}

TEST_F(WindowsFiles, PrivateFileTruncatesWritesAndCounts) {
    const auto own = dir / "koru_last.wav";
    write_file_bytes(own, "previous longer content");
    auto f = PrivateFile::open_for_writing(own);
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE((*f)->write("abc"));
    ASSERT_TRUE((*f)->write(std::string(70000, 'x')));
    // 3 + 70000 bytes: size_written sums every write.
    EXPECT_EQ((*f)->size_written(), 70003u);
    ASSERT_TRUE((*f)->flush_to_disk());
    ASSERT_TRUE((*f)->close());
    ASSERT_TRUE((*f)->close());  // a second close is harmless
    EXPECT_EQ(read_file_bytes(own), "abc" + std::string(70000, 'x'));

    auto fresh = PrivateFile::open_for_writing(dir / "new.part");
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE((*fresh)->write("1"));
    fresh->reset();  // closing by destruction keeps what was written
    EXPECT_EQ(read_file_bytes(dir / "new.part"), "1");
}

TEST_F(WindowsFiles, PrivateFileRefusesAFolder) {
    fs::create_directory(dir / "folder.part");
    auto f = PrivateFile::open_for_writing(dir / "folder.part");
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().find("(os error "), std::string::npos) << f.error();
    // The failed open leaves the folder in place.
    EXPECT_TRUE(fs::is_directory(dir / "folder.part"));
}

TEST_F(WindowsFiles, PrivateFolderIsCreatedOrKeptAndRefusesAFile) {
    const auto fresh = dir / "home" / ".koru";
    ASSERT_TRUE(create_private_folder(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
    write_file_bytes(fresh / "settings.json", "{}");
    ASSERT_TRUE(create_private_folder(fresh));
    EXPECT_EQ(read_file_bytes(fresh / "settings.json"), "{}");
    // restrict_to_owner succeeds on an existing folder, and also reports success for a path that
    // does not exist.
    EXPECT_TRUE(restrict_to_owner(fresh));
    EXPECT_TRUE(restrict_to_owner(dir / "missing"));

    write_file_bytes(dir / "a-file", "x");
    auto st = create_private_folder(dir / "a-file");
    ASSERT_FALSE(st);
    // The error is the POSIX ENOTDIR text from os_error_text, not a Windows error number.
    EXPECT_EQ(st.error(), os_error_text(ENOTDIR));
    EXPECT_EQ(read_file_bytes(dir / "a-file"), "x");
}

TEST_F(WindowsFiles, PrivateFileIfMissingNeverTouchesWhatIsThere) {
    ASSERT_TRUE(create_private_file_if_missing(dir / "history.db"));
    EXPECT_EQ(read_file_bytes(dir / "history.db"), "");
    write_file_bytes(dir / "kept.db", "SQLite format 3");
    ASSERT_TRUE(create_private_file_if_missing(dir / "kept.db"));
    EXPECT_EQ(read_file_bytes(dir / "kept.db"), "SQLite format 3");
    // With the parent folder missing, the file cannot be created and the call fails.
    ASSERT_FALSE(create_private_file_if_missing(dir / "missing" / "x.db"));
}

// A suspended copy of this test program: a process that exists until it is ended.
PROCESS_INFORMATION suspended_child() {
    // The copy is started suspended with --gtest_list_tests, so it never runs a test; it exists
    // only so its process id is real. EXPECT is used rather than ASSERT because ASSERT can only be
    // used in functions that return void.
    wchar_t image[MAX_PATH];
    EXPECT_NE(GetModuleFileNameW(nullptr, image, MAX_PATH), 0u);
    std::wstring line = L"\"" + std::wstring(image) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(image, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                               &startup, &info));
    return info;
}

void end_child(const PROCESS_INFORMATION& info) {
    TerminateProcess(info.hProcess, 1);
    // Waiting after the terminate ensures the process has ended before its id is used as a dead
    // writer.
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// The writers that a sweep tells apart by the process id in a file's name.
struct WriterIds {
    std::string ended;    // a process that has ended
    std::string running;  // `alive`, which the caller ends once the sweep is done
    std::string own;      // this process
};

WriterIds writer_ids(PROCESS_INFORMATION& alive) {
    // The first child is ended before the second starts, so `ended` names a process that no longer
    // runs.
    const PROCESS_INFORMATION gone = suspended_child();
    const std::string ended = std::to_string(gone.dwProcessId);
    end_child(gone);
    alive = suspended_child();
    return {ended, std::to_string(alive.dwProcessId), std::to_string(GetCurrentProcessId())};
}

TEST_F(WindowsFiles, StaleReplacementsOfEndedProcessesGoOthersStay) {
    const auto target = dir / "settings.json";
    write_file_bytes(target, "{}");
    PROCESS_INFORMATION alive{};
    const auto [ended, running, own] = writer_ids(alive);

    // Temporaries of an ended writer go, and so do this process's own.
    const std::string stale[] = {
        ".settings.json.tmp-" + ended + "-0",
        ".settings.json.tmp-" + ended + "-17",
        ".settings.json.tmp-" + own + "-3",
    };
    for (const auto& name : stale) write_file_bytes(dir / name, "sealed key");
    const std::string kept[] = {
        ".settings.json.tmp-" + running + "-0",  // its writer may be saving right now
        ".settings.json.tmp-" + ended,           // not our pattern
        ".settings.json.tmp-" + ended + "-x",
        ".settings.json.tmp--" + ended + "-1",
        ".settings.json.tmp-0-1",
        ".other.json.tmp-" + ended + "-0",
        "settings.json.tmp-" + ended + "-0",
        "notes.txt",
    };
    for (const auto& name : kept) write_file_bytes(dir / name, "x");
    fs::create_directory(dir / (".settings.json.tmp-" + ended + "-5"));  // our pattern, but a folder

    // The running child is ended only after the sweep, so its id belongs to a live process while
    // the sweep checks it.
    const auto removed = remove_stale_replacements(target);
    end_child(alive);
    expect_swept(removed, dir, stale, kept);
    EXPECT_TRUE(fs::is_directory(dir / (".settings.json.tmp-" + ended + "-5")));
    EXPECT_EQ(read_file_bytes(target), "{}");

    // A missing folder means nothing to sweep and no failure.
    expect_nothing_swept(remove_stale_replacements(dir / "missing-folder" / "settings.json"));
}

TEST_F(WindowsFiles, StaleReplacementsInAFolderOfStampedFiles) {
    PROCESS_INFORMATION alive{};
    const auto [ended, running, own] = writer_ids(alive);
    const std::string stale[] = {
        ".report-20261216-101500.json.tmp-" + ended + "-0",
        ".report-a.tmp-b.json.tmp-" + ended + "-1",  // the file's own name may hold the mark
        ".report-x.json.tmp-" + own + "-2",
    };
    for (const auto& name : stale) write_file_bytes(dir / name, "dictated words");
    const std::string kept[] = {
        "report-20261216-101500.json",
        ".report-x.json.tmp-" + running + "-0",  // its writer may be saving right now
        ".report-x.json.tmp-" + ended + "-x",
        ".other-x.json.tmp-" + ended + "-0",     // not a file of this kind
        "report-x.json.tmp-" + ended + "-0",
    };
    for (const auto& name : kept) write_file_bytes(dir / name, "x");
    fs::create_directory(dir / (".report-y.json.tmp-" + ended + "-5"));

    // Sweeps by a prefix of the file names rather than one target name, so temporaries of every
    // report-... file are candidates.
    const auto removed = remove_stale_replacements_in(dir, "report-");
    end_child(alive);
    expect_swept(removed, dir, stale, kept);
    EXPECT_TRUE(fs::is_directory(dir / (".report-y.json.tmp-" + ended + "-5")));

    // As with one target, a missing folder sweeps nothing.
    expect_nothing_swept(remove_stale_replacements_in(dir / "missing-folder", "report-"));
}

}  // namespace
}  // namespace koru::platform
