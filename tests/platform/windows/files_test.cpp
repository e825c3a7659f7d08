#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using koru::testing::make_temp_dir;
using koru::testing::read_file_bytes;
using koru::testing::write_file_bytes;

class WindowsFiles : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path dir = make_temp_dir("koru-files");
};

TEST_F(WindowsFiles, ReplaceLeavesOnlyTheNewContent) {
    const auto p = dir / "settings.json";
    write_file_bytes(p, "old content that is longer");
    ASSERT_TRUE(replace_file_durably(p, "new content"));
    EXPECT_EQ(read_file_bytes(p), "new content");
    EXPECT_EQ(entries(), 1u);
    // A name that does not exist yet is created.
    ASSERT_TRUE(replace_file_durably(dir / "fresh.json", std::string("a\0b\r\n", 5)));
    EXPECT_EQ(read_file_bytes(dir / "fresh.json"), std::string("a\0b\r\n", 5));
}

TEST_F(WindowsFiles, ReplaceOverADirectoryFailsAndCleansUp) {
    const auto p = dir / "settings.json";
    fs::create_directories(p / "child");
    auto st = replace_file_durably(p, "x");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(p / "child"));
}

TEST_F(WindowsFiles, ReplaceInAMissingFolderFailsWithTheSystemsText) {
    auto st = replace_file_durably(dir / "missing" / "settings.json", "x");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("(os error 3)"), std::string::npos) << st.error();
}

TEST_F(WindowsFiles, CreatePrivateFileIsExclusive) {
    const auto p = dir / "key";
    ASSERT_TRUE(create_private_file(p, "secret"));
    auto again = create_private_file(p, "other");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("(os error 183)"), std::string::npos) << again.error();
    EXPECT_EQ(read_file_bytes(p), "secret");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(WindowsFiles, PrivateFileTruncatesWritesAndCounts) {
    const auto own = dir / "koru_last.wav";
    write_file_bytes(own, "previous longer content");
    auto f = PrivateFile::open_for_writing(own);
    ASSERT_TRUE(f) << f.error();
    ASSERT_TRUE((*f)->write("abc"));
    ASSERT_TRUE((*f)->write(std::string(70000, 'x')));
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
    EXPECT_TRUE(fs::is_directory(dir / "folder.part"));
}

}  // namespace
}  // namespace koru::platform
