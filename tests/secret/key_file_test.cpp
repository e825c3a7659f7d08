#include "secret/key_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <thread>
#include <vector>

#include "secret/protections.h"
#include "secret/sealing.h"
#include "seal_tool_run.h"
#include "support/platform_differences.h"
#include "support/start_line.h"
#include "support/temp_home.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using koru::testing::read_file_bytes;
using koru::testing::TempHome;
using koru::testing::write_file_bytes;

class KeyFileTest : public ::testing::Test {
protected:
    TempHome home;
    fs::path path = home.data_dir() / "secret.key";
};

TEST_F(KeyFileTest, LivesInTheDataDirectory) { EXPECT_EQ(key_file_path(), path); }

TEST_F(KeyFileTest, FirstUseCreatesAPrivateFileOfOneKey) {
    ASSERT_FALSE(fs::exists(home.data_dir()));
    auto key = read_or_create_key_file(path);
    ASSERT_TRUE(key) << key.error();
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), SecretKey::kSize);
    if (testing::kPosixFileModes) {
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(read_file_bytes(path), key->bytes());
    EXPECT_EQ(std::distance(fs::directory_iterator(home.data_dir()), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
}

TEST_F(KeyFileTest, LaterUsesReadTheSameKey) {
    auto first = read_or_create_key_file(path);
    auto second = read_or_create_key_file(path);
    auto read = read_key_file(path);
    ASSERT_TRUE(first && second && read && *read);
    EXPECT_EQ(first->bytes(), second->bytes());
    EXPECT_EQ(first->bytes(), (*read)->bytes());
}

// A first use killed before its copy of the key was linked in leaves that copy; the
// next use of the key file clears it, and the key stays the one in the file.
#ifndef _WIN32
TEST_F(KeyFileTest, CopiesLeftByAKilledFirstUseGo) {
    auto first = read_or_create_key_file(path);
    ASSERT_TRUE(first);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const fs::path left = path.parent_path() / (".secret.key.tmp-" + std::to_string(child) + "-0");
    write_file_bytes(left, std::string(32, 'k'));
    auto again = read_or_create_key_file(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes(), first->bytes());
    EXPECT_FALSE(fs::exists(left));
}
#endif

TEST_F(KeyFileTest, ReadingNeverCreates) {
    auto read = read_key_file(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
    EXPECT_FALSE(fs::exists(home.data_dir()));

    KeyFileProtection protection;
    EXPECT_FALSE(protection.unprotect(std::string(40, 'x')));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(KeyFileTest, AFileThatIsNotOneKeyIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& path);
    };
    const Case cases[] = {
        {"empty", [](const fs::path& p) { write_file_bytes(p, ""); }},
        {"one byte short", [](const fs::path& p) { write_file_bytes(p, std::string(SecretKey::kSize - 1, 'k')); }},
        {"one byte long", [](const fs::path& p) { write_file_bytes(p, std::string(SecretKey::kSize + 1, 'k')); }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"a link to a good key", [](const fs::path& p) {
             write_file_bytes(p.parent_path() / "elsewhere", std::string(SecretKey::kSize, 'k'));
             fs::create_symlink(p.parent_path() / "elsewhere", p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home.data_dir());
        if (std::string_view(c.what).find("link") != std::string_view::npos &&
            !testing::can_make_symlinks(home.path()))
            continue;
        fs::create_directories(home.data_dir());
        c.make(path);
        const auto before = fs::is_regular_file(fs::symlink_status(path)) ? read_file_bytes(path) : "";

        auto read = read_key_file(path);
        EXPECT_FALSE(read);
        auto created = read_or_create_key_file(path);
        EXPECT_FALSE(created);
        KeyFileProtection protection;
        EXPECT_FALSE(protection.protect("sk-secret"));

        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(read_file_bytes(path), before);
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
}

TEST_F(KeyFileTest, AFolderThatCannotBeMadeIsAFailure) {
    write_file_bytes(home.data_dir(), "a file where the data directory belongs");
    auto created = read_or_create_key_file(path);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("(os error "), std::string::npos) << created.error();
}

TEST_F(KeyFileTest, ThreadsRacingOnFirstUseEndWithOneKey) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const fs::path p = home.path() / ("round-" + std::to_string(round)) / "secret.key";
        koru::testing::StartLine start(kThreads);
        std::vector<std::string> blobs(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                auto key = read_or_create_key_file(p);
                if (!key) return;
                auto blob = seal_with_key(*key, "sk-secret");
                if (blob) blobs[t] = *blob;
            });
        }
        for (auto& th : threads) th.join();
        auto kept = read_key_file(p);
        ASSERT_TRUE(kept && *kept);
        for (int t = 0; t < kThreads; ++t) {
            auto opened = open_with_key(**kept, blobs[t]);
            ASSERT_TRUE(opened) << "thread " << t << " sealed with a key that was not kept";
            EXPECT_EQ(*opened, "sk-secret");
        }
    }
}

TEST_F(KeyFileTest, ProcessesShareTheKey) {
    KORU_SKIP_ON_WINDOWS("the seal tools are started through a POSIX shell");
    const auto work = koru::testing::make_temp_dir("koru-seal-tool");
    // Two processes race on first use, then this process opens what both sealed.
    const auto outputs = koru::testing::run_seal_tools(work, "key-file", "sk-shared", 2);
    KeyFileProtection protection;
    for (const auto& out : outputs) {
        auto opened = protection.unprotect(out.blob);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, "sk-shared");
    }
    // And a later process seals with the same key again.
    const auto later = koru::testing::run_seal_tools(work, "key-file", "sk-later", 1);
    auto opened = protection.unprotect(later.at(0).blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "sk-later");
    fs::remove_all(work);
}

}  // namespace
}  // namespace koru
