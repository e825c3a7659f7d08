/*
 * Runs a copy of the program named by KORU_STAND_IN_WHISPER through run_process from a folder
 * whose name holds a space and non-ASCII characters, steering it through environment variables
 * that TearDown puts back after each test. The program writes what it received as NUL-separated
 * fields, which parse_record turns back into a Record to compare with what was passed. The tests
 * cover argument quoting, working folder, priority, job and null stdin, exact exit codes and
 * streams, draining two large pipes together, ending a program and its child past the time limit,
 * start errors and two runs at once.
 */
#include "platform/process.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/env_vars.h"
#include "support/temp_home.h"

namespace koru::platform {
namespace {

namespace fs = std::filesystem;
using koru::testing::read_file_bytes;

struct Record {
    std::string cwd;
    int niceness = 0;
    bool in_job = false;
    bool stdin_null = false;
    std::vector<std::string> args;
};

// Fields come in the order cwd, niceness, in-job flag, stdin-null flag, then one per argument; an
// empty argument survives as an empty field between two NULs.
Record parse_record(const std::string& bytes) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    Record r;
    // A missing or short record yields a default Record, so the checks on it fail instead of the
    // parse.
    if (fields.size() < 4) return r;
    r.cwd = fields[0];
    r.niceness = std::stoi(fields[1]);
    r.in_job = fields[2] == "1";
    r.stdin_null = fields[3] == "1";
    r.args.assign(fields.begin() + 4, fields.end());
    return r;
}

class WindowsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The space and the Japanese characters make the engine's path and working folder need
        // quoting and wide-character handling to start at all.
        engine_dir = dir / "エンジン フォルダ";
        fs::create_directories(engine_dir);
        engine = engine_dir / "whisper-cli.exe";
        fs::copy_file(KORU_STAND_IN_WHISPER, engine);
    }
    void TearDown() override {
        env_.restore();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Every run starts in engine_dir, with a 60 second limit unless a test asks for less.
    ProcessOptions options(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        ProcessOptions o;
        o.working_dir = engine_dir;
        o.time_limit = limit;
        return o;
    }

    // What the stand-in engine is told, put back after each test.
    template <class Value>
    void set_env(const char* name, const Value& value) {
        env_.set(name, value);
    }

    fs::path dir = koru::testing::make_temp_dir("koru-process");
    fs::path engine_dir, engine;
    koru::testing::ScopedEnvVars env_;
};

TEST_F(WindowsProcess, PassesEveryArgumentExactlyInTheEnginesFolderBelowNormalPriority) {
    const fs::path record = dir / "record";
    set_env("KORU_STAND_IN_RECORD", record);
    // Empty, spaced, quoted, tab and non-ASCII arguments, and backslashes at the end or before a
    // quote, must each reach the program unchanged; under Windows command-line rules backslashes
    // count only where a quote follows them.
    const std::vector<std::string> args = {
        "-m", "C:\\Program Files\\models\\ggml-base.bin", "", "two words", "say \"hi\"", "trailing\\",
        "back\\\\\"slash", "tab\there", "日本語 ✓", "a\\b c\\", "-nt"};
    ProcessOptions o = options();
    o.below_normal_priority = true;
    auto r = run_process(engine, args, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, ProcessOutcome::End::exited);
    EXPECT_EQ(r->exit_code, 0);
    const Record rec = parse_record(read_file_bytes(record));
    EXPECT_EQ(rec.args, args);
    EXPECT_TRUE(fs::equivalent(fs::u8path(rec.cwd), engine_dir)) << rec.cwd;
    // The record reports 10 for below-normal priority and 0 for normal, as the second run checks.
    EXPECT_EQ(rec.niceness, 10);
    EXPECT_TRUE(rec.in_job);
    EXPECT_TRUE(rec.stdin_null);

    // Normal priority unless asked.
    ASSERT_TRUE(run_process(engine, {}, options()));
    EXPECT_EQ(parse_record(read_file_bytes(record)).niceness, 0);
}

