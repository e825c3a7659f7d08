#include "engine/whisper.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/command_line.h"
#include "engine_home.h"
#include "support/env_vars.h"
#include "support/wait_until.h"
#include "util/os_error.h"
#include "util/recent_events.h"

namespace koru {
namespace {

namespace fs = std::filesystem;
using testing::EngineHome;

// What the stand-in engine wrote about its start.
struct Record {
    std::string cwd;
    int niceness = 0;
    bool own_group = false;
    bool stdin_null = false;
    std::vector<std::string> args;
};

Record read_record(const fs::path& file) {
    const std::string bytes = testing::read_file_bytes(file);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            fields.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    Record r;
    if (fields.size() < 4) return r;
    r.cwd = fields[0];
    // atoi keeps a negative niceness as written.
    r.niceness = std::atoi(fields[1].c_str());
    r.own_group = fields[2] == "1";
    r.stdin_null = fields[3] == "1";
    r.args.assign(fields.begin() + 4, fields.end());
    return r;
}

// Each test case runs in its own process, so the environment it sets for the
// stand-in and the recent-events ring are its own.
class EngineRun : public ::testing::Test {
protected:
    // The record path is put into the environment before any run, and the take lives at the home's
    // root, outside the data directory.
    void SetUp() override {
        engine_ = home_.install_engine("bin/whisper-cli");
        model_ = home_.add_model("small");
        wav_ = home_.root() / "take.wav";
        testing::write_file_bytes(wav_, testing::tone_wav_bytes(0.2));
        record_ = home_.root() / "record";
        set("KORU_STAND_IN_RECORD", record_.string());
        settings_ = default_settings();
    }
    // The limit is the process's: the next test starts with the one this test found.
    void TearDown() override { set_engine_time_limit(time_limit_); }

    void set(const char* name, const std::string& value) { env_.set(name, value); }

    testing::ScopedEnvVars env_;
    // Captured when the fixture is built, before any test changes the limit, so TearDown can put
    // it back.
    const std::chrono::milliseconds time_limit_ = engine_time_limit();

