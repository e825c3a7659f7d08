// The main road in the real program under the test X server: the hotkey is held for a
// take while a tone plays into the PulseAudio null sink, then released; koru pastes
// the fixed phrase into the GTK text field of the injection tests, and this benchmark
// sees the paste as the raw key press of "v" on its own display connection.
//
// The figures are paired take by take. The program runs the real engine itself, with
// nothing between them, and notes its own steps (KORU_ROAD_TRACE): the engine's span in
// a take runs from just before the spawn to the reaped end. Right before each take and
// right after it, the bare engine runs on a take's WAV file with the same arguments,
// folder and niceness, timed the same way (bench/bare_run.h); a take's floor is the
// mean of those two runs, so a machine that gets faster or slower during the run moves
// both sides alike. That floor has koru beside it, idle, with its microphone stream
// open. For a floor with no koru at all, the takes are followed by rounds of: the
// program quits, and once none of its processes is left the bare engine runs on the
// last take's file; the program starts again, and once it is as idle as after a take
// the bare engine runs beside it again. Each run without koru is paired the same way
// with the mean of the runs beside the idle program just before and after it.
// The headline figures:
// - engine_in_take_ratio: the engine's span inside a take over that take's floor
//   (median of the per-take ratios): what koru's own activity costs the engine;
// - idle_koru_floor_over_no_koru: the floor with the idle program over the floor
//   without it (median of the per-round ratios): what an idle koru beside it (its
//   open stream, the sound server serving it) costs the engine;
// - engine_in_take_ratio_no_koru: the engine's span inside a take over the floor
//   without koru, the two paired ratios above chained (their product), so that the
//   machine's drift between the takes and the rounds does not enter it;
// - overhead: release -> paste, less the engine's span in that take and less the
//   fixed 30 ms wait in front of the paste: koru's own time on the road;
// - koru_cpu_*: the CPU time that koru's processes (the program, its web and network
//   processes) used, from the program's marks (the program's own CPU across the
//   engine's span) and from /proc between just before the release and the paste.
// Where the time and the CPU went is printed step by step and thread by thread.
// A first take, not counted, gives the first floor its WAV file and warms the road.
// The program runs with a HOME of its own and a fixed-phrase model.
// Needs what scripts/test-env.sh starts (X, D-Bus, PulseAudio) and KORU_TEST_WHISPER_CLI;
// skips with a message otherwise:
//   source scripts/test-env.sh; koru_env_start
//   KORU_TEST_WHISPER_CLI=... build/release/koru_bench --benchmark_filter=RealProgram
#include <benchmark/benchmark.h>

#if defined(KORU_PROGRAM) && defined(KORU_TEXT_FIELD_EXE)

#include <poll.h>

#include <algorithm>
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
#include "process_tree_cpu.h"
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
constexpr double kPasteWait = 0.030;  // the fixed wait in front of the paste keystroke
constexpr int kNoKoruRounds = 10;     // of the floor without koru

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

struct RoadMark {
    std::string name;
    Clock::time_point at;
    long long cpu_us = -1;  // the program's CPU time so far; -1 when not known
};

// The program's own marks of one take (KORU_ROAD_TRACE), ended by a line "end"; empty
// until the take's worker has written them, within `limit`.
std::vector<RoadMark> take_road_marks(const fs::path& file, std::chrono::milliseconds limit) {
    std::vector<RoadMark> marks;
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
        RoadMark mark;
        long long ns = 0;
        if (!(fields >> mark.name >> ns)) continue;
        if (!(fields >> mark.cpu_us)) mark.cpu_us = -1;
        mark.at = Clock::time_point(std::chrono::nanoseconds(ns));
        marks.push_back(std::move(mark));
    }
    std::error_code ec;
    fs::remove(file, ec);
    return marks;
}

