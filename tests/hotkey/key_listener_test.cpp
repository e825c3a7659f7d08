/*
 * Tests drive KeyListener by feeding it key events and checking what it emits to the app, how
 * often it sends the menu key, which worker jobs it starts and whether the recorder is still
 * recording afterwards. A Rig wires one listener to a RecordingAppHandle, the shared AppState, a
 * FakeLaunchers that only records jobs, and lambdas for the foreground name and the menu key.
 * apply_hotkey_settings is called on its own, apart from the shared settings, and the listener
 * reads its effect at each event, as the settings-change test shows. A table covers hold and
 * toggle takes, Esc, correction takes, synthetic keys and unrelated keys; single tests check job
 * contents, discards, failures and log lines. ThreadWorkerLauncher and hotkey_thread get their own
 * tests, the latter through a FakeHook.
 */
#include "hotkey/key_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

#include "audio/recorder.h"
#include "hotkey/hotkey_keys.h"
#include "support/recording_app_handle.h"
#include "support/wait_until.h"
#include "util/recent_events.h"

namespace koru {
namespace {

using platform::KeyAction;
using platform::KeyEvent;
using testing::EmittedEvent;
using testing::RecordingAppHandle;

// Key codes named after the setting names they are matched against; OtherKeysDoNothing uses 0xA4
// and 0x41 as keys that none of the settings name.
constexpr std::uint16_t kAltRight = 0xA5, kCtrlRight = 0xA3, kMetaRight = 0x5C, kF8 = 0x77, kEsc = 0x1B;

// The third field marks the event as synthetic; these builders give real presses and releases, the
// Synthetic ones below set it, and the listener skips those (OwnSyntheticKeysAreIgnored).
KeyEvent P(std::uint16_t vk) { return {KeyAction::press, vk, false}; }
KeyEvent R(std::uint16_t vk) { return {KeyAction::release, vk, false}; }
KeyEvent SyntheticP(std::uint16_t vk) { return {KeyAction::press, vk, true}; }
KeyEvent SyntheticR(std::uint16_t vk) { return {KeyAction::release, vk, true}; }

// Expected app events with JSON-encoded payloads: booleans bare, strings in quotes, so STATUS_IDLE
// carries an empty string that clears the status.
const EmittedEvent RC_T{"recording-changed", "true"};
const EmittedEvent RC_F{"recording-changed", "false"};
const EmittedEvent CUE_START{"cue", "\"start\""};
const EmittedEvent CUE_STOP{"cue", "\"stop\""};
const EmittedEvent CUE_CANCEL{"cue", "\"cancel\""};
const EmittedEvent STATUS_IDLE{"status", "\"\""};
// The status shown when a correction take begins, emitted between RC_T and CUE_START in every
// correction case.
const EmittedEvent STATUS_PROMPT{"status", "\"訂正モード：話してください（例:「ノーションを Notion に」）\""};

// Records each job instead of running a worker; every start returns `succeed`, so a test can make
// all starts report failure while the jobs are still kept for inspection.
class FakeLaunchers : public WorkerLauncher {
public:
    // The job is moved into the vector, so a test can read the samples and settings the listener
    // handed over.
    bool start_dictation(DictationJob job) override {
        std::lock_guard<std::mutex> l(m);
        dictations.push_back(std::move(job));
        return succeed;
    }
    bool start_correction(CorrectionJob job) override {
        std::lock_guard<std::mutex> l(m);
        corrections.push_back(std::move(job));
        return succeed;
    }
    // Keeps the discarded take, as a discard thread that has not run yet would hold it.
    bool start_discard(TakeSamples samples) override {
        std::lock_guard<std::mutex> l(m);
        discarded.push_back(std::move(samples));
        ++discards;
        return succeed;
    }
    // Guards the vectors; ATakeBegunRightAfterAnEscKeeps takes it before reading and clearing
    // `discarded`.
    std::mutex m;
    std::vector<DictationJob> dictations;
    std::vector<CorrectionJob> corrections;
    std::vector<TakeSamples> discarded;
    // Counted apart from `discarded`, which a test clears, so the table still sees how many
    // discards were started.
    int discards = 0;
    bool succeed = true;
};

// Owns one listener and everything it depends on. `listener` is declared last, so it is destroyed
// first, before the app handle, state and launchers it holds pointers to.
struct Rig {
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    AppState state = make_app_state(default_settings());
    std::shared_ptr<FakeLaunchers> workers = std::make_shared<FakeLaunchers>();
    // Counts calls to send_menu_key; `menu_result` is what each call returns: with 2 nothing is
    // logged, with 1 MenuKeyFailureIsLogged expects an error line.
    int menu_keys = 0;
    unsigned menu_result = 2;
    std::unique_ptr<KeyListener> listener;

