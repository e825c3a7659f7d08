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

}  // namespace
}  // namespace koru::platform
