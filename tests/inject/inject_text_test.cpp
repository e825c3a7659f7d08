// inject_text with fake clipboard, keys and foreground program: the order of every
// step (the terminal test first), clipboard step, keystroke and wait, the restore of
// the clipboard and of the primary selection, the bounds of the save step and each
// failure path.
#include "inject/inject.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace koru {
namespace {

using Log = std::vector<std::string>;

// One log shared by all fakes; the mutex lets the two-thread test write from both threads.
struct Recorder {
    std::mutex mutex;
    Log log;
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(line));
    }
};

// Gives the names used in the log lines; "?" covers a value outside the listed keys.
const char* key_name(NamedKey k) {
    switch (k) {
        case NamedKey::Alt: return "Alt";
        case NamedKey::Control: return "Control";
        case NamedKey::Shift: return "Shift";
        case NamedKey::LeftMeta: return "LeftMeta";
        case NamedKey::Insert: return "Insert";
        case NamedKey::Return: return "Return";
    }
    return "?";
}

const char* action_name(KeyAction a) {
    switch (a) {
        case KeyAction::Press: return "press";
        case KeyAction::Release: return "release";
        case KeyAction::Click: return "click";
    }
    return "?";
}

// Keeps the clipboard and primary selection in optionals, so "no text" differs from empty text,
// and logs every call.
class FakeClipboard : public Clipboard {
public:
    explicit FakeClipboard(Recorder& r) : r_(r) {}
    // No content gives an error, which inject_text treats as nothing saved
    // (NothingSavedMeansNothingRestored).
    Result<std::string> read_text() override {
        r_.add("read");
        if (!content) return Err("no text");
        return *content;
    }
    // Each attempt is logged even when it fails; while `failing_sets` is above zero a call fails,
    // counts it down and leaves the content unchanged.
    Status set_text(std::string_view text) override {
        r_.add("set " + std::string(text));
        if (failing_sets > 0) {
            --failing_sets;
            return Err("held by another program");
        }
        content = std::string(text);
        return {};
    }
    std::optional<std::string> read_primary_text() override {
        r_.add("read primary");
        return primary;
    }
    // nullopt is logged as "(none)" and stored as is, so the selection ends with no text again.
    Status restore_primary_text(const std::optional<std::string>& text) override {
        r_.add("restore primary " + text.value_or("(none)"));
        primary = text;
        return {};
    }
    // The bounded reads note their limits, spend `read_takes` on the test's clock and
    // give `*_outcome` when it is not Text.
    ClipboardRead read_text_within(const ClipboardReadLimits& limits) override {
        // With a Text outcome this falls through to the base Clipboard version, which, as the
        // expected logs show, reaches read_text and its "read" line.
        return bounded(limits, content_outcome, [&](const ClipboardReadLimits& l) {
            return Clipboard::read_text_within(l);
        });
    }
    ClipboardRead read_primary_text_within(const ClipboardReadLimits& limits) override {
        return bounded(limits, primary_outcome, [&](const ClipboardReadLimits& l) {
            return Clipboard::read_primary_text_within(l);
        });
    }
    std::optional<std::string> content;
    std::optional<std::string> primary;
    int failing_sets = 0;
    // Any outcome other than Text is returned without reading the content.
    ClipboardRead::Outcome content_outcome = ClipboardRead::Outcome::Text;
    ClipboardRead::Outcome primary_outcome = ClipboardRead::Outcome::Text;
    // Every limits object the code under test passed, in call order.
    std::vector<ClipboardReadLimits> limits_seen;
    // Null leaves time alone; when set, each bounded read advances the test's clock by
    // `read_takes`.
    std::chrono::steady_clock::time_point* clock = nullptr;
    std::chrono::milliseconds read_takes{0};

private:
    // Notes the limits, spends the read's time, then reads or returns the outcome with no text.
    template <class Read>
    ClipboardRead bounded(const ClipboardReadLimits& limits, ClipboardRead::Outcome outcome, Read read) {
        limits_seen.push_back(limits);
        if (clock) *clock += read_takes;
        if (outcome == ClipboardRead::Outcome::Text) return read(limits);
        return {outcome, {}, "past a bound"};
    }
    Recorder& r_;
};