    // The settings are written into the shared state first, then applied to the hotkey matching
    // with stdout captured and dropped. `key_still_opening` may be null, meaning there is nothing
    // to ask at a stop.
    explicit Rig(const Settings& settings, KeyStillOpening key_still_opening = nullptr) {
        *state.settings->lock() = settings;
        ::testing::internal::CaptureStdout();
        apply_hotkey_settings(settings);
        (void)::testing::internal::GetCapturedStdout();
        KeyListenerDeps deps;
        deps.app = app;
        deps.settings = state.settings;
        deps.recorder = state.recorder;
        deps.last_text = state.last_text;
        deps.workers = workers;
        // A fixed name, which DictationJobCarriesTheTake finds again as job.app_name.
        deps.foreground_app_name = [] { return std::string("editor"); };
        // Captures `this`, so the Rig must stay where it is while the listener lives.
        deps.send_menu_key = [this] {
            ++menu_keys;
            return menu_result;
        };
        deps.key_still_opening = std::move(key_still_opening);
        listener = std::make_unique<KeyListener>(std::move(deps));
    }
    // Events go to the listener one by one on the calling thread, so every effect is done when
    // send returns.
    void send(const std::vector<KeyEvent>& events) {
        for (const auto& e : events) listener->on_key_event(e);
    }
};

// Starts from default_settings so only these five fields differ; an empty correction key is never
// matched (NoCorrectionKeyIsNeverMatched), and personal_learning off disables the correction key.
Settings make_settings(std::string hotkey, std::string mode, std::string correction = "ControlRight",
                       bool learning = true, bool sound = true) {
    Settings s = default_settings();
    s.hotkey = std::move(hotkey);
    s.mode = std::move(mode);
    s.correction_hotkey = std::move(correction);
    s.personal_learning = learning;
    s.sound_feedback = sound;
    return s;
}

// One table row: the settings and keys to send, then the emitted events, the menu-key sends, the
// dictation, correction and discard starts, and the recording flag expected afterwards.
struct Case {
    const char* name;
    Settings settings;
    std::vector<KeyEvent> keys;
    std::vector<EmittedEvent> events;
    int menu_keys;
    int dictations;
    int corrections;
    int discards;
    bool recording_after;
};

// Lets gtest print a failing row by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyStateMachine : public ::testing::TestWithParam<Case> {};

// Stdout is captured around the sends only to keep the listener's log lines out of the test
// output.
TEST_P(KeyStateMachine, EmitsTheEventsInOrderAndStartsTheWorkers) {
    const Case& c = GetParam();
    Rig rig(c.settings);
    ::testing::internal::CaptureStdout();
    rig.send(c.keys);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.app->events(), c.events);
    EXPECT_EQ(rig.menu_keys, c.menu_keys);
    EXPECT_EQ(rig.workers->dictations.size(), static_cast<std::size_t>(c.dictations));
    EXPECT_EQ(rig.workers->corrections.size(), static_cast<std::size_t>(c.corrections));
    EXPECT_EQ(rig.workers->discards, c.discards);
    EXPECT_EQ(rig.state.recorder->recording.load(), c.recording_after);
}

// Worked rows: in hold mode repeated presses do not restart the take, so HoldWithRepeats gives one
// start and one stop; AltRight and MetaRight send the menu key once per take while F8 sends none;
// in toggle mode a take starts on a release and stops on the next release, so ToggleStartsAndStops
// counts two presses as two menu keys but one take; Esc emits RC_F, STATUS_IDLE and CUE_CANCEL and
// starts one discard instead of a job, and in hold mode a key repeat after it begins a new take.
INSTANTIATE_TEST_SUITE_P(
    Tables, KeyStateMachine,
    ::testing::Values(
        Case{"HoldWithRepeats", make_settings("AltRight", "hold"),
             {P(kAltRight), P(kAltRight), P(kAltRight), R(kAltRight)},
             {RC_T, CUE_START, RC_F, CUE_STOP}, 1, 1, 0, 0, false},
        Case{"HoldReleaseWithoutTake", make_settings("AltRight", "hold"), {R(kAltRight)}, {}, 0, 0, 0, 0, false},
        Case{"HoldDuplicateRelease", make_settings("AltRight", "hold"),
             {P(kAltRight), R(kAltRight), R(kAltRight)}, {RC_T, CUE_START, RC_F, CUE_STOP}, 1, 1, 0, 0, false},
        Case{"HoldNoSoundFeedback", make_settings("AltRight", "hold", "", true, false),
             {P(kAltRight), R(kAltRight)}, {RC_T, RC_F}, 1, 1, 0, 0, false},
        Case{"HoldTwoTakes", make_settings("F8", "hold"), {P(kF8), R(kF8), P(kF8), R(kF8)},
             {RC_T, CUE_START, RC_F, CUE_STOP, RC_T, CUE_START, RC_F, CUE_STOP}, 0, 2, 0, 0, false},
        Case{"ToggleStartsAndStopsOnReleases", make_settings("AltRight", "toggle"),
             {P(kAltRight), R(kAltRight), P(kAltRight), P(kAltRight), R(kAltRight)},
             {RC_T, CUE_START, RC_F, CUE_STOP}, 2, 1, 0, 0, false},
        Case{"TogglePressAloneDoesNothing", make_settings("AltRight", "toggle"), {P(kAltRight)}, {}, 1, 0, 0, 0,
             false},
        Case{"ToggleDuplicateReleaseDoesNotToggleAgain", make_settings("AltRight", "toggle"),
             {P(kAltRight), R(kAltRight), R(kAltRight)}, {RC_T, CUE_START}, 1, 0, 0, 0, true},
        Case{"ToggleEscThenNewTake", make_settings("F8", "toggle"),
             {P(kF8), R(kF8), P(kEsc), R(kEsc), P(kF8), R(kF8)},
             {RC_T, CUE_START, RC_F, STATUS_IDLE, CUE_CANCEL, RC_T, CUE_START}, 0, 0, 0, 1, true},
        Case{"EscIdleDoesNothing", make_settings("AltRight", "hold"), {P(kEsc), R(kEsc)}, {}, 0, 0, 0, 0, false},
        Case{"HoldEscWhileHeldThenRepeatBeginsANewTake", make_settings("AltRight", "hold"),
             {P(kAltRight), P(kEsc), P(kAltRight), R(kAltRight)},
             {RC_T, CUE_START, RC_F, STATUS_IDLE, CUE_CANCEL, RC_T, CUE_START, RC_F, CUE_STOP}, 1, 1, 0, 1, false},
        Case{"CorrectionTake", make_settings("AltRight", "hold"),
             {P(kCtrlRight), P(kCtrlRight), R(kCtrlRight)},
             {RC_T, STATUS_PROMPT, CUE_START, RC_F, CUE_STOP}, 0, 0, 1, 0, false},
        Case{"CorrectionIgnoresToggleMode", make_settings("AltRight", "toggle"), {P(kCtrlRight), R(kCtrlRight)},
             {RC_T, STATUS_PROMPT, CUE_START, RC_F, CUE_STOP}, 0, 0, 1, 0, false},
        Case{"CorrectionOffWithoutLearning", make_settings("AltRight", "hold", "ControlRight", false),
             {P(kCtrlRight), R(kCtrlRight)}, {}, 0, 0, 0, 0, false},
        Case{"CorrectionMetaKeySendsMenuKeyOnce", make_settings("F8", "hold", "MetaRight"),
             {P(kMetaRight), P(kMetaRight), R(kMetaRight)},
             {RC_T, STATUS_PROMPT, CUE_START, RC_F, CUE_STOP}, 1, 0, 1, 0, false},
        Case{"CorrectionDuringMainTake", make_settings("AltRight", "hold"),
             {P(kAltRight), P(kCtrlRight), R(kAltRight), R(kCtrlRight)},
             {RC_T, CUE_START, RC_T, STATUS_PROMPT, CUE_START, RC_F, CUE_STOP, RC_F, CUE_STOP}, 1, 1, 1, 0, false},
        Case{"EscWithBothTakesClearsOnlyTheMainTake", make_settings("AltRight", "hold"),
             {P(kAltRight), P(kCtrlRight), P(kEsc), R(kCtrlRight), R(kAltRight)},
             {RC_T, CUE_START, RC_T, STATUS_PROMPT, CUE_START, RC_F, STATUS_IDLE, CUE_CANCEL, RC_F, CUE_STOP}, 1, 0,
             1, 1, false},
        Case{"EscDuringCorrectionOnly", make_settings("AltRight", "hold"),
             {P(kCtrlRight), P(kEsc), R(kCtrlRight)},
             {RC_T, STATUS_PROMPT, CUE_START, RC_F, STATUS_IDLE, CUE_CANCEL}, 0, 0, 0, 1, false},
        Case{"LearningOffLeavesTheMainTakeAlone", make_settings("AltRight", "hold", "ControlRight", false),
             {P(kAltRight), P(kCtrlRight), R(kCtrlRight), R(kAltRight)}, {RC_T, CUE_START, RC_F, CUE_STOP}, 1, 1, 0,
             0, false},
        Case{"NoCorrectionKeyIsNeverMatched", make_settings("AltRight", "hold", ""),
             {P(kCtrlRight), R(kCtrlRight)}, {}, 0, 0, 0, 0, false},
        Case{"OwnSyntheticKeysAreIgnored", make_settings("ControlRight", "hold", "AltRight"),
             {SyntheticP(kCtrlRight), SyntheticP(kEsc), SyntheticR(kCtrlRight), SyntheticP(kAltRight)}, {}, 0, 0, 0,
             0, false},
        Case{"OtherKeysDoNothing", make_settings("AltRight", "hold"), {P(0xA4), R(0xA4), P(0x41), R(0x41)}, {}, 0, 0,
             0, 0, false},
        Case{"MetaMainKeySendsMenuKey", make_settings("MetaRight", "hold"), {P(kMetaRight), R(kMetaRight)},
             {RC_T, CUE_START, RC_F, CUE_STOP}, 1, 1, 0, 0, false},
        Case{"FunctionKeySendsNoMenuKey", make_settings("F8", "hold"), {P(kF8), R(kF8)},
             {RC_T, CUE_START, RC_F, CUE_STOP}, 0, 1, 0, 0, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Checks what a stop puts into the DictationJob and that the press asks the app for the HUD once.
TEST(KeyListener, DictationJobCarriesTheTakeAndACopyOfTheSettings) {
    Rig rig(make_settings("AltRight", "hold"));
    rig.state.recorder->sample_rate.store(48000);
    ::testing::internal::CaptureStdout();
    rig.send({P(kAltRight)});
    EXPECT_EQ(rig.app->hud_requests(), 1);
    const std::vector<float> buffer = {0.25f, 0.75f, -0.5f, 0.5f};  // two stereo frames
    // With 2 channels each frame becomes one sample: (0.25 + 0.75) / 2 = 0.5 and (-0.5 + 0.5) / 2
    // = 0.0, the two values the job must hold.
    on_audio_data(*rig.state.recorder, buffer, 2);
    rig.send({R(kAltRight)});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[hotkey] ▶ 録音開始\n"), std::string::npos);
    EXPECT_NE(out.find("[hotkey] ⏹ 録音停止 → 認識へ\n"), std::string::npos);

    rig.state.settings->lock()->language = "en";  // a later change does not reach the job
    ASSERT_EQ(rig.workers->dictations.size(), 1u);
    const DictationJob& job = rig.workers->dictations[0];
    EXPECT_EQ(job.samples.to_vector(), (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(job.sample_rate, 48000u);
    EXPECT_EQ(job.app_name, "editor");
    EXPECT_EQ(job.settings, make_settings("AltRight", "hold"));
    // Pointer equality: the job shares the recorder, last text and app with the listener rather
    // than carrying copies.
    EXPECT_EQ(job.recorder, rig.state.recorder);
    EXPECT_EQ(job.last_text, rig.state.last_text);
    EXPECT_EQ(job.app, rig.app);
    // The stop moves the take out of the recorder, leaving it empty for the next one.
    EXPECT_TRUE(rig.state.recorder->samples.empty());
}

// The job says whether start-up was still opening the stored key when its copy of the
// settings was made; the question comes before the copy, so a key that is put in place
// right after the answer is in the copy.
TEST(KeyListener, ADictationJobSaysWhetherTheStoredKeyWasStillBeingOpened) {
    struct Case {
        const char* name;
        bool asked;   // the program has an opening to ask about
        bool opens;   // what it answers
        bool copied_while_key_opens;
    };
    // Three rows: no function given, a function answering false, and one answering true; each
    // answer also writes a key into the shared settings.
    for (const Case& c : {Case{"nothing to ask", false, false, false}, Case{"opened already", true, false, false},
                          Case{"still opening", true, true, true}}) {
        // Declared before the lambda that captures it by reference and filled after the Rig
        // exists; the lambda only runs at the stop, after that assignment.
        std::shared_ptr<Guarded<Settings>> shared;
        KeyStillOpening opening;
        if (c.asked)
            opening = [&, opens = c.opens] {
                shared->lock()->ai.api_key = "sk-opened";  // the opening ends right after the answer
                return opens;
            };
        Rig rig(make_settings("AltRight", "hold"), opening);
        shared = rig.state.settings;
        ::testing::internal::CaptureStdout();
        rig.send({P(kAltRight), R(kAltRight)});
        (void)::testing::internal::GetCapturedStdout();
        ASSERT_EQ(rig.workers->dictations.size(), 1u) << c.name;
        const DictationJob& job = rig.workers->dictations[0];
        EXPECT_EQ(job.copied_while_key_opens, c.copied_while_key_opens) << c.name;
        // With an answer given, the key written inside the answer is in the job's copy whatever
        // the answer was, so the copy is made after the question; without one the copy keeps the
        // default key.
        EXPECT_EQ(job.settings.ai.api_key, c.asked ? "sk-opened" : "") << c.name;
    }
}

// Unlike a dictation job, a correction job also points at the shared settings object, next to its
// own copy.
TEST(KeyListener, CorrectionJobCarriesTheSharedSettings) {
    Rig rig(make_settings("AltRight", "hold"));
    ::testing::internal::CaptureStdout();
    rig.send({P(kCtrlRight)});
    // One mono sample goes into the correction take, and the job must carry exactly it.
    on_audio_data(*rig.state.recorder, std::vector<float>{0.5f}, 1);
    rig.send({R(kCtrlRight)});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[hotkey] ▶ 訂正モード録音開始\n"), std::string::npos);
    EXPECT_NE(out.find("[hotkey] ⏹ 訂正モード停止 → 認識へ\n"), std::string::npos);
    ASSERT_EQ(rig.workers->corrections.size(), 1u);
    const CorrectionJob& job = rig.workers->corrections[0];
    EXPECT_EQ(job.samples.to_vector(), std::vector<float>{0.5f});
    EXPECT_EQ(job.shared_settings, rig.state.settings);
    EXPECT_EQ(job.settings.personal_learning, true);
    // A correction take asks for the HUD once, as a main take does.
    EXPECT_EQ(rig.app->hud_requests(), 1);
}

// Esc during a held take hands the take's samples to start_discard, logs a line and adds a note to
// the recent events.
TEST(KeyListener, EscDiscardsTheSamplesAndNotesIt) {
    Rig rig(make_settings("AltRight", "hold"));
    ::testing::internal::CaptureStdout();
    rig.send({P(kAltRight)});
    on_audio_data(*rig.state.recorder, std::vector<float>{0.5f, 0.5f}, 1);
    rig.send({P(kEsc)});
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[hotkey] ✕ 録音を破棄（Esc）\n"), std::string::npos);
    EXPECT_TRUE(rig.state.recorder->samples.empty());
    ASSERT_EQ(rig.workers->discarded.size(), 1u);
    EXPECT_EQ(rig.workers->discarded[0].to_vector(), (std::vector<float>{0.5f, 0.5f}));
    // The snapshot's last entry is the note this Esc added.
    const auto recent = recent_events_snapshot();
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.back(), "hotkey: Escで録音を破棄");
}

// The hotkey pressed again at once after an Esc, before the discard thread has run: the
// new take keeps its flag and its samples, and the discard frees only the old take's.
TEST(KeyListener, ATakeBegunRightAfterAnEscKeepsItsSamples) {
    // Runs the same sequence in both modes; in toggle mode a take begins and ends on releases,
    // hence the extra releases.
    for (const char* mode : {"hold", "toggle"}) {
        Rig rig(make_settings("AltRight", mode));
        const bool hold = std::string(mode) == "hold";
        ::testing::internal::CaptureStdout();
        rig.send({P(kAltRight)});
        if (!hold) rig.send({R(kAltRight)});
        // The first take's samples, which only the discard may get.
        on_audio_data(*rig.state.recorder, std::vector<float>{0.25f, 0.25f}, 1);
        rig.send({P(kEsc)});
        if (hold) rig.send({R(kAltRight)});  // the released hotkey after the Esc ends nothing
        // The new take begins before the discard has been let run, as if the key came at once
        // after the Esc.
        rig.send({P(kAltRight)});
        if (!hold) rig.send({R(kAltRight)});
        on_audio_data(*rig.state.recorder, std::vector<float>{0.75f}, 1);
        {
            // Reads under the launcher's lock, the way the discard thread would hold the take.
            std::lock_guard<std::mutex> l(rig.workers->m);
            ASSERT_EQ(rig.workers->discarded.size(), 1u) << mode;
            EXPECT_EQ(rig.workers->discarded[0].to_vector(), (std::vector<float>{0.25f, 0.25f})) << mode;
            rig.workers->discarded.clear();  // the discard thread runs now
        }
        // The old take's discard has run, yet the new take is still recording.
        EXPECT_TRUE(rig.state.recorder->recording.load()) << mode;
        on_audio_data(*rig.state.recorder, std::vector<float>{0.5f}, 1);
        // Hold mode ends the take on the release; toggle mode needs a further press and release.
        rig.send({hold ? R(kAltRight) : P(kAltRight)});
        if (!hold) rig.send({R(kAltRight)});
        (void)::testing::internal::GetCapturedStdout();
        ASSERT_EQ(rig.workers->dictations.size(), 1u) << mode;
        // Only the new take's 0.75 and 0.5 reach the job; none of the discarded 0.25s.
        EXPECT_EQ(rig.workers->dictations[0].samples.to_vector(), (std::vector<float>{0.75f, 0.5f})) << mode;
    }
}

// The hotkey changes mid-take: the release of the old key no longer matches, the take stays
// active, and only the new key's release ends it.
TEST(KeyListener, SettingsChangeTakesEffectAtTheNextEventWithoutResettingFlags) {
    Rig rig(make_settings("AltRight", "hold"));
    ::testing::internal::CaptureStdout();
    rig.send({P(kAltRight)});
    apply_hotkey_settings(make_settings("F8", "hold"));
    rig.send({R(kAltRight)});  // no longer the main key
    EXPECT_TRUE(rig.listener->main_active());
    rig.send({R(kF8)});  // the take ends on the release of the key that is now the main key
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.app->events(), (std::vector<EmittedEvent>{RC_T, CUE_START, RC_F, CUE_STOP}));
    EXPECT_EQ(rig.workers->dictations.size(), 1u);
}

// Every emit fails and every worker start reports failure, yet both takes still run to a stop, so
// two jobs are recorded and no take is left active.
TEST(KeyListener, FailedEmitsAndFailedWorkerStartsAreIgnored) {
    Rig rig(make_settings("AltRight", "hold"));
    rig.app->set_fail_emits(true);
    rig.workers->succeed = false;
    ::testing::internal::CaptureStdout();
    rig.send({P(kAltRight), R(kAltRight), P(kAltRight), R(kAltRight)});
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.workers->dictations.size(), 2u);
    EXPECT_FALSE(rig.listener->main_active());
}

// A menu-key result of 1 is logged with the count sent, and the take still begins.
TEST(KeyListener, MenuKeyFailureIsLogged) {
    Rig rig(make_settings("AltRight", "hold"));
    rig.menu_result = 1;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    rig.send({P(kAltRight)});
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[hotkey] メニュー抑止キーの送信に失敗（sent=1）\n");
    EXPECT_TRUE(rig.listener->main_active());  // the take begins anyway
}

// With the settings lock poisoned, the correction key does nothing and the main press emits only
// RC_T, without the cue that depends on the settings.
TEST(KeyListener, PoisonedSettingsLockSendsNoCueAndBeginsNoCorrection) {
    Rig rig(make_settings("AltRight", "hold"));
    rig.state.settings->poison();
    ::testing::internal::CaptureStdout();
    rig.send({P(kCtrlRight), R(kCtrlRight), P(kAltRight)});
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.app->events(), std::vector<EmittedEvent>{RC_T});
    EXPECT_TRUE(rig.workers->corrections.empty());
}

// The threadsafe style runs the death statement in a freshly started process. The stop needs the
// settings to build its job, so a poisoned lock there ends the process with the given message.
TEST(KeyListenerDeathTest, PoisonedSettingsLockAtAStopEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Rig rig(make_settings("AltRight", "hold"));
            rig.send({P(kAltRight)});
            rig.state.settings->poison();
            rig.send({R(kAltRight)});
        },
        "設定のロックが壊れています");
}

