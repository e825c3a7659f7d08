// The process's shared task pool: a fixed set of worker threads, created on first use,
// on which the asynchronous UI commands run (AI connection test, downloads, reports).
// spawn() queues a task and gives back a Task handle; Task::get() waits for its result.
// block_on() lets a plain thread (a dictation worker) run one task to completion.
//
// A task is any callable returning a Result (Result<T> or Status). An exception that
// escapes a task becomes the task's error text, so a command always gets an answer.
// A handle whose task no worker has started yet runs the task itself when asked for
// the result, so waiting on the pool never deadlocks, even from inside a pool task.
// Any thread may spawn and wait; a handle may be dropped, the task still runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace koru {

// The error text of a task that ended with an exception instead of a result.
std::string task_failure_text(std::exception_ptr error);

namespace detail {

// One queued unit of work as the workers see it.
class TaskJob {
public:
    virtual ~TaskJob() = default;
    // Runs the task when nobody has claimed it yet; false when it was already claimed.
    virtual bool try_run() = 0;
};

template <class R>
class TaskState final : public TaskJob {
public:
    explicit TaskState(std::function<R()> body) : body_(std::move(body)) {}

    bool try_run() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (claimed_) return false;
            claimed_ = true;
        }
        std::optional<R> result;
        try {
            result.emplace(body_());
        } catch (...) {
            result.emplace(Err(task_failure_text(std::current_exception())));
        }
        body_ = nullptr;  // release what the task captured before waking the waiter
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = std::move(result);
        }
        done_.notify_all();
        return true;
    }

    R take() {
        try_run();  // not started yet: run it on this thread instead of waiting
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return result_.has_value(); });
        return std::move(*result_);
    }

    bool ready() {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_.has_value();
    }

private:
    std::function<R()> body_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool claimed_ = false;
    std::optional<R> result_;
};

}  // namespace detail

// The handle of a spawned task; R is the task's Result type.
template <class R>
class Task {
public:
    explicit Task(std::shared_ptr<detail::TaskState<R>> state) : state_(std::move(state)) {}

    // Waits for the task and hands over its result; call once.
    R get() { return state_->take(); }

    // True once the result is there (get() will not wait).
    bool ready() const { return state_->ready(); }

private:
    std::shared_ptr<detail::TaskState<R>> state_;
};

class TaskPool {
public:
    // Starts `threads` workers (at least one is attempted; see size()).
    explicit TaskPool(std::size_t threads);
    // Stops the workers after the tasks already queued. The shared pool is never destroyed.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The one pool of the process, created on first use.
    static TaskPool& shared();

    // Number of workers actually running (0 when none could be created: tasks then run
    // on the thread that asks for their result).
    std::size_t size() const { return workers_.size(); }

    template <class F>
    auto spawn(F task) -> Task<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        static_assert(std::is_constructible_v<R, UserError>, "a task returns a Result or Status");
        auto state = std::make_shared<detail::TaskState<R>>(std::function<R()>(std::move(task)));
        enqueue(state);
        return Task<R>(std::move(state));
    }

private:
    void enqueue(std::shared_ptr<detail::TaskJob> job);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<detail::TaskJob>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// spawn() on the shared pool.
template <class F>
auto spawn_task(F task) {
    return TaskPool::shared().spawn(std::move(task));
}

// Runs `task` on the shared pool and blocks the calling thread until it is done.
template <class F>
auto block_on(F task) {
    return spawn_task(std::move(task)).get();
}

}  // namespace koru
