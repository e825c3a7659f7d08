// The desktop shell from nothing to the main page's first "get_settings" answered (GTK
// and the X connection, the GtkApplication, the main web view with its web process,
// the embedded page loaded and its first command served), and the memory (PSS and USS)
// of the idle shell with both windows (the HUD's page is made once the main page has
// answered), the web and network processes included. Needs an X display; one measured
// run per process, since GTK starts only once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "process_memory.h"
#include "shell/desktop_shell.h"

namespace {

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
        auto ctx = koru::shell::build_context(koru::shell::EmbeddedAssets::linked());
        auto created = koru::shell::DesktopShell::create(std::move(*ctx), std::move(callbacks));
        if (!created) {
            state.SkipWithError(created.error().c_str());
            return;
        }
        shell = std::move(*created);
        auto remote = shell->register_instance();
        if (!remote || *remote == koru::shell::InstanceRole::handed_over) {
            state.SkipWithError("another instance holds the application's bus name");
            return;
        }
        koru::bench::TreeMemory idle;
        g_timeout_add_seconds(20, +[](gpointer s) -> gboolean {
            static_cast<koru::shell::DesktopShell*>(s)->quit(1);
            return G_SOURCE_REMOVE;
        }, shell.get());
        // Read the memory just before the loop ends.
        std::function<void()> before_quit = [&] { idle = koru::bench::tree_memory(::getpid()); };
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
        state.counters["idle_pss_all_MiB"] = static_cast<double>(idle.total.pss_kib) / 1024.0;
        state.counters["idle_uss_all_MiB"] = static_cast<double>(idle.total.uss_kib) / 1024.0;
        state.counters["idle_uss_shell_MiB"] = static_cast<double>(idle.by_role["main"].uss_kib) / 1024.0;
    }
}
BENCHMARK(BM_ShellStartToFirstGetSettings)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
