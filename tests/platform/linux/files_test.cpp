#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using koru::testing::make_temp_dir;
using koru::testing::read_file_bytes;
using koru::testing::write_file_bytes;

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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReplaceOverADirectoryFailsAndCleansUp) {
    const auto p = dir / "settings.json";
    fs::create_directories(p / "child");
    auto st = replace_file_durably(p, "x");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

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
    EXPECT_EQ(read_file_bytes(dir / "earlier"), "previous take");
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
}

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
