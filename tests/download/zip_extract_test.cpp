/*
 * Exercises extract_zip(archive, dest, cap), which replaces dest as a whole with exactly the
 * archive's contents, using zips built by write_zip and sometimes patched byte by byte afterwards.
 * Each failing case checks that the old dest is untouched, that nothing reached outside it and
 * that no staging folder is left beside it. Errors are prefixed by the stage that failed: opening
 * the archive, reading it, removing the old folder, or unpacking. Link entries are resolved
 * against links already created, and a cap limits the total unpacked bytes.
 */
#include "download/zip_extract.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "download/zip_fixture.h"
#include "support/platform_differences.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::patch_uncompressed_size;
using testing::read_file_bytes;
using testing::write_file_bytes;
using testing::ZipEntry;

class ExtractZip : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir = testing::make_temp_dir("koru-zip");
    // The archive sits beside dest's parent, not inside dest, so replacing dest never touches it.
    fs::path archive = dir / "engine.zip";
    fs::path dest = dir / "data" / "bin";
};

TEST_F(ExtractZip, ReplacesTheFolderWithExactlyTheArchive) {
    // Old contents are dropped: extraction replaces the folder, it does not merge into it.
    fs::create_directories(dest / "old");
    write_file_bytes(dest / "user-file.txt", "mine");
    testing::write_zip(archive, {
        ZipEntry::directory("Release/", 0755),
        ZipEntry::file("Release/whisper-cli", "#!engine", 04755),
        ZipEntry::file("Release/lib/ggml.so", std::string(100000, 'g')),
        ZipEntry::file("README.txt", "read me"),
    });
    ASSERT_TRUE(extract_zip(archive, dest));
    EXPECT_EQ(read_file_bytes(dest / "Release" / "whisper-cli"), "#!engine");
    EXPECT_EQ(read_file_bytes(dest / "Release" / "lib" / "ggml.so"), std::string(100000, 'g'));
    EXPECT_EQ(read_file_bytes(dest / "README.txt"), "read me");
    EXPECT_FALSE(fs::exists(dest / "old"));
    EXPECT_FALSE(fs::exists(dest / "user-file.txt"));
#ifndef _WIN32  // Windows files have no mode bits
    struct stat st {};
    ASSERT_EQ(::stat((dest / "Release" / "whisper-cli").c_str(), &st), 0);
    // The entry was written with 04755; masking with 07777 reads 0755, so setuid is cleared while
    // the execute bits stay.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "execute bit kept, setuid dropped";
#endif
    EXPECT_TRUE(fs::exists(archive)) << "the archive is the caller's to delete";
}

TEST_F(ExtractZip, ADirectoryEntryWithAFileBelowIt) {
    testing::write_zip(archive, {ZipEntry::directory("models/"), ZipEntry::file("models/a.bin", "A")});
    ASSERT_TRUE(extract_zip(archive, dest));
    EXPECT_TRUE(fs::is_directory(dest / "models"));
    EXPECT_EQ(read_file_bytes(dest / "models" / "a.bin"), "A");
}

TEST_F(ExtractZip, RefusedEntriesStopTheExtractionAndStayInside) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string error;
    };
    // Every way of leaving dest is reported with this same message.
    const std::string bad_path = "zipの展開に失敗: invalid Zip archive: Invalid file path";
    const std::vector<Case> cases = {
        {"climbs out", {ZipEntry::file("ok.txt", "1"), ZipEntry::file("../evil.txt", "x")}, bad_path},
        {"absolute", {ZipEntry::file("/abs.txt", "x")}, bad_path},
        {"drive", {ZipEntry::file("C:/win.txt", "x")}, bad_path},
        {"backslash root", {ZipEntry::file("\\root.txt", "x")}, bad_path},
        {"deep climb", {ZipEntry::file("a/../../evil.txt", "x")}, bad_path},
        {"link out, then a file through it",
         {ZipEntry::symlink("link", dir.string()), ZipEntry::file("link/evil.txt", "x")}, bad_path},
        {"relative link out", {ZipEntry::symlink("up", ".."), ZipEntry::file("up/evil.txt", "x")}, bad_path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        testing::write_zip(archive, c.entries);
        auto st = extract_zip(archive, dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.error);
        // Nothing was written outside dest, even for the case whose first entry is acceptable.
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists("/abs.txt"));
    }
    // Nothing of a refused archive is kept: the folder that was there stays as it was.
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    // ok.txt is valid, yet the later escaping entry rejects the whole archive.
    testing::write_zip(archive, {ZipEntry::file("ok.txt", "1"), ZipEntry::file("../evil.txt", "x")});
    ASSERT_FALSE(extract_zip(archive, dest));
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine");
    EXPECT_FALSE(fs::exists(dest / "ok.txt"));
    // Only bin remains in dest's parent folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1)
        << "no unpacking folder is left beside it";
}