TEST_F(WindowsProcess, ExitCodesAndBothStreamsExactly) {
    const struct {
        const char* exit;
        int want;
    } cases[] = {{"0", 0}, {"1", 1}, {"3", 3}, {"255", 255}, {"-1", -1}};
    set_env("KORU_STAND_IN_STDOUT", "line one\nline two\r\n");
    set_env("KORU_STAND_IN_STDERR", "error: model not found\n");
    for (const auto& c : cases) {
        set_env("KORU_STAND_IN_EXIT", c.exit);
        auto r = run_process(engine, {}, options());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->end, ProcessOutcome::End::exited) << c.exit;
        EXPECT_EQ(r->exit_code, c.want) << c.exit;
        EXPECT_EQ(r->out, "line one\nline two\r\n") << c.exit;
        EXPECT_EQ(r->err, "error: model not found\n") << c.exit;
    }
}

TEST_F(WindowsProcess, BothPipesAreDrainedTogether) {
    // One MiB on each stream: reading one pipe to its end before the other would leave the program
    // blocked on the full unread pipe, and the run would only end at its limit.
    set_env("KORU_STAND_IN_FLOOD", "1048576");
    auto r = run_process(engine, {}, options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, ProcessOutcome::End::exited);
    EXPECT_EQ(r->out.size(), 1048576u);
    EXPECT_EQ(r->err.size(), 1048576u);
}

// Failing to open the pid counts as gone; otherwise the process gets up to 5 seconds to end.
bool process_is_gone(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;
    const bool gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

// The time limit of the runs that are ended: long enough that a loaded machine under
// Wine has started the program's own child and written its pid before the limit.
constexpr std::chrono::milliseconds kPastItsTime = std::chrono::seconds(8);

TEST_F(WindowsProcess, AProgramPastItsTimeIsEndedWithEverythingItStarted) {
    const fs::path pid_file = dir / "child.pid";
    set_env("KORU_STAND_IN_CHILD_PID", pid_file);
    set_env("KORU_STAND_IN_STDOUT", "partial");
    set_env("KORU_STAND_IN_SLEEP_MS", "60000");
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process(engine, {}, options(kPastItsTime));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, ProcessOutcome::End::timed_out);
    EXPECT_EQ(r->out, "partial");
    // The program would sleep 60 seconds, so ending well under 40 shows the 8 second limit ended
    // it.
    EXPECT_LT(took, std::chrono::seconds(40));
    const std::string pid = read_file_bytes(pid_file);
    ASSERT_FALSE(pid.empty());
    // The pid is the program's own child, which must be ended along with it.
    EXPECT_TRUE(process_is_gone(static_cast<DWORD>(std::stoul(pid))));
}

TEST_F(WindowsProcess, AChildLeftBehindHoldingThePipesDoesNotHoldTheRun) {
    // The program ends at once, but what it started keeps both pipes open: the run
    // ends at the time limit with the program's own exit, and the child is ended.
    const fs::path pid_file = dir / "child.pid";
    set_env("KORU_STAND_IN_CHILD_PID", pid_file);
    auto r = run_process(engine, {}, options(kPastItsTime));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, ProcessOutcome::End::timed_out);
    EXPECT_TRUE(process_is_gone(static_cast<DWORD>(std::stoul(read_file_bytes(pid_file)))));
}

TEST_F(WindowsProcess, StartFailuresCarryTheSystemsText) {
    auto missing = run_process(dir / "no-such-engine.exe", {}, options());
    ASSERT_FALSE(missing);
    // Error 2 is the system's file-not-found code.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

    // An argument with an embedded NUL cannot go on a command line, so the start fails with the
    // system's invalid-parameter code 87.
    auto nul = run_process(engine, {std::string("a\0b", 3)}, options());
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().find("(os error 87)"), std::string::npos) << nul.error();
}

TEST_F(WindowsProcess, TwoRunsAtOnceEachGetTheirOwnResult) {
    set_env("KORU_STAND_IN_SLEEP_MS", "300");
    // Both runs share the same environment and overlap during the 300 ms sleep; each must still
    // return its own finished outcome.
    auto slow = std::async(std::launch::async, [&] { return run_process(engine, {"slow"}, options()); });
    auto quick = std::async(std::launch::async, [&] { return run_process(engine, {"quick"}, options()); });
    auto a = slow.get();
    auto b = quick.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->end, ProcessOutcome::End::exited);
    EXPECT_EQ(b->end, ProcessOutcome::End::exited);
}

}  // namespace
}  // namespace koru::platform
