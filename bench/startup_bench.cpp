// The real program from its start to (a) the main window mapped and (b) the first
// command of the main page answered, launched afresh several times under the X display
// of the environment (Xvfb in the test environment), each with an empty home, runtime
// folder and session bus of its own (a bus per launch, so no launch hands over to
// another).
//
// How each moment is seen:
// - start: CLOCK_MONOTONIC just before fork();
// - window mapped: this process watches the X server itself: it selects
//   SubstructureNotify on the root window, and on the CreateNotify of each new
//   top-level window selects StructureNotify on it; the MapNotify of the window whose
//   _NET_WM_PID is the program's and whose name is "KORU" is the moment (also with a
//   window manager that reparents it);
// - first command answered: the program, started with KORU_STARTUP_TRACE=1, writes
//   "[startup-trace] first-command <CLOCK_MONOTONIC ns>" to its standard error when
//   the shell hands the answer of the page's first command back to the page.
// The other marks of that trace (run entered, shell built, main page load started,
// the page's first request, set-up step done) are reported as medians, to show where
// the time goes.
// Each launch of the program is paired with a launch of the floor, bench/tools/
// bare_webview.cpp: a bare WebKitGTK program that shows one page of its own scheme and
// answers its first message, seen the same way. The program's overhead is the median
// of the paired differences. A third launch, of the same floor linked with every
// library the program links (koru_bench_linked_webview), splits that overhead into
// the libraries' own loading and memory and what koru itself adds ("_x_linked").
// KORU_BENCH_STARTS sets the number of launches (default 7); KORU_BENCH_PROGRAM runs
// another build of the program instead (to compare two builds on the same machine).
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_memory.h"
#include "shell/shell_env.h"
#include "support/temp_home.h"

namespace {

#ifndef KORU_PROGRAM
#define KORU_PROGRAM ""
#endif
#ifndef KORU_BENCH_BARE_WEBVIEW
#define KORU_BENCH_BARE_WEBVIEW ""
#endif
#ifndef KORU_BENCH_LINKED_WEBVIEW
#define KORU_BENCH_LINKED_WEBVIEW ""
#endif

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Launch {
    std::optional<double> mapped_ms;
    std::map<std::string, double> marks_ms;  // since the start
};

bool owned_by(Display* dpy, Window w, pid_t pid, const char* title) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool same_pid = false;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &actual, &format,
                           &n, &after, &data) == Success &&
        data && n == 1)
        same_pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    char* name = nullptr;
    bool same_name = false;
    if (XFetchName(dpy, w, &name) && name) {
        same_name = std::strcmp(name, title) == 0;
        XFree(name);
    }
    return same_pid && same_name;
}

// Starts `program` and waits for its window and first answer; then runs `while_up`
// (given the program's process id) before the program is ended.
std::optional<Launch> launch_once(const char* program, std::string& error,
                                  const std::function<void(pid_t)>& while_up = {}) {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        error = "cannot open the X display";
        return std::nullopt;
    }
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    koru::testing::PrivateBus bus;
    const std::filesystem::path home = koru::testing::make_temp_dir("koru-bench-home");
    const std::filesystem::path runtime = koru::testing::make_temp_dir("koru-bench-runtime");
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) {
        error = "pipe failed";
        XCloseDisplay(dpy);
        return std::nullopt;
    }
    const double start = now_ms();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("KORU_STARTUP_TRACE", "1", 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(err_pipe[1], 2);
        ::close(err_pipe[0]);
        ::execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(err_pipe[1]);

    Launch launch;
    std::string pending;
    const double limit = start + 30000;
    bool answered = false;
    while (!(answered && launch.mapped_ms) && now_ms() < limit) {
        pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
        if (XPending(dpy) == 0) ::poll(fds, 2, 50);
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == CreateNotify) {
                XSelectInput(dpy, ev.xcreatewindow.window, StructureNotifyMask);
                // It may have been mapped before the selection took effect.
                XWindowAttributes a{};
                if (!launch.mapped_ms && XGetWindowAttributes(dpy, ev.xcreatewindow.window, &a) &&
                    a.map_state != IsUnmapped && owned_by(dpy, ev.xcreatewindow.window, pid, "KORU"))
                    launch.mapped_ms = now_ms() - start;
            } else if (ev.type == MapNotify && !launch.mapped_ms && owned_by(dpy, ev.xmap.window, pid, "KORU")) {
                launch.mapped_ms = now_ms() - start;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buf[4096];
            const ssize_t got = ::read(err_pipe[0], buf, sizeof buf);
            if (got <= 0 && !(fds[0].revents & POLLIN)) break;
            if (got > 0) pending.append(buf, static_cast<std::size_t>(got));
            std::size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                std::istringstream in(line);
                std::string tag, mark;
                long long ns = 0;
                if (in >> tag >> mark >> ns && tag == "[startup-trace]" && !launch.marks_ms.count(mark)) {
                    launch.marks_ms[mark] = static_cast<double>(ns) / 1e6 - start;
                    if (mark == "first-command") answered = true;
                }
            }
        }
    }
    if (answered && launch.mapped_ms && while_up) {
        // The program keeps writing to its standard error while it idles: the pipe
        // is drained meanwhile, so a full pipe never stalls it.
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            char buf[4096];
            while (!stop.load()) {
                pollfd fd{err_pipe[0], POLLIN, 0};
                if (::poll(&fd, 1, 100) > 0 && ::read(err_pipe[0], buf, sizeof buf) <= 0) break;
            }
        });
        while_up(pid);
        stop.store(true);
        drain.join();
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(err_pipe[0]);
    XCloseDisplay(dpy);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::filesystem::remove_all(runtime, ec);
    if (!answered || !launch.mapped_ms) {
        error = !answered ? "the main page's first command was not answered within 30 s"
                          : "the main window was not mapped within 30 s";
        return std::nullopt;
    }
    return launch;
}