TEST_F(ExtractZip, LinkChainsAreResolvedAgainstTheLinksAlreadyMade) {
    if (!testing::can_make_symlinks(dir)) GTEST_SKIP() << "this file system has no symbolic links";
    const std::string bad_path = "zipの展開に失敗: invalid Zip archive: Invalid file path";
    fs::create_directories(dir / "outside");
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    const std::vector<Case> cases = {
        // sub/a leads back to sub, so a/../.. is the folder's parent.
        {"a link through a link", {ZipEntry::symlink("sub/a", "../sub"), ZipEntry::symlink("sub/b", "a/../../outside")}},
        {"then a write through it",
         {ZipEntry::symlink("sub/a", "../sub"), ZipEntry::symlink("sub/b", "a/../../outside"),
          ZipEntry::file("sub/b/evil.txt", "x")}},
        // b looks harmless while c does not exist; c -> . then makes it climb out.
        {"a later link changes where an earlier one leads",
         {ZipEntry::directory("sub/"), ZipEntry::symlink("sub/b", "c/../../outside"), ZipEntry::symlink("sub/c", ".")}},
        {"a loop", {ZipEntry::symlink("x", "y"), ZipEntry::symlink("y", "x"), ZipEntry::file("x/evil.txt", "x")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::create_directories(dest);
        write_file_bytes(dest / "whisper-cli", "old engine");
        testing::write_zip(archive, c.entries);
        auto st = extract_zip(archive, dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), bad_path);
        EXPECT_TRUE(fs::is_empty(dir / "outside"));
        EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine");
        // Even links accepted before the refusal are gone, since sub never appears.
        EXPECT_FALSE(fs::exists(dest / "sub"));
    }
}

TEST_F(ExtractZip, ALinkThatStaysInsideIsKept) {
    if (!testing::can_make_symlinks(dir)) GTEST_SKIP() << "this file system has no symbolic links";
    // lib/current -> v1 resolves inside dest, so the file written through it lands in lib/v1.
    testing::write_zip(archive, {ZipEntry::file("lib/v1/libx.so", "so"), ZipEntry::symlink("lib/current", "v1"),
                                 ZipEntry::file("lib/current/extra.txt", "e")});
    ASSERT_TRUE(extract_zip(archive, dest));
    EXPECT_TRUE(fs::is_symlink(dest / "lib" / "current"));
    EXPECT_EQ(read_file_bytes(dest / "lib" / "v1" / "extra.txt"), "e");
}

TEST_F(ExtractZip, AnArchiveOverTheSizeCapIsRefusedAndTheOldEngineKept) {
    // Each 600 KiB entry is under the 1024 KiB cap, but together they make 1200 KiB.
    constexpr std::uint64_t kCap = 1 << 20;
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    const std::string refused = "zipの展開に失敗: unsupported Zip archive: Unpacked size exceeds the limit of 1 MiB";
    // Two entries under the cap each, over it together; zeros pack to a few KiB.
    testing::write_zip(archive, {ZipEntry::file("a.bin", std::string(600 * 1024, '\0')),
                                 ZipEntry::file("b.bin", std::string(600 * 1024, '\0'))});
    // The archive itself is tiny, so the cap is measured on unpacked bytes, not on archive size.
    ASSERT_LT(fs::file_size(archive), 16u * 1024);
    auto st = extract_zip(archive, dest, kCap);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), refused);
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine");
    EXPECT_FALSE(fs::exists(dest / "a.bin"));

    // Exactly the cap is allowed.
    testing::write_zip(archive, {ZipEntry::file("a.bin", std::string(kCap / 2, '\0')),
                                 ZipEntry::file("b.bin", std::string(kCap / 2, '\0'))});
    ASSERT_TRUE(extract_zip(archive, dest, kCap));
    EXPECT_EQ(fs::file_size(dest / "b.bin"), kCap / 2);
}

TEST_F(ExtractZip, TheDefaultCapIs1GiBAcrossAllEntries) {
    EXPECT_EQ(kMaxUnpackedBytes, std::uint64_t{1} << 30);
    // A small archive whose entries claim 600 MiB each: refused from its directory alone.
    testing::write_zip(archive, {ZipEntry::file("a.bin", "a"), ZipEntry::file("b.bin", "b")});
    std::string bytes = read_file_bytes(archive);
    // Two claimed 600 MiB entries total 1200 MiB, over the 1024 MiB default, while real data is
    // one byte each.
    patch_uncompressed_size(bytes, "a.bin", 600u << 20);
    patch_uncompressed_size(bytes, "b.bin", 600u << 20);
    write_file_bytes(archive, bytes);
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    auto st = extract_zip(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "zipの展開に失敗: unsupported Zip archive: Unpacked size exceeds the limit of 1 GiB");
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine");
}

