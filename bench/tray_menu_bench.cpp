// The tray menu's group calls as any peer on the session bus can make them, naming
// many ids: how long the menu's thread works on one call (its CPU time: what the
// program's main thread, which serves the menu, is held for) and how large the answer
// is. The menu is served on a private bus from a thread of its own; the caller is a
// connection of the benchmark's.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/exported_menu.h"
#include "support/bus_connection.h"
#include "support/private_bus.h"
#include "support/wait_until.h"

namespace {

using koru::testing::close_bus_connection;
using koru::testing::open_bus_connection;

// The program's two items, served as the program serves them: from a loop of their
// own thread, where the bus delivers the calls.
class MenuThread {
public:
    explicit MenuThread(const std::string& address) : context_(g_main_context_new()) {
        thread_ = std::thread([this, address] {
            g_main_context_push_thread_default(context_);
            GDBusConnection* bus = open_bus_connection(address);
            {
                koru::shell::ExportedMenu menu(bus, "/MenuBar", {{"show", "ウィンドウを表示"}, {"quit", "終了"}},
                                               [this](const std::string&) { chosen_.fetch_add(1); });
                if (bus != nullptr && menu.ok()) {
                    name_ = g_dbus_connection_get_unique_name(bus);
                    pthread_getcpuclockid(pthread_self(), &clock_);
                    ready_.store(true);
                    // A wake-up from the destructor is kept until the loop polls.
                    while (!stop_.load()) g_main_context_iteration(context_, TRUE);
                }
            }
            close_bus_connection(bus);
            g_main_context_pop_thread_default(context_);
            ended_.store(true);
        });
        koru::testing::wait_until([&] { return ready_.load() || ended_.load(); }, std::chrono::seconds(20));
    }
    ~MenuThread() {
        stop_.store(true);
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }

    bool ok() const { return ready_.load(); }
    const std::string& name() const { return name_; }
    int chosen() const { return chosen_.load(); }
    // The CPU time the menu's thread has used so far.
    double cpu_seconds() const {
        timespec now{};
        clock_gettime(clock_, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

private:
    GMainContext* context_;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> ended_{false};  // the thread has ended without serving
    std::atomic<bool> stop_{false};
    std::atomic<int> chosen_{0};
    std::string name_;
    clockid_t clock_{};
};

// Ids: all the same known item ("repeated"), or every one its own, nearly all unknown.
enum Pattern : int { repeated = 0, distinct = 1 };

gint32 id_at(std::size_t i, int pattern) { return pattern == repeated ? 1 : static_cast<gint32>(i); }

GVariant* ids_call(std::size_t count, int pattern) {
    std::vector<gint32> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = id_at(i, pattern);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}

void run_group_call(benchmark::State& state, const char* method) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const int pattern = static_cast<int>(state.range(1));
    koru::testing::PrivateBus bus;
    if (!bus.ok()) {
        state.SkipWithError("dbus-daemon could not start a private bus");
        return;
    }
    MenuThread menu(bus.address());
    GDBusConnection* caller = open_bus_connection(bus.address());
    if (!menu.ok() || caller == nullptr) {
        close_bus_connection(caller);
        state.SkipWithError("the menu could not be served");
        return;
    }
    const std::string name = method;
    double reply_bytes = 0, call_seconds = 0;
    int chosen = 0;
    for (auto _ : state) {
        GVariant* parameters = nullptr;
        if (name == "GetGroupProperties") {
            parameters = g_variant_new("(@ai@as)", ids_call(count, pattern), g_variant_new_strv(nullptr, 0));
        } else if (name == "AboutToShowGroup") {
            parameters = g_variant_new("(@ai)", ids_call(count, pattern));
        } else {
            GVariantBuilder events;
            g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
            for (std::size_t i = 0; i < count; ++i)
                g_variant_builder_add(&events, "(isvu)", id_at(i, pattern), "clicked", g_variant_new_int32(0), 0u);
            parameters = g_variant_new("(a(isvu))", &events);
        }
        g_variant_ref_sink(parameters);
        const double cpu_before = menu.cpu_seconds();
        const int chosen_before = menu.chosen();
        const auto started = std::chrono::steady_clock::now();
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(caller, menu.name().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                                      method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 120000,
                                                      nullptr, &error);
        call_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The handlers that run after the answer are part of the call's work: a second,
        // small call is answered once they are done.
        GVariant* next = g_dbus_connection_call_sync(caller, menu.name().c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                                     "AboutToShow", g_variant_new("(i)", 0), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, nullptr);
        if (next != nullptr) g_variant_unref(next);
        const double cpu_after = menu.cpu_seconds();
        chosen = menu.chosen() - chosen_before;
        g_variant_unref(parameters);
        if (reply == nullptr) {
            state.SkipWithError(error != nullptr ? error->message : "no answer");
            g_clear_error(&error);
            break;
        }
        reply_bytes = static_cast<double>(g_variant_get_size(reply));
        g_variant_unref(reply);
        state.SetIterationTime(cpu_after - cpu_before);
    }
    state.counters["reply_bytes"] = reply_bytes;
    state.counters["call_ms"] = call_seconds * 1000.0;
    // Items acted on in one call.
    state.counters["items_chosen"] = chosen;
    close_bus_connection(caller);
}

void BM_TrayMenuGetGroupProperties(benchmark::State& state) { run_group_call(state, "GetGroupProperties"); }
void BM_TrayMenuAboutToShowGroup(benchmark::State& state) { run_group_call(state, "AboutToShowGroup"); }
void BM_TrayMenuEventGroup(benchmark::State& state) { run_group_call(state, "EventGroup"); }

// 100,000 copies of one id stay under the private bus's limit on a message (32 MiB)
// even where each copy is answered in full.
BENCHMARK(BM_TrayMenuGetGroupProperties)
    ->Args({100000, repeated})
    ->Args({1000000, distinct})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TrayMenuAboutToShowGroup)
    ->Args({1000000, repeated})
    ->Args({1000000, distinct})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TrayMenuEventGroup)
    ->Args({100000, repeated})
    ->Args({1000000, repeated})
    ->Args({100000, distinct})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