    EngineHome home_;
    fs::path engine_, model_, wav_, record_;
    Settings settings_;
};

TEST_F(EngineRun, StartsTheEngineWithTheExactArgumentsInItsFolderBelowNormalPriority) {
    settings_.language = "ja";
    settings_.dictionary = "Notion, Slack";
    // getpriority may return -1 as a real value, so errno is cleared first to tell it apart from
    // an error.
    errno = 0;
    const int own_niceness = ::getpriority(PRIO_PROCESS, 0);

    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_TRUE(r.ok()) << r.error();
    const Record rec = read_record(record_);
    // The dictionary "Notion, Slack" reaches the prompt as "Notion、Slack", with the comma and
    // space replaced by an ideographic comma. The thread count follows engine_thread_count applied
    // to this machine's processor count.
    EXPECT_EQ(rec.args, (std::vector<std::string>{"-m", model_.string(), "-f", wav_.string(), "-nt", "-np", "-t",
                                                  std::to_string(engine_thread_count(logical_processor_count())),
                                                  "-bs", "1", "-l", "ja", "--prompt", "Notion、Slack"}));
    EXPECT_EQ(fs::path(rec.cwd), fs::canonical(home_.data_dir() / "bin"));
    // The engine runs ten steps nicer, capped at 19: own 0 gives 10, own 15 gives 19.
    EXPECT_EQ(rec.niceness, std::min(own_niceness + 10, 19));
    EXPECT_TRUE(rec.own_group);
    EXPECT_TRUE(rec.stdin_null);
}

// Removing the bin engine leaves only the bin-cuda one, and the run must take place in that
// engine's own subfolder.
TEST_F(EngineRun, AnEngineInASubfolderRunsInThatSubfolder) {
    fs::remove(engine_);
    home_.install_engine("bin-cuda/Release/main");
    ASSERT_TRUE(run_whisper_cli(wav_, settings_).ok());
    EXPECT_EQ(fs::path(read_record(record_).cwd), fs::canonical(home_.data_dir() / "bin-cuda" / "Release"));
}

// The relative take path is given from the root, but the engine runs in bin, so the runner must
// pass it as an absolute path; args[3] is the value after -f.
TEST_F(EngineRun, RelativePathsStillReachTheFilesFromTheEnginesFolder) {
    ASSERT_EQ(::chdir(home_.root().c_str()), 0);
    ASSERT_TRUE(run_whisper_cli("take.wav", settings_).ok());
    const Record rec = read_record(record_);
    ASSERT_GE(rec.args.size(), 4u);
    EXPECT_EQ(fs::path(rec.args[3]), fs::absolute("take.wav"));
}

// One scripted engine outcome and what the runner must return for it.
struct OutputCase {
    const char* name;
    std::string out;
    std::string err;
    int exit_code;
    bool ok;
    std::string text;  // transcript or error text
};

// Standard output lines are trimmed, CR is dropped, annotation-only lines in brackets or
// parentheses are removed, and the rest is joined with no separator. A nonzero exit gives the
// prefix plus trimmed standard error, including a full-width space, with stdout ignored; invalid
// bytes become U+FFFD. Exit 0 with blank stdout and a line that starts with "error:" after leading
// spaces fails with the whole trimmed stderr, but any transcript text still wins.
TEST_F(EngineRun, ExitCodesAndOutput) {
    const std::vector<OutputCase> cases = {
        {"transcript lines filtered and joined", " こんにちは。\r\n[BLANK_AUDIO]\n 今日は晴れ。\n", "noise on stderr\n",
         0, true, "こんにちは。今日は晴れ。"},
        {"no space between lines", "Hello.\nWorld.\n", "", 0, true, "Hello.World."},
        {"only annotations: empty success", "(音楽)\n【字幕】\n", "", 0, true, ""},
        {"silence: empty success", "", "whisper_init_from_file: loading model\n", 0, true, ""},
        {"exit 3 with empty stderr", "", "", 3, false, "whisper-cli 異常終了: "},
        {"exit 1: stderr trimmed, stdout ignored", "partial text\n", "\n  model file broken \u3000\n", 1, false,
         "whisper-cli 異常終了: model file broken"},
        {"invalid bytes on stderr", "", "bad \xff byte\n", 2, false, "whisper-cli 異常終了: bad \uFFFD byte"},
        {"exit 0, nothing on stdout and an error line", "",
         "whisper_init_from_file: loading model\nerror: failed to read audio file 'x.wav'\n", 0, false,
         "whisper-cli 異常終了: whisper_init_from_file: loading model\nerror: failed to read audio file 'x.wav'"},
        {"exit 0, blank stdout and an indented error line", "\n", "  error: unknown language 'zz'\n", 0, false,
         "whisper-cli 異常終了: error: unknown language 'zz'"},
        {"exit 0 with text: an error line does not matter", "\n Hello\n", "error: something\n", 0, true, "Hello"},
        {"an error mentioned inside a line is not an error line", "", "warning: no error: fine\n", 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("KORU_STAND_IN_STDOUT", c.out);
        set("KORU_STAND_IN_STDERR", c.err);
        set("KORU_STAND_IN_EXIT", std::to_string(c.exit_code));
        const auto before = recent_events_snapshot();

        auto r = run_whisper_cli(wav_, settings_);
        const auto after = recent_events_snapshot();
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
        if (c.ok) {
            EXPECT_EQ(*r, c.text);
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(r.error(), c.text);
            // Every failure adds exactly one event, the error text itself.
            ASSERT_EQ(after.size(), before.size() + 1);
            EXPECT_EQ(after.back(), c.text);  // as it is, without an area prefix
        }
    }
}

// Death by signal 11 is classed like an abnormal exit, with standard error as its cause.
TEST_F(EngineRun, AnEngineKilledByASignalEndedAbnormally) {
    set("KORU_STAND_IN_STDERR", "about to crash\n");
    set("KORU_STAND_IN_SIGNAL", "11");
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "whisper-cli 異常終了: about to crash");
    EXPECT_EQ(recent_events_snapshot(), std::vector<std::string>{r.error()});
}

TEST_F(EngineRun, BothPipesAreDrainedTogether) {
    // A megabyte to standard error before anything to standard output: a reader that
    // waited for standard output first would never see the engine end.
    set("KORU_STAND_IN_FLOOD", "1048576");
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
    // A single line with no newline, so the whole megabyte is the transcript.
    EXPECT_EQ(*r, std::string(1048576, 'x'));
}

TEST_F(EngineRun, AnEngineThatNeverEndsIsStoppedWithWhatItStarted) {
    const fs::path child_pid_file = home_.root() / "child.pid";
    set("KORU_STAND_IN_CHILD_PID", child_pid_file.string());
    set("KORU_STAND_IN_SLEEP_MS", "120000");
    // Long enough that a loaded machine has started the engine's child and written its
    // record before the limit ends the run; a fraction, so the message shows one.
    set_engine_time_limit(std::chrono::milliseconds(2500));

    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    // The message gives the limit in seconds, here 2.5, and the stop is logged once.
    EXPECT_EQ(r.error(), "whisper-cli 実行失敗: 2.5 秒以内に終了しなかったため停止しました");
    EXPECT_EQ(recent_events_snapshot(), std::vector<std::string>{r.error()});

    // The engine's own child, which held the pipes open, went with it.
    const std::string pid = testing::read_file_bytes(child_pid_file);
    ASSERT_FALSE(pid.empty());
    // In /proc/<pid>/stat the state follows the ") " closing the name. Z means the child has ended
    // but is not yet reaped, and an empty read is taken as the process being gone; either passes.
    // The wait polls every 10 ms for up to 20 s.
    const fs::path stat = fs::path("/proc") / pid / "stat";
    EXPECT_TRUE(testing::wait_until(
        [&] {
            const std::string s = testing::read_file_bytes(stat);
            return s.empty() || s.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(10)))
        << "process " << pid << " still runs";
}

// Text with no interpreter line cannot be executed, so starting it fails with ENOEXEC, reported as
// a start failure and logged once.
TEST_F(EngineRun, AProgramThatCannotBeStartedIsAStartFailure) {
    testing::write_file_bytes(engine_, "this is not a program\n");
    fs::permissions(engine_, fs::perms::owner_all);
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "whisper-cli 実行失敗: " + os_error_text(ENOEXEC));
    EXPECT_EQ(recent_events_snapshot(), std::vector<std::string>{r.error()});
}

// A 14-byte language with a NUL inside must fail with EINVAL rather than reach the engine as plain
// "ja"; the missing record shows that nothing was started.
TEST_F(EngineRun, AnArgumentWithANulByteIsRefusedNotCutShort) {
    settings_.language = std::string("ja\0--translate", 14);
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "whisper-cli 実行失敗: " + os_error_text(EINVAL));
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(EngineRun, LookupFailuresStartNothingAndRecordNothing) {
    fs::remove(model_);
    auto r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "モデルが見つかりません: " + model_.string());

    fs::remove(engine_);
    r = run_whisper_cli(wav_, settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "whisper-cli が見つかりません（" + (home_.data_dir() / "bin").string() + " に配置）");

    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(recent_events_snapshot().empty());
}

// Each run sleeps 100 ms, so the two overlap. Both results start as errors, so a run that never
// assigns its result would fail the ok() checks.
TEST_F(EngineRun, TwoRunsAtOnceEachGetTheirOwnResult) {
    set("KORU_STAND_IN_STDOUT", "\n 同時\n");
    set("KORU_STAND_IN_SLEEP_MS", "100");
    Result<std::string> a = Err(""), b = Err("");
    std::thread t([&] { a = run_whisper_cli(wav_, settings_); });
    b = run_whisper_cli(wav_, settings_);
    t.join();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*a, "同時");
    EXPECT_EQ(*b, "同時");
}

}  // namespace
}  // namespace koru