const RoadMark* find_mark(const std::vector<RoadMark>& marks, const std::string& name) {
    for (const auto& m : marks)
        if (m.name == name) return &m;
    return nullptr;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Where a take's time went: for each mark, the time since the mark before it (the first
// since the key release), medians over the takes, in the order of the road.
class RoadSplit {
public:
    void add(Clock::time_point released, std::vector<RoadMark> marks) {
        std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        Clock::time_point before = released;
        for (const auto& m : marks) {
            if (!steps_.count(m.name)) order_.push_back(m.name);
            steps_[m.name].push_back(seconds_between(before, m.at) * 1e6);
            before = m.at;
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

double total_ms(const std::map<std::string, double>& used) {
    double total = 0;
    for (const auto& [name, ms] : used) total += ms;
    return total;
}

// Whether the process still runs (it exists and has not ended).
bool process_left(pid_t pid) {
    const std::string stat = bench::first_line("/proc/" + std::to_string(pid) + "/stat");
    // "pid (comm) state ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What one take gave: the moments seen here and the program's marks.
struct Take {
    Clock::time_point released, pasted;
    std::optional<Clock::time_point> clipboard_set_at;
    std::vector<RoadMark> marks;
    std::map<std::string, double> cpu_ms;  // per "process/thread", release -> paste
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
    const fs::path installed = data / "bin" / "whisper-cli";
    fs::copy_file(*engine, installed, fs::copy_options::overwrite_existing);
    fs::permissions(installed, fs::perms::owner_all);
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
    // Long enough to play until the end, through the floor without koru.
    testing::write_file_bytes(tone, testing::tone_wav_bytes(900, 660, 0.5));

    const fs::path road_trace = dir / "road-trace";
    std::optional<testing::Program> koru;
    // Starts the program and waits until its hotkey, microphone and window are up.
    auto start_koru = [&] {
        koru.emplace(std::vector<std::string>{}, std::vector<std::string>{},
                     std::vector<std::pair<std::string, std::string>>{{"TMPDIR", dir.string()},
                                                                      {"KORU_ROAD_TRACE", road_trace.string()}});
        auto said = [&](const std::string& line) { return koru->out().find(line) != std::string::npos; };
        if (testing::wait_until([&] { return said("[hotkey] 監視キー") && said("[audio] device="); }, 20s) &&
            testing::wait_until([&] { return x.viewable(x.find(koru->pid(), "KORU")); }, 20s))
            return true;
        std::fprintf(stderr, "%s%s", koru->out().c_str(), koru->err().c_str());
        return false;
    };
    // Quits the program from its tray menu; true once it and every process below it
    // have ended.
    auto quit_koru = [&] {
        const std::vector<pid_t> left = bench::process_tree(koru->pid());
        (void)testing::wait_until([&] { return testing::click_tray_item(bus.address(), "終了"); }, 10s);
        const bool ended = koru->wait_exit().has_value();
        koru.reset();
        return ended && testing::wait_until([&] { return std::none_of(left.begin(), left.end(), process_left); });
    };
    if (!start_koru()) {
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
    // The bare runs read a copy of a take's file, so the next take cannot change it.
    const fs::path wav = dir / "koru_last.wav";
    const fs::path bare_wav = dir / "bare.wav";
    const std::vector<std::string> bare_args = whisper_arguments(model, bare_wav, settings, logical_processor_count());

    // One take: press, a second and a half of tone, release, the paste; the program's
    // processes are read just before the release and just after the paste.
    std::vector<pid_t> tree = bench::process_tree(koru->pid());
    auto take = [&]() -> std::optional<Take> {
        XTestFakeKeyEvent(d, kRightAlt, 1, CurrentTime);
        XSync(d, 0);
        std::this_thread::sleep_for(1500ms);
        paste.drain();
        const bench::TreeCpu cpu_before = bench::TreeCpu::read(tree);
        Take t;
        t.released = Clock::now();
        XTestFakeKeyEvent(d, kRightAlt, 0, CurrentTime);
        XSync(d, 0);
        const auto pasted = paste.next_press(30s);
        if (!pasted) {
            state.SkipWithError("no paste keystroke within 30 s");
            return std::nullopt;
        }
        t.pasted = *pasted;
        t.clipboard_set_at = paste.clipboard_set_at;
        t.cpu_ms = bench::TreeCpu::read(tree).since(cpu_before);
        if (!field.expect("changed", 10s)) {
            state.SkipWithError("the text never reached the field");
            return std::nullopt;
        }
        t.marks = take_road_marks(road_trace, 10s);
        if (!find_mark(t.marks, "spawning") || !find_mark(t.marks, "reaped")) {
            state.SkipWithError("the program noted no engine run in this take");
            return std::nullopt;
        }
        std::error_code ec;
        fs::copy_file(wav, bare_wav, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            state.SkipWithError("the take's WAV file could not be copied");
            return std::nullopt;
        }
        tree = bench::process_tree(koru->pid());  // a web process may have come or gone
        return t;
    };
    auto bare = [&]() -> std::optional<bench::BareRun> {
        const bench::BareRun run = bench::bare_run(installed, bare_args, data / "bin", "/dev/null", 10);
        if (!run.ok) {
            state.SkipWithError("the bare engine run failed");
            return std::nullopt;
        }
        return run;
    };

    if (!take()) return;  // the first floor's file; not counted
    // What koru's processes take while nothing happens: a few seconds after a take,
    // once its cue has sounded and the HUD has nothing to show.
    std::this_thread::sleep_for(3s);
    tree = bench::process_tree(koru->pid());
    const bench::TreeCpu idle_from = bench::TreeCpu::read(tree);
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto idle_used = bench::TreeCpu::read(tree).since(idle_from);
    const double idle_seconds = seconds_between(idle_start, Clock::now());
    std::vector<double> ratios, overheads, engines, floors, drifts, pastes, befores, afters, to_clipboard;
    std::vector<double> bare_cpu, main_cpu_in_engine, web_cpu;
    long bare_peak_kib = 0;
    std::optional<double> last_floor_run;  // the bare run right after the latest take
    bench::ThreadCpuTable threads;
    RoadSplit split;
    for (auto _ : state) {
        const auto before = bare();
        if (!before) break;
        const auto t = take();
        if (!t) break;
        const auto after = bare();
        if (!after) break;
        last_floor_run = after->seconds;

        const RoadMark& spawning = *find_mark(t->marks, "spawning");
        const RoadMark& reaped = *find_mark(t->marks, "reaped");
        const double engine_span = seconds_between(spawning.at, reaped.at);
        const double floor = (before->seconds + after->seconds) / 2;
        const double overhead = seconds_between(t->released, t->pasted) - engine_span - kPasteWait;
        state.SetIterationTime(overhead > 0 ? overhead : 0);
        ratios.push_back(engine_span / floor);
        overheads.push_back(overhead);
        engines.push_back(engine_span);
        floors.push_back(floor);
        drifts.push_back(after->seconds / before->seconds);
        bare_cpu.push_back((before->cpu_seconds + after->cpu_seconds) / 2);
        bare_peak_kib = std::max({bare_peak_kib, before->peak_rss_kib, after->peak_rss_kib});
        pastes.push_back(seconds_between(t->released, t->pasted));
        befores.push_back(seconds_between(t->released, spawning.at));
        afters.push_back(seconds_between(reaped.at, t->pasted));
        if (t->clipboard_set_at && *t->clipboard_set_at > reaped.at)
            to_clipboard.push_back(seconds_between(reaped.at, *t->clipboard_set_at));
        if (spawning.cpu_us >= 0 && reaped.cpu_us >= 0)
            main_cpu_in_engine.push_back(static_cast<double>(reaped.cpu_us - spawning.cpu_us) / 1000.0);
        double web = 0;
        for (const auto& [name, ms] : t->cpu_ms)
            if (name.rfind("WebKit", 0) == 0) web += ms;
        web_cpu.push_back(web);
        threads.add(t->cpu_ms);

        auto marks = t->marks;
        marks.push_back({"paste-seen", t->pasted, -1});
        if (t->clipboard_set_at) marks.push_back({"clipboard-seen", *t->clipboard_set_at, -1});
        split.add(t->released, std::move(marks));
    }
    // The floor without koru, round by round: the program quits, the bare engine runs
    // once none of its processes is left; the program starts again, and the bare engine
    // runs beside it once it is as idle as after a take: three seconds in a row, each
    // with its processes' CPU time at most half as much again as in the idle stretch
    // above, plus 2 ms (its web view goes on loading for some seconds after the window
    // is up, with quiet seconds between).
    const double idle_ms_per_s = total_ms(idle_used) / idle_seconds;
    auto quiet_second = [&] {
        const std::vector<pid_t> procs = bench::process_tree(koru->pid());
        const bench::TreeCpu from = bench::TreeCpu::read(procs);
        const auto start = Clock::now();
        std::this_thread::sleep_for(1s);
        const double used = total_ms(bench::TreeCpu::read(procs).since(from));
        return used / seconds_between(start, Clock::now()) <= idle_ms_per_s * 1.5 + 2.0;
    };
    auto settled = [&] {
        return testing::wait_until([&] { return quiet_second() && quiet_second() && quiet_second(); }, 60s);
    };
    std::vector<double> no_koru_floors, no_koru_cpu, idle_over_none, idle_beside;
    std::optional<double> idle_run = last_floor_run;
    for (int i = 0; i < kNoKoruRounds && idle_run && !state.error_occurred(); ++i) {
        if (!quit_koru()) {
            std::fprintf(stderr, "the program or one of its processes did not end: no floor without koru\n");
            break;
        }
        const auto none = bare();
        if (!none) break;
        if (!start_koru() || !settled()) {
            std::fprintf(stderr, "the program did not come up again, or did not settle\n");
            break;
        }
        const auto idle = bare();
        if (!idle) break;
        no_koru_floors.push_back(none->seconds);
        no_koru_cpu.push_back(none->cpu_seconds);
        idle_over_none.push_back((*idle_run + idle->seconds) / 2 / none->seconds);
        idle_beside.push_back((*idle_run + idle->seconds) / 2);
        bare_peak_kib = std::max({bare_peak_kib, none->peak_rss_kib, idle->peak_rss_kib});
        idle_run = idle->seconds;
    }
    // The headline: the engine inside a take against its floor, and koru's own time.
    state.counters["engine_in_take_ratio"] = bench::median(ratios);
    if (!idle_over_none.empty()) {
        state.counters["idle_koru_floor_over_no_koru"] = bench::median(idle_over_none);
        state.counters["engine_in_take_ratio_no_koru"] = bench::median(ratios) * bench::median(idle_over_none);
        state.counters["bare_engine_no_koru_median_ms"] = bench::median(no_koru_floors) * 1000.0;
        state.counters["bare_engine_no_koru_cpu_ms"] = bench::median(no_koru_cpu) * 1000.0;
    }
    state.counters["overhead_median_ms"] = bench::median(overheads) * 1000.0;
    state.counters["overhead_min_ms"] = bench::minimum(overheads) * 1000.0;
    state.counters["koru_cpu_in_engine_run_main_ms"] = bench::median(main_cpu_in_engine);
    state.counters["koru_cpu_release_to_paste_ms"] = bench::median(threads.totals());
    state.counters["koru_cpu_web_processes_ms"] = bench::median(web_cpu);
    // The two sides of the ratio, and how much the floor moved within a pair.
    state.counters["engine_in_take_median_ms"] = bench::median(engines) * 1000.0;
    state.counters["bare_engine_median_ms"] = bench::median(floors) * 1000.0;
    state.counters["bare_after_over_before"] = bench::median(drifts);
    state.counters["bare_engine_cpu_ms"] = bench::median(bare_cpu) * 1000.0;
    state.counters["bare_engine_peak_rss_MiB"] = static_cast<double>(bare_peak_kib) / 1024.0;
    // Where koru's own time lies: before the engine's start, after its end.
    state.counters["release_to_engine_median_ms"] = bench::median(befores) * 1000.0;
    state.counters["engine_end_to_paste_median_ms"] = bench::median(afters) * 1000.0;
    state.counters["engine_end_to_clipboard_median_ms"] = bench::median(to_clipboard) * 1000.0;
    state.counters["paste_median_ms"] = bench::median(pastes) * 1000.0;
    state.counters["koru_cpu_idle_ms_per_s"] = idle_ms_per_s;
    split.print();
    if (!no_koru_floors.empty()) {
        std::printf("the bare engine without koru, round by round (milliseconds; with the idle program: the mean of "
                    "the runs before and after):\n");
        for (std::size_t i = 0; i < no_koru_floors.size(); ++i)
            std::printf("  without %9.1f  with %9.1f  ratio %6.3f\n", no_koru_floors[i] * 1000.0,
                        idle_beside[i] * 1000.0, idle_over_none[i]);
    }
    std::printf("CPU of koru's processes at idle (milliseconds per second, process/thread):\n");
    std::vector<std::pair<std::string, double>> idle_list(idle_used.begin(), idle_used.end());
    std::sort(idle_list.begin(), idle_list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, ms] : idle_list)
        if (ms / idle_seconds >= 0.05) std::printf("  %-40s %8.2f\n", name.c_str(), ms / idle_seconds);
    std::printf("CPU of koru's processes from the release to the paste (median milliseconds, process/thread):\n");
    for (const auto& [name, ms] : threads.medians(0.05)) std::printf("  %-40s %8.2f\n", name.c_str(), ms);
    if (koru) (void)quit_koru();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RealProgramReleaseToPaste)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace koru

#endif