// Each worker hands its job back through a promise, and the test waits up to 10 s for each future.
TEST(ThreadWorkerLauncher, RunsEachWorkerOnItsOwnThreadWithItsJob) {
    std::promise<DictationJob> dictation;
    std::promise<CorrectionJob> correction;
    ThreadWorkerLauncher launcher([&](DictationJob job) { dictation.set_value(std::move(job)); },
                                  [&](CorrectionJob job) { correction.set_value(std::move(job)); });
    DictationJob dj;
    dj.app_name = "editor";
    dj.samples = TakeSamples(std::vector<float>{1.0f, 2.0f});
    ASSERT_TRUE(launcher.start_dictation(std::move(dj)));
    CorrectionJob cj;
    cj.sample_rate = 44100;
    ASSERT_TRUE(launcher.start_correction(std::move(cj)));
    auto df = dictation.get_future();
    auto cf = correction.get_future();
    ASSERT_EQ(df.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(cf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const DictationJob got = df.get();
    EXPECT_EQ(got.app_name, "editor");
    EXPECT_EQ(got.samples.to_vector(), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(cf.get().sample_rate, 44100u);
}

// The discard thread only frees the take it was given: a take that began meanwhile
// keeps its flag and its samples, however the threads run.
TEST(ThreadWorkerLauncher, DiscardThreadLeavesTheNextTakeAlone) {
    // No worker functions are given, since only discards run here.
    ThreadWorkerLauncher launcher(nullptr, nullptr);
    auto recorder = std::make_shared<RecorderState>();
    // Twenty rounds let the discard thread and the next take interleave in different ways.
    for (int round = 0; round < 20; ++round) {
        begin_take(*recorder);
        // A take of 3 * kTakeBlockSamples samples, so the discard thread has samples to free while
        // the next take begins.
        on_audio_data(*recorder, std::vector<float>(3 * kTakeBlockSamples, 0.5f), 1);
        ASSERT_TRUE(launcher.start_discard(take_samples(*recorder)));
        // Begins the next take straight after handing over the old one, before the discard thread
        // has necessarily run.
        begin_take(*recorder);
        on_audio_data(*recorder, std::vector<float>{0.25f}, 1);
        ASSERT_TRUE(recorder->recording.load()) << round;
        ASSERT_EQ(take_samples(*recorder).to_vector(), std::vector<float>{0.25f}) << round;
    }
}

// The worker's thread may be made when the take begins; the stop then hands it the job,
// a discard lets it end without running the worker, and a stop with no begin announced
// still gets a thread made for it.
TEST(ThreadWorkerLauncher, AThreadMadeAtTheBeginRunsThatTakesJobOrNothing) {
    // Each worker call notes its job's name and its thread id under `m`.
    std::mutex m;
    std::vector<std::pair<std::string, std::thread::id>> ran;
    ThreadWorkerLauncher launcher(
        [&](DictationJob job) {
            std::lock_guard<std::mutex> lock(m);
            ran.emplace_back(job.app_name, std::this_thread::get_id());
        },
        nullptr);
    auto recorder = std::make_shared<RecorderState>();
    auto ran_count = [&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size();
    };

    // Announces a begin, so a thread may be made before the job exists.
    launcher.expect_dictation();
    launcher.expect_dictation();  // a second begin keeps the one thread
    DictationJob first;
    first.app_name = "first";
    ASSERT_TRUE(launcher.start_dictation(std::move(first)));
    // Polls every 5 ms for up to 20 s until the first job has run.
    testing::wait_until([&] { return ran_count() >= 1; }, std::chrono::seconds(20), std::chrono::milliseconds(5));

    launcher.expect_dictation();
    ASSERT_TRUE(launcher.start_discard(take_samples(*recorder)));  // this take's thread ends with no job
    launcher.expect_dictation();
    DictationJob second;
    second.app_name = "second";
    ASSERT_TRUE(launcher.start_dictation(std::move(second)));
    DictationJob third;  // no begin announced: a thread is made at the stop as before
    third.app_name = "third";
    ASSERT_TRUE(launcher.start_dictation(std::move(third)));
    testing::wait_until([&] { return ran_count() >= 3; }, std::chrono::seconds(20), std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may come

    std::lock_guard<std::mutex> lock(m);
    // Three jobs ran and no more: the thread made for the discarded take ran no worker.
    ASSERT_EQ(ran.size(), 3u);
    std::vector<std::string> names;
    for (const auto& r : ran) names.push_back(r.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
    // Every worker ran on a thread other than the test's.
    for (const auto& r : ran) EXPECT_NE(r.second, std::this_thread::get_id());
}

// install returns the given status; run delivers the events synchronously and returns, so
// hotkey_thread finishes on the test's own thread; stop does nothing.
class FakeHook : public platform::KeyHook {
public:
    explicit FakeHook(Status install_result, std::vector<KeyEvent> events = {})
        : install_result_(std::move(install_result)), events_(std::move(events)) {}
    Status install() override { return install_result_; }
    void run(const std::function<void(const KeyEvent&)>& on_event) override {
        for (const auto& e : events_) on_event(e);
    }
    void stop() override {}

private:
    Status install_result_;
    std::vector<KeyEvent> events_;
};

// A failed install is reported on stderr and hotkey_thread returns without running the hook.
TEST(HotkeyThread, HookFailureIsReportedAndTheThreadEnds) {
    Rig rig(make_settings("AltRight", "hold"));
    KeyListenerDeps deps;
    deps.app = rig.app;
    deps.settings = rig.state.settings;
    deps.recorder = rig.state.recorder;
    deps.workers = rig.workers;
    ::testing::internal::CaptureStderr();
    hotkey_thread(deps, std::make_unique<FakeHook>(Status{Err("X ディスプレイに接続できません")}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind from position 0 checks that the line begins with the prefix.
    EXPECT_EQ(err.rfind("[hotkey] ", 0), 0u);
    EXPECT_NE(err.find("keyboard"), std::string::npos);
    EXPECT_NE(err.find("X ディスプレイに接続できません"), std::string::npos);
    EXPECT_NE(err.find("（本番の検証は Windows 実機で）\n"), std::string::npos);
}

// Events from the hook reach the listener; because run returns after delivering them, the checks
// can follow straight after the call.
TEST(HotkeyThread, DeliversHookEventsToTheListener) {
    Rig rig(make_settings("AltRight", "hold"));
    KeyListenerDeps deps;
    deps.app = rig.app;
    deps.settings = rig.state.settings;
    deps.recorder = rig.state.recorder;
    deps.last_text = rig.state.last_text;
    deps.workers = rig.workers;
    ::testing::internal::CaptureStdout();
    hotkey_thread(deps, std::make_unique<FakeHook>(Status{}, std::vector<KeyEvent>{P(kAltRight), R(kAltRight)}));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.app->events(), (std::vector<EmittedEvent>{RC_T, CUE_START, RC_F, CUE_STOP}));
    EXPECT_EQ(rig.workers->dictations.size(), 1u);
}

}  // namespace
}  // namespace koru
