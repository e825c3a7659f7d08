// StartLine: holds `count` threads until all of them have arrived, then lets them go
// together (a one-shot std::latch). Written out because the std::latch and std::barrier
// of GCC 12's MinGW library can miss a wake-up and hang. Any threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace koru::testing {

class StartLine {
public:
    explicit StartLine(std::size_t count) : waiting_(count) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (waiting_ > 0 && --waiting_ == 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    std::size_t waiting_;
};

}  // namespace koru::testing
