// The desktop shell from nothing to the main page's first "get_settings" answered (GTK
// and the X connection, the GtkApplication, both web views with their web processes,
// the embedded page loaded and its first command served), and the resident memory of
// the idle shell with both windows, the web processes included. Needs an X display;
// one measured run per process, since GTK starts only once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtk/gtk.h>

#include "shell/desktop_shell.h"

namespace {

// One figure of /proc/PID/smaps_rollup ("Rss:", "Pss:"), in KiB.
long rollup_kib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Proportional resident memory (shared pages split between their users) of this
// process and all its descendants (the web processes), in KiB.
long tree_pss_kib(pid_t root) {
    long total = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        // Walk up the parents to see whether `root` is an ancestor.
        pid_t p = pid;
        long rss = -1;
        for (int depth = 0; depth < 8 && p > 1; ++depth) {
            std::ifstream status("/proc/" + std::to_string(p) + "/status");
            std::string line;
            pid_t parent = 0;
            while (std::getline(status, line)) {
                if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::atol(line.c_str() + 5));
                if (p == pid && rss < 0) rss = rollup_kib(pid, "Pss:");
            }
            if (p == root) {
                if (rss > 0) total += rss;
                break;
            }
            p = parent;
        }
    }
    closedir(proc);
    return total;
}

void BM_ShellStartToFirstGetSettings(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        state.SkipWithError("needs an X display");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point answered{};
        std::unique_ptr<koru::shell::DesktopShell> shell;
        koru::shell::ShellCallbacks callbacks;
        callbacks.command = [&](const std::string& label, const std::string& name, const koru::JsonDocument&,
                                koru::shell::BridgeReply reply) {
            reply(std::string("null"));
            if (name == "get_settings" && label == "main" && answered == std::chrono::steady_clock::time_point{}) {
                answered = std::chrono::steady_clock::now();
                // Let both pages settle, then look at the memory of the idle shell.
                g_timeout_add_seconds(3, +[](gpointer s) -> gboolean {
                    static_cast<koru::shell::DesktopShell*>(s)->quit(0);
                    return G_SOURCE_REMOVE;
                }, shell.get());
            }
        };
        callbacks.setup = [&]() -> koru::Status { return shell->create_hud(); };
        auto ctx = koru::shell::build_context();
        auto created = koru::shell::DesktopShell::create(std::move(*ctx), std::move(callbacks));
        if (!created) {
            state.SkipWithError(created.error().c_str());
            return;
        }
        shell = std::move(*created);
        auto remote = shell->register_instance();
        if (!remote || *remote) {
            state.SkipWithError("another instance holds the application's bus name");
            return;
        }
        long idle_pss = 0, own_rss = 0;
        g_timeout_add_seconds(20, +[](gpointer s) -> gboolean {
            static_cast<koru::shell::DesktopShell*>(s)->quit(1);
            return G_SOURCE_REMOVE;
        }, shell.get());
        // Read the memory just before the loop ends.
        std::function<void()> before_quit = [&] {
            idle_pss = tree_pss_kib(::getpid());
            own_rss = rollup_kib(::getpid(), "Rss:");
        };
        g_timeout_add(2900, +[](gpointer f) -> gboolean {
            (*static_cast<std::function<void()>*>(f))();
            return G_SOURCE_REMOVE;
        }, &before_quit);
        shell->run();
        if (answered == std::chrono::steady_clock::time_point{}) {
            state.SkipWithError("the page never asked for the settings");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
        state.counters["idle_pss_all_MiB"] = static_cast<double>(idle_pss) / 1024.0;
        state.counters["idle_rss_shell_MiB"] = static_cast<double>(own_rss) / 1024.0;
    }
}
BENCHMARK(BM_ShellStartToFirstGetSettings)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