// Its "foreground" line marks where each injection starts, since the terminal test comes first.
class FakeForeground : public ForegroundApp {
public:
    explicit FakeForeground(Recorder& r) : r_(r) {}
    std::string name() override {
        r_.add("foreground");
        return app;
    }
    std::string app;

private:
    Recorder& r_;
};

// Logs every call; fails the call whose log line equals `fail_on` (for example
// "click v"); on discard logs the keys it still held, as the real one releases them.
class FakeKeys : public KeySimulator {
public:
    // Each simulator made logs "keys", so tests can count how many were made.
    FakeKeys(Recorder& r, std::string fail_on) : r_(r), fail_on_(std::move(fail_on)) { r_.add("keys"); }
    // Logs the keys still held, last pressed first.
    ~FakeKeys() override {
        std::string line = "discard";
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) line += " releasing " + *it;
        r_.add(line);
    }
    Status key(NamedKey k, KeyAction a) override { return act(key_name(k), a); }
    // Logged as a single char; the tests only use ASCII characters such as "v".
    Status character(char32_t c, KeyAction a) override {
        std::string s;
        s += static_cast<char>(c);
        return act(s, a);
    }
    void prepare_character(char32_t c) override { r_.add(std::string("prepare ") + static_cast<char>(c)); }

private:
    // A failing call returns the error without touching `held_`, so a failed press is not held and
    // a failed release stays held: failing "click v" after "press Control" gives "discard
    // releasing Control". A click neither holds nor releases.
    Status act(const std::string& name, KeyAction a) {
        const std::string line = std::string(action_name(a)) + " " + name;
        r_.add(line);
        if (line == fail_on_) return Err("simulating input failed: (blocked)");
        if (a == KeyAction::Press) held_.push_back(name);
        if (a == KeyAction::Release) std::erase(held_, name);
        return {};
    }
    Recorder& r_;
    std::string fail_on_;
    std::vector<std::string> held_;
};

class InjectTextTest : public ::testing::Test {
protected:
    // Every fake writes to the same `rec`, so one log shows the order across clipboard, keys and
    // foreground.
    InjectTextTest() : clipboard(rec), foreground(rec) {
        services.clipboard = &clipboard;
        services.foreground = &foreground;
        // Each call makes a fresh simulator with the current `fail_on`, so a test can set it
        // before injecting.
        services.new_key_simulator = [this] { return std::make_unique<FakeKeys>(rec, fail_on); };
        // Logs the length instead of sleeping, so the waits appear in the log and cost no time.
        services.sleep = [this](std::chrono::milliseconds d) { rec.add("sleep " + std::to_string(d.count())); };
        // A clock that stands still, so the wait left after the preparations is the
        // whole 30 ms however busy the machine is; tests of the real wait unset it.
        services.now = [] { return std::chrono::steady_clock::time_point{}; };
    }

    // Passes the fixture's services to inject_text_with, with text, restore and Enter flags in
    // that order.
    Status inject(std::string_view text, bool restore, bool enter) {
        return inject_text_with(services, text, restore, enter);
    }

    Recorder rec;
    FakeClipboard clipboard;
    FakeForeground foreground;
    std::string fail_on;
    InjectServices services;
};

// The releases that go before each keystroke group, Alt first and LeftMeta last.
const Log kModifierReleases = {"release Alt", "release Control", "release Shift", "release LeftMeta"};

