// The polling wait of tests that watch another process or thread: they wait for a state
// they can observe, with a limit generous enough for a loaded machine, never for a fixed
// time. Header only, the same on Linux and Windows; called on the test's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace koru::testing {

// Polls `ok` every `every` until it holds or `limit` passes; answers whether it held.
inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(every);
    }
    return ok();
}

}  // namespace koru::testing
