/*
 * Checks the Linux file helpers that write data only its owner can read. Whole-file replacement
 * leaves no temporary beside its target. Private files and folders are created or tightened
 * without following links, and group and other permission bits are taken away while links, FIFOs
 * and other users' files are left as they are. Leftover replacement files named
 * ".<name>.tmp-<pid>-<n>" are swept when their writer has ended or is this process. Each test
 * works in its own temporary folder.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "support/ended_process.h"
#include "support/stale_replacement_checks.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using koru::testing::ended_process_id;
using koru::testing::expect_nothing_swept;
using koru::testing::expect_swept;
using koru::testing::make_temp_dir;
using koru::testing::read_file_bytes;
using koru::testing::write_file_bytes;

// The member initializer runs once per test, so each test gets a new folder, and TearDown removes
// it along with anything the test left there.
class FilesTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir = make_temp_dir("koru-files");
};

TEST_F(FilesTest, ReplaceLeavesOnlyTheNewContent) {
    const auto p = dir / "settings.json";
    write_file_bytes(p, "old");
    ASSERT_TRUE(replace_file_durably(p, "new content"));
    EXPECT_EQ(read_file_bytes(p), "new content");
    // A count of one entry shows that no temporary file used for the replacement was left beside
    // the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A folder with a child cannot be replaced by a file. The error carries the OS error in "(os error
// N)" form, and the count of one shows only the folder remains, with no temporary left behind.
TEST_F(FilesTest, ReplaceOverADirectoryFailsAndCleansUp) {
    const auto p = dir / "settings.json";
    fs::create_directories(p / "child");
    auto st = replace_file_durably(p, "x");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Creation is exclusive: the second call fails with "File exists (os error 17)" and leaves the
// first content "secret" in place. The mask 0777 compares permission bits only.
TEST_F(FilesTest, CreatePrivateFileIsExclusiveAndOwnerOnly) {
    const auto p = dir / "key";
    ASSERT_TRUE(create_private_file(p, "secret"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = create_private_file(p, "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file_bytes(p), "secret");
}

// Opening through a symbolic link fails and the link's target keeps its bytes. On the test's own
// file, the longer earlier content is fully replaced, so "abc" is read back rather than "abc"
// followed by the old tail.
TEST_F(FilesTest, PrivateFileRefusesSymbolicLinksAndTruncates) {
    const auto target = dir / "victim";
    write_file_bytes(target, "keep me");
    const auto link = dir / "koru_last.wav";
    fs::create_symlink(target, link);
    EXPECT_FALSE(PrivateFile::open_for_writing(link));
    EXPECT_EQ(read_file_bytes(target), "keep me");

    const auto own = dir / "own.part";
    write_file_bytes(own, "previous longer content");
    auto f = PrivateFile::open_for_writing(own);
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE((*f)->write("abc"));
    ASSERT_TRUE((*f)->flush_to_disk());
    ASSERT_TRUE((*f)->close());
    EXPECT_EQ(read_file_bytes(own), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// lstat reports the path itself, not a link's target. The mask 07777 keeps the set-id and sticky
// bits, so an unexpected special bit also fails an equality check.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void set_mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// The function creates a missing parent ("home" does not exist yet) along with the folder,
// tightens an existing 0755 folder to 0700, succeeds on a link without changing the linked
// folder's mode, and fails with ENOTDIR on a regular file.
TEST_F(FilesTest, PrivateFolderIsCreatedOrTightenedNeverThroughALink) {
    const auto fresh = dir / "home" / ".koru";
    ASSERT_TRUE(create_private_folder(fresh));
    EXPECT_EQ(mode_of(fresh), 0700u);

    const auto open = dir / "open";
    fs::create_directory(open);
    set_mode(open, 0755);
    ASSERT_TRUE(create_private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u);

    const auto elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    set_mode(elsewhere, 0755);
    fs::create_symlink(elsewhere, dir / "linked");
    ASSERT_TRUE(create_private_folder(dir / "linked"));
    EXPECT_EQ(mode_of(elsewhere), 0755u);

    write_file_bytes(dir / "a-file", "x");
    auto st = create_private_folder(dir / "a-file");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

// Only group and other bits are cleared, and no owner bits are added. For example 0644 → 0600,
// 0660 → 0600, 0400 stays 0400, and a folder goes from 0755 to 0700. The content is never touched.
TEST_F(FilesTest, RestrictToOwnerTakesAwayGroupAndOtherOnlyFromOurFilesAndFolders) {
    struct Case { const char* name; mode_t before, after; };
    const Case files[] = {{"history.db", 0644, 0600}, {"group.csv", 0660, 0600}, {"read-only", 0400, 0400},
                          {"private", 0600, 0600}};
    for (const Case& c : files) {
        write_file_bytes(dir / c.name, "rows");
        set_mode(dir / c.name, c.before);
        ASSERT_TRUE(restrict_to_owner(dir / c.name)) << c.name;
        EXPECT_EQ(mode_of(dir / c.name), c.after) << c.name;
        EXPECT_EQ(read_file_bytes(dir / c.name), "rows");
    }
    fs::create_directory(dir / "reports");
    set_mode(dir / "reports", 0755);
    ASSERT_TRUE(restrict_to_owner(dir / "reports"));
    EXPECT_EQ(mode_of(dir / "reports"), 0700u);

    // Left alone, without an error: a link (and what it points at), a FIFO (not
    // opened, so nothing blocks), a missing name.
    write_file_bytes(dir / "target", "t");
    set_mode(dir / "target", 0644);
    fs::create_symlink(dir / "target", dir / "history.db-wal");
    // The call succeeds on the link, and the mode of the file it points at is unchanged.
    ASSERT_TRUE(restrict_to_owner(dir / "history.db-wal"));
    EXPECT_EQ(mode_of(dir / "target"), 0644u);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_TRUE(restrict_to_owner(dir / "fifo"));
    EXPECT_EQ(mode_of(dir / "fifo"), 0644u);
    // A missing name counts as success, and so does a path that runs through a regular file.
    EXPECT_TRUE(restrict_to_owner(dir / "missing"));
    EXPECT_TRUE(restrict_to_owner(dir / "history.db" / "x"));  // a file on the way

    if (::geteuid() == 0) {  // another user's file can only be made by root
        write_file_bytes(dir / "theirs", "t");
        set_mode(dir / "theirs", 0644);
        // Another owner's file keeps its 0644 mode and the call still succeeds.
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        ASSERT_TRUE(restrict_to_owner(dir / "theirs"));
        EXPECT_EQ(mode_of(dir / "theirs"), 0644u);
    }
}

// A new file is empty with mode 0600. An existing file keeps its bytes and its wider 0644 mode.
TEST_F(FilesTest, PrivateFileIfMissingNeverTouchesWhatIsThere) {
    const auto fresh = dir / "history.db";
    ASSERT_TRUE(create_private_file_if_missing(fresh));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_EQ(read_file_bytes(fresh), "");

    const auto kept = dir / "kept.db";
    write_file_bytes(kept, "SQLite format 3");
    set_mode(kept, 0644);
    ASSERT_TRUE(create_private_file_if_missing(kept));
    EXPECT_EQ(read_file_bytes(kept), "SQLite format 3");
    EXPECT_EQ(mode_of(kept), 0644u);

    // A dangling link: nothing is created at its target.
    fs::create_symlink(dir / "nowhere", dir / "dangling.db");
    // Success, yet nothing is created at the dangling link's target.
    ASSERT_TRUE(create_private_file_if_missing(dir / "dangling.db"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Names following the ".settings.json.tmp-<pid>-<n>" pattern are removed when the pid is an ended
// process or this process itself. A running pid, a missing or non-numeric counter, an extra dash,
// pid 0, another base name or a missing leading dot all keep the file.
TEST_F(FilesTest, StaleReplacementsOfEndedProcessesGoOthersStay) {
    const auto target = dir / "settings.json";
    write_file_bytes(target, "{}");
    const std::string ended = ended_process_id();
    const std::string own = std::to_string(::getpid());
    const std::string running = std::to_string(::getppid());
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
    // Our pattern, but not a regular file: a folder, and a link (its target stays).
    fs::create_directory(dir / (".settings.json.tmp-" + ended + "-5"));
    fs::create_symlink(dir / "notes.txt", dir / (".settings.json.tmp-" + ended + "-6"));

    // A folder or link matching the pattern is kept too, and so is the link's target. The real
    // target keeps "{}".
    expect_swept(remove_stale_replacements(target), dir, stale, kept);
    EXPECT_TRUE(fs::is_directory(dir / (".settings.json.tmp-" + ended + "-5")));
    EXPECT_TRUE(fs::is_symlink(dir / (".settings.json.tmp-" + ended + "-6")));
    EXPECT_EQ(read_file_bytes(target), "{}");

    // A missing folder sweeps nothing and needs no error.
    expect_nothing_swept(remove_stale_replacements(dir / "missing-folder" / "settings.json"));
}

// This is the prefix form for a folder of stamped reports. Anything may stand between ".report-"
// and the final ".tmp-<pid>-<n>", including ".tmp-" itself, because only the trailing mark is
// matched.
TEST_F(FilesTest, StaleReplacementsInAFolderOfStampedFiles) {
    const std::string ended = ended_process_id();
    const std::string own = std::to_string(::getpid());
    const std::string running = std::to_string(::getppid());
    write_file_bytes(dir / "report-20261216-101500.json", "{}");
    const std::string stale[] = {
        ".report-20261216-101500.json.tmp-" + ended + "-0",
        ".report-report.json.tmp-" + ended + "-12",
        ".report-a.tmp-b.json.tmp-" + ended + "-1",  // the file's own name may hold the mark
        ".report-x.json.tmp-" + own + "-2",
    };
    for (const auto& name : stale) write_file_bytes(dir / name, "dictated words");
    const std::string kept[] = {
        "report-20261216-101500.json",
        ".report-x.json.tmp-" + running + "-0",  // its writer may be saving right now
        ".report-x.json.tmp-" + ended,           // not our pattern
        ".report-x.json.tmp-" + ended + "-x",
        ".report-.tmp-" + ended + "-0x",
        ".other-x.json.tmp-" + ended + "-0",     // not a file of this kind
        "report-x.json.tmp-" + ended + "-0",
        ".report-x.json",
    };
    // The first kept name is the real report written above, so it is skipped and keeps its "{}"
    // content.
    for (const auto& name : kept)
        if (!fs::exists(dir / name)) write_file_bytes(dir / name, "x");
    fs::create_directory(dir / (".report-y.json.tmp-" + ended + "-5"));

    expect_swept(remove_stale_replacements_in(dir, "report-"), dir, stale, kept);
    EXPECT_TRUE(fs::is_directory(dir / (".report-y.json.tmp-" + ended + "-5")));

    expect_nothing_swept(remove_stale_replacements_in(dir / "missing-folder", "report-"));
}

// The earlier file is replaced by a new one, not rewritten in place: another name of the
// old file (a hard link, a reader that still has it open) keeps the old bytes.
TEST_F(FilesTest, PrivateFileReplacesAnEarlierFileInsteadOfRewritingIt) {
    const auto own = dir / "koru_last.wav";
    write_file_bytes(own, "previous take");
    fs::create_hard_link(own, dir / "earlier");
    ::chmod(own.c_str(), 0644);
    auto f = PrivateFile::open_for_writing(own);
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE((*f)->write("new take"));
    ASSERT_TRUE((*f)->close());
    EXPECT_EQ(read_file_bytes(own), "new take");
    // The hard link still reads the old bytes, so the earlier file was replaced rather than
    // rewritten in place.
    EXPECT_EQ(read_file_bytes(dir / "earlier"), "previous take");
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link count of one shows the new file is a separate inode. Its mode is 0600 even though the
    // earlier file was 0644.
    EXPECT_EQ(st.st_nlink, 1u);
}

// Opening a folder fails with EISDIR and its child remains. A FIFO is refused and stays a FIFO,
// without being opened or replaced.
TEST_F(FilesTest, PrivateFileLeavesWhatIsNotAFileOfOursAlone) {
    const auto folder = dir / "a.part";
    fs::create_directories(folder / "inside");
    auto onto_folder = PrivateFile::open_for_writing(folder);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(folder / "inside"));

    const auto fifo = dir / "b.part";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(PrivateFile::open_for_writing(fifo));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace koru::platform