Log concat(std::initializer_list<Log> parts) {
    Log out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Without restore the clipboard is still read, but the primary selection is not; "v" is prepared
// within the wait, then Control+V is sent and the clipboard keeps the inserted text.
TEST_F(InjectTextTest, OrdinaryWindowGetsCtrlV) {
    foreground.app = "gedit";
    clipboard.content = "old";
    ASSERT_TRUE(inject("日本語のテキスト", false, false));
    EXPECT_EQ(rec.log, concat({{"foreground", "read", "set 日本語のテキスト", "keys", "prepare v", "sleep 30"},
                               kModifierReleases,
                               {"press Control", "click v", "release Control", "discard"}}));
    EXPECT_EQ(clipboard.content, "日本語のテキスト");
}

// A terminal gets Shift+Insert, which needs no character, so there is no "prepare" line.
TEST_F(InjectTextTest, TerminalGetsShiftInsert) {
    foreground.app = "xterm";
    ASSERT_TRUE(inject("ls", false, false));
    EXPECT_EQ(rec.log, concat({{"foreground", "read", "set ls", "keys", "sleep 30"},
                               kModifierReleases,
                               {"press Shift", "click Insert", "release Shift", "discard"}}));
}

// The key simulator and the key for "v" are got ready inside the 30 ms wait, so
// the wait that is left is shorter by the time they took, and none once they took
// longer; the keystroke never comes sooner than 30 ms after the clipboard was set.
TEST_F(InjectTextTest, PreparingThePasteCountsTowardsTheWait) {
    using Clock = std::chrono::steady_clock;
    // The real clock, so the time taken preparing is measured.
    services.now = nullptr;
    // 12 ms leaves part of the 30 ms wait; 45 ms uses it all up.
    for (int prepare_ms : {12, 45}) {
        rec.log.clear();
        // Any call overwrites -1; with 45 ms of preparing the sleep is still called, with 0.
        std::chrono::milliseconds slept{-1};
        services.sleep = [&](std::chrono::milliseconds d) {
            slept = d;
            std::this_thread::sleep_for(d);
        };
        services.new_key_simulator = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(prepare_ms));
            return std::make_unique<FakeKeys>(rec, fail_on);
        };
        const auto before = Clock::now();
        ASSERT_TRUE(inject("x", false, false));
        const auto took = Clock::now() - before;
        EXPECT_GE(took, std::chrono::milliseconds(30)) << prepare_ms;
        if (prepare_ms > 30) {
            EXPECT_EQ(slept.count(), 0);
        } else {
            // One millisecond of slack for rounding of the measured time.
            EXPECT_LE(slept.count(), 30 - prepare_ms + 1);
        }
    }
}

// When sleep_until is given, the first wait is an absolute deadline 30 ms after the clipboard was
// set, which must lie between before + 30 ms and after + 30 ms.
TEST_F(InjectTextTest, WithASleepUntilTheWaitEndsThirtyMsAfterTheClipboardWasSet) {
    using Clock = std::chrono::steady_clock;
    services.now = nullptr;
    std::optional<Clock::time_point> due;
    services.sleep_until = [&](Clock::time_point t) {
        rec.add("sleep until");
        due = t;
    };
    const auto before = Clock::now();
    ASSERT_TRUE(inject("x", true, false));
    const auto after = Clock::now();
    ASSERT_TRUE(due);
    EXPECT_GE(*due - before, std::chrono::milliseconds(30));
    EXPECT_LE(*due - after, std::chrono::milliseconds(30));
    // The other waits keep their fixed lengths.
    EXPECT_EQ(rec.log, concat({{"foreground", "read", "read primary", "set x", "keys", "prepare v", "sleep until"},
                               kModifierReleases,
                               {"press Control", "click v", "release Control", "discard", "sleep 140",
                                "restore primary (none)"}}));
}