// launch_once, and a failed launch ends the benchmark with `what` and the reason.
std::optional<Launch> launch_or_skip(benchmark::State& state, const char* program, const std::string& what,
                                     const std::function<void(pid_t)>& while_up = {}) {
    std::string error;
    std::optional<Launch> launch = launch_once(program, error, while_up);
    if (!launch) state.SkipWithError((what + error).c_str());
    return launch;
}

void BM_ProgramStartToFirstCommandAndWindowMapped(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || std::string(KORU_PROGRAM).empty()) {
        state.SkipWithError("needs an X display and the program");
        return;
    }
    const char* starts_env = std::getenv("KORU_BENCH_STARTS");
    const int starts = std::max(1, starts_env != nullptr ? std::atoi(starts_env) : 7);
    const char* other = std::getenv("KORU_BENCH_PROGRAM");
    const char* program = other != nullptr && *other != '\0' ? other : KORU_PROGRAM;
    const std::string bare_program = KORU_BENCH_BARE_WEBVIEW;
    const std::string linked_program = KORU_BENCH_LINKED_WEBVIEW;
    for (auto _ : state) {
        std::vector<double> first, mapped, bare_first, bare_mapped, first_over, mapped_over, first_ratio, mapped_ratio;
        std::vector<double> linked_first, linked_mapped, first_x_linked, mapped_x_linked, linked_mapped_x_bare;
        std::map<std::string, std::vector<double>> marks, bare_marks;
        for (int i = 0; i < starts; ++i) {
            const std::optional<Launch> launch = launch_or_skip(state, program, "");
            if (!launch) return;
            first.push_back(launch->marks_ms.at("first-command"));
            mapped.push_back(*launch->mapped_ms);
            for (const auto& [mark, ms] : launch->marks_ms) marks[mark].push_back(ms);
            if (bare_program.empty()) continue;
            const std::optional<Launch> bare = launch_or_skip(state, bare_program.c_str(), "the bare web view: ");
            if (!bare) return;
            bare_first.push_back(bare->marks_ms.at("first-command"));
            for (const auto& [mark, ms] : bare->marks_ms) bare_marks[mark].push_back(ms);
            bare_mapped.push_back(*bare->mapped_ms);
            first_over.push_back(first.back() - bare_first.back());
            mapped_over.push_back(mapped.back() - bare_mapped.back());
            first_ratio.push_back(first.back() / bare_first.back());
            mapped_ratio.push_back(mapped.back() / bare_mapped.back());
            if (linked_program.empty()) continue;
            const std::optional<Launch> linked = launch_or_skip(state, linked_program.c_str(), "the linked web view: ");
            if (!linked) return;
            linked_first.push_back(linked->marks_ms.at("first-command"));
            linked_mapped.push_back(*linked->mapped_ms);
            first_x_linked.push_back(first.back() / linked_first.back());
            mapped_x_linked.push_back(mapped.back() / linked_mapped.back());
            linked_mapped_x_bare.push_back(linked_mapped.back() / bare_mapped.back());
        }
        state.SetIterationTime(median(first) / 1e3);
        state.counters["first_command_min_ms"] = *std::min_element(first.begin(), first.end());
        state.counters["first_command_median_ms"] = median(first);
        state.counters["window_mapped_min_ms"] = *std::min_element(mapped.begin(), mapped.end());
        state.counters["window_mapped_median_ms"] = median(mapped);
        if (!bare_first.empty()) {
            state.counters["bare_first_command_median_ms"] = median(bare_first);
            state.counters["bare_window_mapped_median_ms"] = median(bare_mapped);
            state.counters["first_command_over_bare_ms"] = median(first_over);
            state.counters["window_mapped_over_bare_ms"] = median(mapped_over);
            state.counters["first_command_x_bare"] = median(first_ratio);
            state.counters["window_mapped_x_bare"] = median(mapped_ratio);
        }
        if (!linked_first.empty()) {
            state.counters["linked_first_command_median_ms"] = median(linked_first);
            state.counters["linked_window_mapped_median_ms"] = median(linked_mapped);
            state.counters["linked_window_mapped_x_bare"] = median(linked_mapped_x_bare);
            state.counters["first_command_x_linked"] = median(first_x_linked);
            state.counters["window_mapped_x_linked"] = median(mapped_x_linked);
        }
        for (const auto& [mark, times] : marks)
            if (mark != "first-command") state.counters["median_" + mark + "_ms"] = median(times);
        for (const auto& [mark, times] : bare_marks)
            if (mark != "first-command") state.counters["bare_median_" + mark + "_ms"] = median(times);
        state.counters["launches"] = starts;
    }
}
BENCHMARK(BM_ProgramStartToFirstCommandAndWindowMapped)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The memory of the program at rest: started as above, left alone once its window is
// mapped and its first command answered, and after KORU_BENCH_IDLE_SECONDS (default 30)
// the PSS and USS of its process and the web and network processes below it are read.
// Each launch is paired with one of the bare web view and one of the linked web view,
// read the same way;
// KORU_BENCH_MEMORY_STARTS launches (default 3). The figures are the medians, in MiB,
// and the medians of the paired ratios.
void BM_ProgramIdleMemory(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    const std::string bare_program = KORU_BENCH_BARE_WEBVIEW;
    if (display == nullptr || *display == '\0' || std::string(KORU_PROGRAM).empty() || bare_program.empty()) {
        state.SkipWithError("needs an X display, the program and the bare web view");
        return;
    }
    const char* starts_env = std::getenv("KORU_BENCH_MEMORY_STARTS");
    const int starts = std::max(1, starts_env != nullptr ? std::atoi(starts_env) : 3);
    const char* idle_env = std::getenv("KORU_BENCH_IDLE_SECONDS");
    const int idle_s = std::max(1, idle_env != nullptr ? std::atoi(idle_env) : 30);
    const char* other = std::getenv("KORU_BENCH_PROGRAM");
    const char* program = other != nullptr && *other != '\0' ? other : KORU_PROGRAM;
    constexpr double kMiB = 1024.0;
    for (auto _ : state) {
        std::map<std::string, std::vector<double>> figures;  // counter name -> one value a launch
        for (int i = 0; i < starts; ++i) {
            koru::bench::TreeMemory own, bare, linked;
            auto read_after_idle = [idle_s](koru::bench::TreeMemory& into) {
                return [&into, idle_s](pid_t pid) {
                    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
                    into = koru::bench::tree_memory(pid);
                };
            };
            if (!launch_or_skip(state, program, "", read_after_idle(own))) return;
            if (!launch_or_skip(state, bare_program.c_str(), "the bare web view: ", read_after_idle(bare))) return;
            const std::string linked_program = KORU_BENCH_LINKED_WEBVIEW;
            if (!linked_program.empty()) {
                if (!launch_or_skip(state, linked_program.c_str(), "the linked web view: ", read_after_idle(linked)))
                    return;
                figures["linked_pss_MiB"].push_back(static_cast<double>(linked.total.pss_kib) / kMiB);
                figures["linked_uss_MiB"].push_back(static_cast<double>(linked.total.uss_kib) / kMiB);
                figures["pss_x_linked"].push_back(static_cast<double>(own.total.pss_kib) /
                                                  static_cast<double>(linked.total.pss_kib));
                figures["uss_x_linked"].push_back(static_cast<double>(own.total.uss_kib) /
                                                  static_cast<double>(linked.total.uss_kib));
            }
            figures["pss_MiB"].push_back(static_cast<double>(own.total.pss_kib) / kMiB);
            figures["uss_MiB"].push_back(static_cast<double>(own.total.uss_kib) / kMiB);
            figures["bare_pss_MiB"].push_back(static_cast<double>(bare.total.pss_kib) / kMiB);
            figures["bare_uss_MiB"].push_back(static_cast<double>(bare.total.uss_kib) / kMiB);
            figures["pss_x_bare"].push_back(static_cast<double>(own.total.pss_kib) / static_cast<double>(bare.total.pss_kib));
            figures["uss_x_bare"].push_back(static_cast<double>(own.total.uss_kib) / static_cast<double>(bare.total.uss_kib));
            figures["processes"].push_back(own.total.processes);
            figures["bare_processes"].push_back(bare.total.processes);
            for (const auto& [role, m] : own.by_role) {
                figures[role + "_pss_MiB"].push_back(static_cast<double>(m.pss_kib) / kMiB);
                figures[role + "_uss_MiB"].push_back(static_cast<double>(m.uss_kib) / kMiB);
            }
            for (const auto& [role, m] : bare.by_role) {
                figures["bare_" + role + "_pss_MiB"].push_back(static_cast<double>(m.pss_kib) / kMiB);
                figures["bare_" + role + "_uss_MiB"].push_back(static_cast<double>(m.uss_kib) / kMiB);
            }
        }
        for (const auto& [name, values] : figures) state.counters[name] = median(values);
        state.counters["idle_seconds"] = idle_s;
        state.counters["launches"] = starts;
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_ProgramIdleMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
