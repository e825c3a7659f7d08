// The main road in the real program under the test X server: the hotkey is held for a
// take while a tone plays into the PulseAudio null sink, then released; the figure is
// release -> paste keystroke, seen by this benchmark as the raw key press of "v" on its
// own display connection, less the fixed 30 ms wait and less the engine's own run in
// that take. The real engine's run time varies by far more than the 5 ms at stake from
// one run to the next, so the program starts it through a small timer program (bench/
// tools/engine_timer.cpp) that notes when it started and when the engine ended: koru's
// overhead is what lies outside that span, before and after it. The bare whisper-cli is
// also run on the same "koru_last.wav" with the same arguments and niceness after each
// take, for the ratio against the tool alone. The timer is a process of its own that a
// real take does not have: its start and end are measured after each take through a run
// of the timer from the bench ("timer_process"), and the overhead is also given without
// them ("overhead_less_timer"). With KORU_ROAD_TRACE the program notes its own steps,
// and the benchmark prints where the time between release and paste went.
// The program runs with a HOME of its own and a
// fixed-phrase model; the paste goes into the GTK text field of the injection tests.
// Needs what scripts/test-env.sh starts (X, D-Bus, PulseAudio) and KORU_TEST_WHISPER_CLI;
// skips with a message otherwise:
//   source scripts/test-env.sh; koru_env_start
//   KORU_TEST_WHISPER_CLI=... build/rel/koru_bench --benchmark_filter=RealProgram
#include <benchmark/benchmark.h>

#if defined(KORU_PROGRAM) && defined(KORU_TEXT_FIELD_EXE) && defined(KORU_BENCH_ENGINE_TIMER)

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

// Before the shell helpers, which take away Xlib's short macros that these still need.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include "bare_run.h"
#include "config/settings.h"
#include "engine/command_line.h"
#include "shell/shell_env.h"
#include "support/child_process.h"
#include "support/real_engine.h"
#include "support/temp_home.h"
#include "support/tone_wav.h"
#include "support/x_display_lock.h"

namespace koru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRightAlt = 108;  // the default hotkey "AltRight" on the test display
const std::string kPhrase = " こんにちは 世界";

// Raw key presses of one keycode on a display connection of our own: XInput2 raw
// events reach every client, whoever has the focus or a grab. Also notes when the
// CLIPBOARD changes owner (XFixes), which splits the time after the engine into the
// program's own work up to setting the clipboard and the injection's part.
class RawKeyWatch {
public:
    explicit RawKeyWatch(unsigned keycode) : keycode_(keycode), dpy_(XOpenDisplay(nullptr)) {
        int event = 0, error = 0;
        if (!dpy_ || !XQueryExtension(dpy_, "XInputExtension", &opcode_, &event, &error)) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
        if (!XFixesQueryExtension(dpy_, &fixes_event_, &error)) return;
        XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "CLIPBOARD", 0),
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(dpy_, 0);
        ok_ = true;
    }
    // When the CLIPBOARD last changed owner, as seen by next_press.
    std::optional<Clock::time_point> clipboard_set_at;
    ~RawKeyWatch() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return ok_; }

    // Drops what has arrived so far.
    void drain() {
        clipboard_set_at.reset();
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
        }
    }

    // The moment the next press of the key arrives; nothing within `limit`.
    std::optional<Clock::time_point> next_press(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                const auto at = Clock::now();
                if (ev.type == fixes_event_ + XFixesSelectionNotify) {
                    clipboard_set_at = at;
                    continue;
                }
                XGenericEventCookie* cookie = &ev.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(dpy_, cookie))
                    continue;
                const bool hit = cookie->evtype == XI_RawKeyPress &&
                                 static_cast<unsigned>(static_cast<XIRawEvent*>(cookie->data)->detail) == keycode_;
                XFreeEventData(dpy_, cookie);
                if (hit) return at;
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        return std::nullopt;
    }

private:
    unsigned keycode_;
    Display* dpy_;
    int opcode_ = 0;
    int fixes_event_ = 0;
    bool ok_ = false;
};

// The program's own marks of one take (KORU_ROAD_TRACE), ended by a line "end"; empty
// until the take's worker has written them, within `limit`.
std::vector<std::pair<std::string, Clock::time_point>> take_road_marks(const fs::path& file,
                                                                       std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    (void)testing::wait_until(
        [&] {
            std::ifstream in(file);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return all.find("end\n") != std::string::npos;
        },
        limit);
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "end") break;
        std::istringstream fields(line);
        std::string name;
        long long ns = 0;
        if (fields >> name >> ns) marks.emplace_back(name, Clock::time_point(std::chrono::nanoseconds(ns)));
    }
    std::error_code ec;
    fs::remove(file, ec);
    return marks;
}