// Matches whole names with ASCII case ignored only: a prefix, a suffix, a leading space or a
// full-width letter does not match.
TEST(TerminalProcesses, ExactMatchIgnoringAsciiCase) {
    struct Case {
        const char* name;
        bool terminal;
    };
    const Case cases[] = {
        {"xterm", true},         {"XTerm", true},        {"gnome-terminal-server", true},
        {"Konsole", true},       {"st", true},           {"foot", true},
        {"wezterm-gui", true},   {"xterm2", false},      {"gnome-terminal", false},
        {"", false},             {"code", false},        {"ｘterm", false},
        {" xterm", false},       {"WindowsTerminal", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_terminal_process(c.name), c.terminal) << c.name;
}

// Enter comes 120 ms after the paste from a new simulator with its own modifier releases; the
// restore follows 140 ms later, clipboard first and primary selection last.
TEST_F(InjectTextTest, AutoEnterFollowsWithFreshReleasesAndRestoreComesLast) {
    foreground.app = "firefox-esr";
    clipboard.content = "abc";
    clipboard.primary = "選択した文";
    ASSERT_TRUE(inject("こんにちは", true, true));
    EXPECT_EQ(rec.log,
              concat({{"foreground", "read", "read primary", "set こんにちは", "keys", "prepare v", "sleep 30"},
                      kModifierReleases,
                      {"press Control", "click v", "release Control", "discard", "sleep 120", "keys"},
                      kModifierReleases,
                      {"click Return", "discard", "sleep 140", "set abc", "restore primary 選択した文"}}));
    EXPECT_EQ(clipboard.content, "abc");
    EXPECT_EQ(clipboard.primary, "選択した文");
}

// Each selection gets back what it held: the clipboard its text (or, with none, the
// inserted one), the primary selection its own text, or nothing again.
TEST_F(InjectTextTest, RestoreGivesThePrimarySelectionItsOwnText) {
    // With no saved clipboard text the clipboard keeps the inserted "x"; the primary selection
    // always gets back exactly what it had, including nothing.
    struct Case {
        std::optional<std::string> clipboard, primary, clipboard_after;
    };
    const Case cases[] = {
        {"a", "b", "a"},
        {"a", std::nullopt, "a"},
        {std::nullopt, "b", "x"},
        {std::nullopt, std::nullopt, "x"},
    };
    for (const auto& c : cases) {
        rec.log.clear();
        clipboard.content = c.clipboard;
        clipboard.primary = c.primary;
        ASSERT_TRUE(inject("x", true, false));
        EXPECT_EQ(clipboard.content, c.clipboard_after) << c.clipboard.value_or("-") << c.primary.value_or("-");
        EXPECT_EQ(clipboard.primary, c.primary) << c.clipboard.value_or("-") << c.primary.value_or("-");
        EXPECT_EQ(rec.log.back(), "restore primary " + c.primary.value_or("(none)"));
    }
}

TEST_F(InjectTextTest, WithoutRestoreThePrimarySelectionIsNeitherReadNorRestored) {
    clipboard.primary = "b";
    ASSERT_TRUE(inject("x", false, true));
    EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "read primary"), 0);
    EXPECT_EQ(rec.log.back(), "discard");
}

// Saved texts are cut at their first NUL: "ab\0cd" comes back as "ab" and "ef\0gh" as "ef".
TEST_F(InjectTextTest, RestoreKeepsTheSavedTextUpToItsFirstNul) {
    clipboard.content = std::string("ab\0cd", 5);
    clipboard.primary = std::string("ef\0gh", 5);
    ASSERT_TRUE(inject("x", true, false));
    EXPECT_EQ(clipboard.content, "ab");
    EXPECT_EQ(clipboard.primary, "ef");
}

// Nothing saved means no clipboard set at the end, yet the 140 ms wait still runs before the
// primary restore.
TEST_F(InjectTextTest, NothingSavedMeansNothingRestoredButTheWaitStays) {
    ASSERT_TRUE(inject("x", true, false));
    ASSERT_GE(rec.log.size(), 3u);
    EXPECT_EQ(Log(rec.log.end() - 2, rec.log.end()), (Log{"sleep 140", "restore primary (none)"}));
    EXPECT_EQ(clipboard.content, "x");
}

TEST_F(InjectTextTest, WithoutRestoreTheClipboardKeepsTheInsertedText) {
    clipboard.content = "abc";
    ASSERT_TRUE(inject("x", false, false));
    EXPECT_EQ(rec.log.back(), "discard");
    EXPECT_EQ(clipboard.content, "x");
}

// Empty text is not skipped: log[2] is the set that follows "foreground" and "read".
TEST_F(InjectTextTest, EmptyTextIsSetAndPasted) {
    ASSERT_TRUE(inject("", false, false));
    EXPECT_EQ(rec.log[2], "set ");
    EXPECT_NE(std::find(rec.log.begin(), rec.log.end(), "click v"), rec.log.end());
}

// The first three restore sets fail; the waits after them grow by 60 ms each (60, 120, 180) and
// the fourth set succeeds.
TEST_F(InjectTextTest, RestoreRetriesWithGrowingWaits) {
    clipboard.content = "abc";
    services.sleep = [this](std::chrono::milliseconds d) {
        rec.add("sleep " + std::to_string(d.count()));
        if (d.count() == 140) clipboard.failing_sets = 3;  // another program holds it for a while
    };
    ASSERT_TRUE(inject("x", true, false));
    const Log tail(rec.log.end() - 9, rec.log.end());
    EXPECT_EQ(tail, (Log{"sleep 140", "set abc", "sleep 60", "set abc", "sleep 120", "set abc", "sleep 180",
                         "set abc", "restore primary (none)"}));
    EXPECT_EQ(clipboard.content, "abc");
}