TEST_F(ExtractZip, AnEntryLongerThanItsRecordIsStoppedAtTheCap) {
    // The central directory claims 16 bytes; the data really holds 2 MiB.
    constexpr std::uint64_t kCap = 1 << 20;
    // 2 MiB of real data under a 16-byte claim exceeds the 1 MiB cap while writing, so only the
    // stage prefix is checked.
    const std::string data(2 << 20, 'z');
    testing::write_zip(archive, {ZipEntry::file("big.bin", data)});
    std::string bytes = read_file_bytes(archive);
    patch_uncompressed_size(bytes, "big.bin", 16);
    write_file_bytes(archive, bytes);
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    auto st = extract_zip(archive, dest, kCap);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("zipの展開に失敗: ", 0), 0u) << st.error();
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine");
    EXPECT_FALSE(fs::exists(dest / "big.bin"));
}

TEST_F(ExtractZip, EncryptedEntryIsRefused) {
    try {
        // Writing encrypted entries may throw, in which case the test is skipped.
        testing::write_zip(archive, {[] { auto e = ZipEntry::file("secret.txt", "hidden"); e.encrypted = true; return e; }()});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "libzip here cannot write encrypted entries: " << e.what();
    }
    auto st = extract_zip(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "zipの展開に失敗: unsupported Zip archive: Password required to decrypt file");
    EXPECT_FALSE(fs::exists(dest / "secret.txt"));
}

TEST_F(ExtractZip, CrcMismatchIsAnIoError) {
    // The entry is stored uncompressed so its text appears verbatim; flipping one byte leaves the
    // archive readable and the failure shows up only as a checksum error during unpacking.
    testing::write_zip(archive, {[] { auto e = ZipEntry::file("data.bin", "ABCDEFGHIJKLMNOP"); e.stored = true; return e; }()});
    std::string bytes = read_file_bytes(archive);
    const auto at = bytes.find("ABCDEFGHIJKLMNOP");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 3] = 'x';
    write_file_bytes(archive, bytes);
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    auto st = extract_zip(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "zipの展開に失敗: i/o error: Invalid checksum");
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine") << "a bad CRC keeps the old engine";
    EXPECT_FALSE(fs::exists(dest / "data.bin"));
}

TEST_F(ExtractZip, LeftoversOfAnInterruptedInstallAreCleared) {
    // .bin.unpacking and .bin.old are named from dest's folder name; both are cleared on a
    // successful run.
    fs::create_directories(dir / "data" / ".bin.unpacking" / "half");
    fs::create_directories(dir / "data" / ".bin.old" / "older");
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    testing::write_zip(archive, {ZipEntry::file("whisper-cli", "new engine")});
    ASSERT_TRUE(extract_zip(archive, dest));
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "new engine");
    EXPECT_FALSE(fs::exists(dir / "data" / ".bin.unpacking"));
    EXPECT_FALSE(fs::exists(dir / "data" / ".bin.old"));
}

TEST_F(ExtractZip, ANonZipFileLeavesTheOldEngineUntouched) {
    fs::create_directories(dest);
    write_file_bytes(dest / "whisper-cli", "old engine");
    // Text such as an HTML error page fails at the read stage, before dest is touched.
    write_file_bytes(archive, "<html>not a zip</html>");
    auto st = extract_zip(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "zipを読めません: invalid Zip archive: Could not find EOCD");
    EXPECT_EQ(read_file_bytes(dest / "whisper-cli"), "old engine");
}

TEST_F(ExtractZip, MissingArchiveAndAFileInTheWayOfTheFolder) {
    auto st = extract_zip(dir / "missing.zip", dest);
    ASSERT_FALSE(st);
    // A missing archive fails at the open stage with the OS message and code.
    EXPECT_EQ(st.error(), "zipを開けません: No such file or directory (os error 2)");

    testing::write_zip(archive, {ZipEntry::file("a", "1")});
    fs::create_directories(dest.parent_path());
    // A regular file where the folder should be fails at the stage that removes the old folder,
    // and that file is left as it was.
    write_file_bytes(dest, "a file, not a folder");
    st = extract_zip(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "古いフォルダを消せません: Not a directory (os error 20)");
    EXPECT_EQ(read_file_bytes(dest), "a file, not a folder");
}

TEST_F(ExtractZip, ALinkAtTheDestinationIsRemovedNotFollowed) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    write_file_bytes(elsewhere / "keep.txt", "keep");
    fs::create_directories(dest.parent_path());
    if (!testing::can_make_symlinks(dir)) GTEST_SKIP() << "this file system has no symbolic links";
    // dest is a link to another folder; extraction replaces the link itself with a real folder,
    // leaving the linked folder's contents in place.
    fs::create_directory_symlink(elsewhere, dest);
    testing::write_zip(archive, {ZipEntry::file("new.txt", "n")});
    ASSERT_TRUE(extract_zip(archive, dest));
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(read_file_bytes(dest / "new.txt"), "n");
    EXPECT_EQ(read_file_bytes(elsewhere / "keep.txt"), "keep");
}

}  // namespace
}  // namespace koru
