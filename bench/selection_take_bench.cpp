// What another program's large selection costs a take: inject_text with the restore on,
// the real X11 clipboard and the real waits (a stand-in keyboard notes the paste
// keystroke, so no key reaches the display), while the injection tests' selection owner
// (tests/inject/selection_owner.c) holds PRIMARY with a text of 1, 4, 8 or 16 MiB,
// handed over in INCR pieces of 64 KiB (as toolkits hand over long texts) or in one
// property. Each such take is paired with one right before it with PRIMARY empty, the
// floor. Reported: `paste_ms` (from the call to the paste keystroke) beside
// `floor_paste_ms`, `over_floor_ms` (the median of the pairs' differences),
// `primary_read_ms` (the PRIMARY read within the take), `restored` (the share of takes
// that saved PRIMARY and gave it back) and `peak_growth_MiB` (how far the process's peak
// resident memory rose in the take above what was resident before it).
// Needs the test X display (source scripts/test-env.sh; koru_env_start); skips without.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bare_run.h"
#include "inject/inject.h"

#ifdef KORU_SELECTION_OWNER_EXE
#include <xcb/xcb.h>

#include <thread>

#include "platform/linux/x11_clipboard.h"
#include "support/child_process.h"
#endif

namespace koru {
namespace {

#ifdef KORU_SELECTION_OWNER_EXE

using Clock = std::chrono::steady_clock;

// The real clipboard, with the PRIMARY read of each take timed.
class TimedClipboard : public Clipboard {
public:
    Result<std::string> read_text() override { return inner_.read_text(); }
    Status set_text(std::string_view text) override { return inner_.set_text(text); }
    Status restore_text(std::string_view text) override { return inner_.restore_text(text); }
    std::optional<std::string> read_primary_text() override { return inner_.read_primary_text(); }
    Status restore_primary_text(const std::optional<std::string>& text) override {
        return inner_.restore_primary_text(text);
    }
    ClipboardRead read_text_within(const ClipboardReadLimits& limits) override {
        return inner_.read_text_within(limits);
    }
    ClipboardRead read_primary_text_within(const ClipboardReadLimits& limits) override {
        const auto start = Clock::now();
        ClipboardRead got = inner_.read_primary_text_within(limits);
        primary_read = Clock::now() - start;
        primary_saved = got.outcome == ClipboardRead::Outcome::Text;
        return got;
    }
    Clock::duration primary_read{};
    bool primary_saved = false;

private:
    platform::X11Clipboard inner_;
};

class NamedForeground : public ForegroundApp {
public:
    std::string name() override { return "gedit"; }
};

class PasteNotingKeys : public KeySimulator {
public:
    explicit PasteNotingKeys(std::optional<Clock::time_point>& at) : at_(at) {}
    Status key(NamedKey, KeyAction) override { return {}; }
    Status character(char32_t c, KeyAction action) override {
        if (c == U'v' && action != KeyAction::Release) at_ = Clock::now();
        return {};
    }

private:
    std::optional<Clock::time_point>& at_;
};

long own_memory_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Waits until PRIMARY has no owner, as another program sees it: letting go of it is
// a request on the clipboard's own connection that the server may handle after the
// call has returned, and so after the owner's next "own".
bool primary_left_to_nobody() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    bool nobody = false;
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!xcb_connection_has_error(c) && !nobody && Clock::now() < give_up) {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, XCB_ATOM_PRIMARY), nullptr);
        nobody = reply && reply->owner == XCB_WINDOW_NONE;
        std::free(reply);
        if (!nobody) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    xcb_disconnect(c);
    return nobody;
}

bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

void BM_SelectionTake(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    const bool whole = state.range(1) == 1;
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs the test X display (scripts/test-env.sh)");
        return;
    }
    TimedClipboard clipboard;
    NamedForeground foreground;
    std::optional<Clock::time_point> pasted;
    InjectServices services = system_inject_services();
    services.clipboard = &clipboard;
    services.foreground = &foreground;
    services.new_key_simulator = [&pasted] { return std::make_unique<PasteNotingKeys>(pasted); };

    testing::ChildProcess owner({KORU_SELECTION_OWNER_EXE, "PRIMARY", whole ? "whole" : "incr", std::to_string(bytes)});
    if (!owner.started() || !owner.expect("owned")) {
        state.SkipWithError("the selection owner did not take PRIMARY");
        return;
    }
    // One take; the time from the call to the paste keystroke.
    const auto take = [&]() -> std::optional<double> {
        pasted.reset();
        const auto start = Clock::now();
        if (!inject_text_with(services, "選択のそばの取り込み", true, false) || !pasted) return std::nullopt;
        return std::chrono::duration<double>(*pasted - start).count();
    };

    // Taken from the owner here, so that each round begins by letting go of it.
    (void)clipboard.restore_primary_text(std::string());

    std::vector<double> floors, pastes, overs, reads, growths;
    int restored = 0;
    for (auto _ : state) {
        // PRIMARY empty: the previous take left it ours (or let go of it).
        (void)clipboard.restore_primary_text(std::nullopt);
        if (!primary_left_to_nobody()) {
            state.SkipWithError("PRIMARY still has an owner");
            return;
        }
        const auto floor = take();
        if (!floor || !primary_left_to_nobody()) {
            state.SkipWithError("the floor's take failed");
            return;
        }
        owner.send("own");
        if (!owner.expect("owned")) {
            state.SkipWithError("the owner did not take PRIMARY again");
            return;
        }
        const long resident = own_memory_kib("VmRSS");
        if (!reset_peak_memory()) {
            state.SkipWithError("/proc/self/clear_refs does not take 5");
            return;
        }
        const auto paste = take();
        const long peak = own_memory_kib("VmHWM");
        if (!paste) {
            state.SkipWithError("the take beside the selection failed");
            return;
        }
        state.SetIterationTime(*paste);
        floors.push_back(*floor);
        pastes.push_back(*paste);
        overs.push_back(*paste - *floor);
        reads.push_back(std::chrono::duration<double>(clipboard.primary_read).count());
        growths.push_back(static_cast<double>(peak - resident) / 1024.0);
        restored += clipboard.primary_saved ? 1 : 0;
    }
    state.counters["paste_ms"] = bench::median(pastes) * 1000.0;
    state.counters["floor_paste_ms"] = bench::median(floors) * 1000.0;
    state.counters["over_floor_ms"] = bench::median(overs) * 1000.0;
    state.counters["primary_read_ms"] = bench::median(reads) * 1000.0;
    state.counters["restored"] = static_cast<double>(restored) / static_cast<double>(pastes.size());
    state.counters["peak_growth_MiB"] = bench::median(growths);
}
// Arguments: the selection's MiB, and 0 for INCR pieces or 1 for one property.
BENCHMARK(BM_SelectionTake)
    ->ArgsProduct({{1, 4, 8, 16}, {0, 1}})
    ->ArgNames({"MiB", "whole"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

#endif

}  // namespace
}  // namespace koru
