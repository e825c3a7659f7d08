// The lock that keeps one koru per data folder, on Linux: another live holder refuses it,
// a holder that ended (killed) leaves it free, the program a restart replaces the process
// with finds it free, and what stands in the lock file's place.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_image.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using koru::testing::make_temp_dir;
using koru::testing::write_file_bytes;

// A process of the test's own that takes the lock and keeps it until it is killed.
class Holder {
public:
    explicit Holder(const fs::path& path) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            Result<InstanceLock> lock = take_instance_lock(path);
            const char said = lock && *lock == InstanceLock::taken ? 't' : 'n';
            (void)!::write(fds[1], &said, 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char said = 0;
        taken_ = ::read(fds[0], &said, 1) == 1 && said == 't';
        ::close(fds[0]);
    }
    ~Holder() { kill(); }
    bool taken() const { return taken_; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool taken_ = false;
};

std::optional<int> exit_code_of(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// util-linux's flock trying the lock without waiting, from a program of its own: it
// ends with 0 when it got the lock, with 3 when someone holds it.
std::vector<std::string> flock_args(const fs::path& path) {
    return {"flock", "--nonblock", "--conflict-exit-code", "3", path.string(), "true"};
}

class InstanceLockTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir = make_temp_dir("koru-instance-lock");
    fs::path path = dir / "koru.lock";
};

TEST_F(InstanceLockTest, ALiveHolderKeepsItAndOneThatWasKilledLeavesItFree) {
    Holder first(path);
    ASSERT_TRUE(first.taken());
    {
        Holder second(path);
        EXPECT_FALSE(second.taken()) << "two processes held the lock at once";
    }
    first.kill();
    Holder after(path);
    EXPECT_TRUE(after.taken()) << "the lock of a killed process stayed";
}

TEST_F(InstanceLockTest, TheProgramThatReplacesTheProcessFindsItFree) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "util-linux's flock is not installed";
    {
        // The outside program sees a lock that a process holds.
        Holder holder(path);
        ASSERT_TRUE(holder.taken());
        const pid_t child = ::fork();
        if (child == 0) {
            const std::vector<std::string> args = flock_args(path);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv("/usr/bin/flock", argv.data());
            ::_exit(127);
        }
        ASSERT_EQ(exit_code_of(child), std::optional<int>(3));
    }
    // A process that holds it replaces itself with that program, as a restart does.
    const pid_t child = ::fork();
    if (child == 0) {
        Result<InstanceLock> lock = take_instance_lock(path);
        if (!lock || *lock != InstanceLock::taken) ::_exit(20);
        (void)replace_process("/usr/bin/flock", flock_args(path));
        ::_exit(21);
    }
    EXPECT_EQ(exit_code_of(child), std::optional<int>(0)) << "3: the replaced process's lock stayed held";
}

TEST_F(InstanceLockTest, TheFileIsMadeForTheUserAloneAndNothingElseIsTakenForIt) {
    {
        Holder holder(path);
        ASSERT_TRUE(holder.taken());
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const fs::path target = dir / "elsewhere";
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a link to a file", [&](const fs::path& p) {
             write_file_bytes(target, "");
             fs::create_symlink(target, p);
         }},
        {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(dir / "missing", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in_place = dir / (std::string("lock-") + std::to_string(&c - cases));
        c.make(in_place);
        Result<InstanceLock> lock = take_instance_lock(in_place);
        ASSERT_FALSE(lock);
        EXPECT_NE(lock.error().find("(os error "), std::string::npos) << lock.error();
    }
    EXPECT_FALSE(fs::exists(dir / "missing")) << "the lock was made through a link";
}

}  // namespace
}  // namespace koru::platform