// Where a take's time went: for each mark, the time since the mark before it (the first
// since the key release), medians over the takes, in the order of the road.
class RoadSplit {
public:
    void add(Clock::time_point released, std::vector<std::pair<std::string, Clock::time_point>> marks) {
        std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        Clock::time_point before = released;
        for (const auto& [name, at] : marks) {
            if (!steps_.count(name)) order_.push_back(name);
            steps_[name].push_back(std::chrono::duration<double, std::micro>(at - before).count());
            before = at;
        }
    }
    void print() const {
        if (order_.empty()) return;
        std::printf("release -> paste, step by step (median / min microseconds since the step before):\n");
        for (const auto& name : order_) {
            const auto& v = steps_.at(name);
            std::printf("  %-24s %9.1f %9.1f  (%zu)\n", name.c_str(), bench::median(v), bench::minimum(v), v.size());
        }
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> steps_;
};

void BM_RealProgramReleaseToPaste(benchmark::State& state) {
    const auto engine = testing::real_whisper_cli();
    if (!testing::have_test_display() || std::getenv("KORU_TEST_PULSE") == nullptr || !engine) {
        state.SkipWithError("needs the test environment (X, PulseAudio) and KORU_TEST_WHISPER_CLI");
        return;
    }
    testing::XDisplayLock lock;
    testing::PrivateBus bus;
    testing::XWindows x;
    if (!bus.ok() || !x.display()) {
        state.SkipWithError("no private session bus or X display");
        return;
    }
    testing::TempHome home;
    const fs::path data = home.data_dir();
    fs::create_directories(data / "bin");
    fs::create_directories(data / "models");
    fs::copy_file(KORU_BENCH_ENGINE_TIMER, data / "bin" / "whisper-cli", fs::copy_options::overwrite_existing);
    fs::permissions(data / "bin" / "whisper-cli", fs::perms::owner_all);
    const fs::path model = data / "models" / "ggml-small.bin";
    testing::ChildProcess maker({"python3", testing::fixed_text_model_maker().string(), model.string(), kPhrase,
                                 "--multilingual"},
                                {});
    if (!maker.started() || maker.finish(30s) != std::optional<int>(0)) {
        state.SkipWithError("the fixed-phrase model could not be made");
        return;
    }
    const fs::path dir = testing::make_temp_dir("koru-bench-road");
    const fs::path tone = dir / "tone.wav";
    testing::write_file_bytes(tone, testing::tone_wav_bytes(300, 660, 0.5));

    const fs::path engine_times = dir / "engine-times";
    const fs::path road_trace = dir / "road-trace";
    testing::Program koru({}, {},
                          {{"TMPDIR", dir.string()},
                           {"KORU_BENCH_REAL_ENGINE", engine->string()},
                           {"KORU_BENCH_ENGINE_TIMES", engine_times.string()},
                           {"KORU_ROAD_TRACE", road_trace.string()}});
    auto said = [&](const std::string& line) { return koru.out().find(line) != std::string::npos; };
    if (!testing::wait_until([&] { return said("[hotkey] 監視キー") && said("[audio] device="); }, 20s) ||
        !testing::wait_until([&] { return x.viewable(x.find(koru.pid(), "KORU")); }, 20s)) {
        state.SkipWithError("the program did not come up");
        return;
    }
    testing::ChildProcess player({"paplay", tone.string()}, {});
    testing::ChildProcess field({KORU_TEXT_FIELD_EXE}, {"NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                                                        "GDK_BACKEND=x11", "GTK_IM_MODULE=gtk-im-context-simple"});
    if (!field.started() || !field.expect("focus", 15s)) {
        state.SkipWithError("the text field never got the focus");
        return;
    }
    std::this_thread::sleep_for(1500ms);

    Display* d = x.display();
    RawKeyWatch paste(XKeysymToKeycode(d, XStringToKeysym("v")));
    if (!paste.ok()) {
        state.SkipWithError("no XInput2 or XFixes on the test display");
        return;
    }
    const Settings settings = default_settings();  // what the program runs with in a fresh HOME
    const fs::path wav = dir / "koru_last.wav";
    const std::vector<std::string> engine_args = whisper_arguments(model, wav, settings, logical_processor_count());

    std::vector<double> pastes, bares, overheads, befores, afters, to_clipboard, timer_costs, without_timer;
    // The timer runs of the bench's own, for what the timer itself costs.
    const fs::path wrapped_times = dir / "bare-engine-times";
    ::setenv("KORU_BENCH_REAL_ENGINE", engine->string().c_str(), 1);
    ::setenv("KORU_BENCH_ENGINE_TIMES", wrapped_times.string().c_str(), 1);
    RoadSplit split;
    for (auto _ : state) {
        XTestFakeKeyEvent(d, kRightAlt, 1, CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(1500ms);  // a take of a second and a half
        paste.drain();
        const auto released = Clock::now();
        XTestFakeKeyEvent(d, kRightAlt, 0, CurrentTime);
        XSync(d, 0);
        const auto pasted = paste.next_press(30s);
        if (!pasted) {
            state.SkipWithError("no paste keystroke within 30 s");
            break;
        }
        const double seconds = std::chrono::duration<double>(*pasted - released).count();
        if (!field.expect("changed", 10s)) {
            state.SkipWithError("the text never reached the field");
            break;
        }
        const auto span = bench::last_engine_span(engine_times);
        if (!span || span->first < released || span->second > *pasted) {
            state.SkipWithError("the engine's run in this take was not noted");
            break;
        }
        std::this_thread::sleep_for(300ms);  // the worker stores the history row meanwhile
        auto marks = take_road_marks(road_trace, 5s);
        marks.emplace_back("engine-timer-start", span->first);
        marks.emplace_back("engine-timer-end", span->second);
        marks.emplace_back("paste-seen", *pasted);
        if (paste.clipboard_set_at) marks.emplace_back("clipboard-seen", *paste.clipboard_set_at);
        split.add(released, std::move(marks));
        const bench::BareRun bare = bench::bare_run(*engine, engine_args, data / "bin", "/dev/null", 10);
        if (!bare.ok) {
            state.SkipWithError("the bare engine run failed");
            break;
        }
        // The timer program is a process of its own, started and ended around the
        // engine: what that costs (its start, its end, noting the times) is in the
        // figure above but not in a real take, where the program starts the engine
        // itself. Measured here the same way, from a plain parent (at the caller's own
        // priority: a lowered one would add the start of a helper thread to the total
        // that the timer's span does not hold).
        const bench::BareRun timed =
            bench::bare_run(data / "bin" / "whisper-cli", engine_args, data / "bin", "/dev/null", 0);
        const auto timed_span = bench::last_engine_span(wrapped_times);
        if (!timed.ok || !timed_span) {
            state.SkipWithError("the engine run through the timer failed");
            break;
        }
        const double timer_cost =
            timed.seconds - std::chrono::duration<double>(timed_span->second - timed_span->first).count();
        const double before = std::chrono::duration<double>(span->first - released).count();
        const double after = std::chrono::duration<double>(*pasted - span->second).count();
        const double overhead = before + after - 0.030;
        state.SetIterationTime(overhead > 0 ? overhead : 0);
        timer_costs.push_back(timer_cost);
        without_timer.push_back(overhead - timer_cost);
        pastes.push_back(seconds);
        bares.push_back(bare.seconds);
        overheads.push_back(overhead);
        befores.push_back(before);
        afters.push_back(after);
        if (paste.clipboard_set_at && *paste.clipboard_set_at > span->second)
            to_clipboard.push_back(std::chrono::duration<double>(*paste.clipboard_set_at - span->second).count());
    }
    state.counters["overhead_median_ms"] = bench::median(overheads) * 1000.0;
    state.counters["overhead_min_ms"] = bench::minimum(overheads) * 1000.0;
    state.counters["release_to_engine_median_ms"] = bench::median(befores) * 1000.0;
    state.counters["engine_end_to_paste_median_ms"] = bench::median(afters) * 1000.0;
    state.counters["engine_end_to_clipboard_median_ms"] = bench::median(to_clipboard) * 1000.0;
    state.counters["paste_median_ms"] = bench::median(pastes) * 1000.0;
    state.counters["timer_process_median_ms"] = bench::median(timer_costs) * 1000.0;
    state.counters["overhead_less_timer_median_ms"] = bench::median(without_timer) * 1000.0;
    state.counters["overhead_less_timer_min_ms"] = bench::minimum(without_timer) * 1000.0;
    state.counters["bare_engine_median_ms"] = bench::median(bares) * 1000.0;
    // Release -> paste as a multiple of what the bare engine and the fixed wait need.
    state.counters["ratio_to_bare"] = bench::median(pastes) / (bench::median(bares) + 0.030);
    split.print();
    (void)testing::wait_until([&] { return testing::click_tray_item(bus.address(), "終了"); }, 10s);
    (void)koru.wait_exit();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RealProgramReleaseToPaste)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace koru

#endif
