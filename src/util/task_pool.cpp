#include "util/task_pool.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/thread_name.h"

namespace koru {

std::string task_failure_text(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("内部エラーが発生しました: ") + e.what();
    } catch (...) {
    }
    return "内部エラーが発生しました: 不明な例外";
}

TaskPool::TaskPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this] {
                platform::set_current_thread_name("koru-task");
                work();
            });
        } catch (const std::system_error&) {
            break;  // fewer workers; waiting handles run their own tasks
        }
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

TaskPool& TaskPool::shared() {
    // Tasks block on the network or on downloads for a long time, so the pool keeps
    // enough workers that a long download never holds up a short command. It is never
    // destroyed: detached command tasks may still run while the process exits.
    static TaskPool* pool = new TaskPool(std::max(8u, std::thread::hardware_concurrency()));
    return *pool;
}

void TaskPool::enqueue(std::shared_ptr<detail::TaskJob> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::shared_ptr<detail::TaskJob> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job->try_run();
    }
}

}  // namespace koru
