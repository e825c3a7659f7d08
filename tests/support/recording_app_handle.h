// A fake AppHandle for tests: records every emitted event (name and JSON payload text),
// every HUD request and every posted task, and runs posted tasks when asked.
// Thread-safe: workers under test emit from their own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.h"

namespace koru::testing {

struct EmittedEvent {
    std::string name;
    std::string payload;
    bool operator==(const EmittedEvent&) const = default;
};

class RecordingAppHandle : public AppHandle {
public:
    Status emit(std::string_view event, std::string payload_json) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
        changed_.notify_all();
        if (fail_emits_) return Err("emit failed");
        return {};
    }

    bool post_to_main(std::function<void()> task) override {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(task));
        changed_.notify_all();
        return true;
    }

    void show_hud() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++hud_requests_;
    }

    std::vector<EmittedEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Events of one name, in order.
    std::vector<std::string> payloads(std::string_view name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

    // Waits until `pred(events)` holds or the timeout passes; returns whether it held.
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    int hud_requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hud_requests_;
    }

    // Runs every posted task on the calling thread; returns how many ran.
    int run_posted() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(posted_);
        }
        for (auto& t : tasks) t();
        return static_cast<int>(tasks.size());
    }

    // Runs posted tasks on the calling thread as they are posted, until `done()` holds
    // (checked after each batch) or `limit` passes; returns whether it held.
    template <class Done>
    bool run_posted_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            run_posted();
            if (done()) return true;
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return done();
        }
        return true;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    void set_fail_emits(bool fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_emits_ = fail;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
    std::vector<std::function<void()>> posted_;
    int hud_requests_ = 0;
    bool fail_emits_ = false;
};

}  // namespace koru::testing