// Ten failing sets with waits of 60 to 600 ms, then one error line and success; the tail is 1 + 10
// * 2 + 1 = 22 lines.
TEST_F(InjectTextTest, RestoreGivesUpAfterTenAttemptsAndStillSucceeds) {
    clipboard.content = "abc";
    services.sleep = [this](std::chrono::milliseconds d) {
        rec.add("sleep " + std::to_string(d.count()));
        if (d.count() == 140) clipboard.failing_sets = 100;
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(inject("x", true, false));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[inject] クリップボードの復元に失敗しました（内容は挿入テキストのまま）: held by another program\n");
    Log expected_tail = {"sleep 140"};
    for (int n = 1; n <= 10; ++n) {
        expected_tail.push_back("set abc");
        expected_tail.push_back("sleep " + std::to_string(60 * n));
    }
    expected_tail.push_back("restore primary (none)");
    EXPECT_EQ(Log(rec.log.end() - 22, rec.log.end()), expected_tail);
    EXPECT_EQ(clipboard.content, "x");
}

// A text past a read's size or time bound counts as not saved, as one with no text:
// the clipboard keeps the inserted text, the primary selection is let go of, and one
// line says which and why.
TEST_F(InjectTextTest, ATextPastAReadsBoundIsNotSavedAndOneLineSaysSo) {
    using Outcome = ClipboardRead::Outcome;
    struct Case {
        Outcome clipboard, primary;
        std::string log;
    };
    const Case cases[] = {
        {Outcome::TooLarge, Outcome::Text,
         "[inject] クリップボードのテキストを保存しませんでした（8 MiB を超えています）: 元には戻しません\n"},
        {Outcome::Text, Outcome::TooSlow,
         "[inject] プライマリ選択のテキストを保存しませんでした（1000 ms 以内に受け取れませんでした）: 元には戻しません\n"},
        {Outcome::NoText, Outcome::NoText, ""},
    };
    // The NoText row logs nothing, since having no text is not reported.
    for (const auto& c : cases) {
        rec.log.clear();
        clipboard.content = "abc";
        clipboard.primary = "b";
        clipboard.content_outcome = c.clipboard;
        clipboard.primary_outcome = c.primary;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(inject("x", true, false));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(clipboard.content, c.clipboard == Outcome::Text ? "abc" : "x") << c.log;
        EXPECT_EQ(rec.log.back(), c.primary == Outcome::Text ? "restore primary b" : "restore primary (none)")
            << c.log;
    }
}

// Each read gets the size bound and the time bound, the second no more than what is
// left of the whole save step; once that is spent, no time at all.
TEST_F(InjectTextTest, TheReadsShareTheSaveStepsTime) {
    using namespace std::chrono_literals;
    // Only the fake reads advance this clock, so each read's share of the save step is exact.
    std::chrono::steady_clock::time_point clock{};
    services.now = [&] { return clock; };
    clipboard.clock = &clock;
    clipboard.content = "abc";
    clipboard.primary = "b";
    struct Case {
        std::chrono::milliseconds takes, primary_gets;  // each read, on the test's clock
    };
    // The save step has 1500 ms and each read at most 1000 ms: 10 ms spent leaves the primary read
    // the full 1000, 700 leaves 800, 1000 leaves 500, and 1600 leaves nothing, so 0.
    const Case cases[] = {{10ms, 1000ms}, {700ms, 800ms}, {1000ms, 500ms}, {1600ms, 0ms}};
    for (const auto& [takes, primary_gets] : cases) {
        clipboard.limits_seen.clear();
        clipboard.read_takes = takes;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(inject("x", true, false));
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_EQ(clipboard.limits_seen.size(), 2u);
        EXPECT_EQ(clipboard.limits_seen[0].max_bytes, 8u * 1024 * 1024);
        EXPECT_EQ(clipboard.limits_seen[0].time, 1000ms);
        EXPECT_EQ(clipboard.limits_seen[1].max_bytes, 8u * 1024 * 1024);
        EXPECT_EQ(clipboard.limits_seen[1].time, primary_gets) << takes.count();
    }
}

// A failed set returns the error with a "clipboard set: " prefix before any simulator is made, and
// no restore follows.
TEST_F(InjectTextTest, ClipboardSetFailureSendsNoKey) {
    clipboard.content = "abc";
    clipboard.failing_sets = 1;
    Status st = inject("x", true, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "clipboard set: held by another program");
    EXPECT_EQ(rec.log, (Log{"foreground", "read", "read primary", "set x"}));
}

// A failed keystroke returns its error, the discard releases whatever was still held, no second
// simulator is made for Enter, and the clipboard keeps "x" because the restore is skipped.
TEST_F(InjectTextTest, PasteFailureReleasesHeldKeysAndSkipsEnterAndRestore) {
    struct Case {
        std::string app, fail_on, discard_line;
    };
    const Case cases[] = {
        {"gedit", "press Control", "discard"},
        {"gedit", "click v", "discard releasing Control"},
        {"gedit", "release Control", "discard releasing Control"},
        {"xterm", "click Insert", "discard releasing Shift"},
    };
    for (const auto& c : cases) {
        rec.log.clear();
        foreground.app = c.app;
        fail_on = c.fail_on;
        clipboard.content = "abc";
        Status st = inject("x", true, true);
        ASSERT_FALSE(st) << c.fail_on;
        EXPECT_EQ(st.error(), "simulating input failed: (blocked)");
        EXPECT_EQ(rec.log.back(), c.discard_line) << c.fail_on;
        EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "keys"), 1) << c.fail_on;
        EXPECT_EQ(clipboard.content, "x") << c.fail_on;
    }
}

// A failing release among the modifier releases does not fail the injection.
TEST_F(InjectTextTest, FailedModifierReleaseIsIgnored) {
    fail_on = "release Shift";
    EXPECT_TRUE(inject("x", false, false));
    EXPECT_EQ(rec.log.back(), "discard");
}

// A failed Enter is only logged, since the text is already in; the call succeeds and the restore
// still puts back "abc".
TEST_F(InjectTextTest, EnterFailureIsLoggedAndTheRestoreStillHappens) {
    fail_on = "click Return";
    clipboard.content = "abc";
    ::testing::internal::CaptureStderr();
    Status st = inject("x", true, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(st);
    EXPECT_EQ(err, "[inject] Enter の送信に失敗（テキストは挿入済み）: simulating input failed: (blocked)\n");
    EXPECT_EQ(clipboard.content, "abc");
}

TEST_F(InjectTextTest, InjectionsFromTwoThreadsNeverInterleave) {
    // Each wait really sleeps 2 ms, so the two threads have time to overlap if nothing kept them
    // apart.
    services.sleep = [this](std::chrono::milliseconds d) {
        rec.add("sleep " + std::to_string(d.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    clipboard.content = "abc";
    std::thread a([&] { EXPECT_TRUE(inject("A", true, true)); });
    std::thread b([&] { EXPECT_TRUE(inject("B", true, true)); });
    a.join();
    b.join();
    // Each call's lines form one block from its terminal test to its restore;
    // interleaved calls would save and put back each other's text instead of "abc".
    ASSERT_EQ(std::count(rec.log.begin(), rec.log.end(), "foreground"), 2);
    // Splits the log at the second call's terminal test.
    auto second = std::find(rec.log.begin() + 1, rec.log.end(), "foreground");
    for (const Log& block : {Log(rec.log.begin(), second), Log(second, rec.log.end())}) {
        // Each block ends with its own restore of "abc", so neither call saved the other's
        // inserted text.
        EXPECT_EQ(Log(block.end() - 2, block.end()), (Log{"set abc", "restore primary (none)"}));
        EXPECT_EQ(std::count(block.begin(), block.end(), "set A") + std::count(block.begin(), block.end(), "set B"), 1);
    }
    EXPECT_EQ(clipboard.content, "abc");
}

}  // namespace
}  // namespace koru
