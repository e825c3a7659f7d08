#include "support/start_line.h"
#include "util/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace koru {
namespace {

TEST(TaskPool, ATaskHandsBackItsValueOrItsError) {
    TaskPool pool(2);
    auto good = pool.spawn([] { return Result<std::string>("整形済み"); });
    auto bad = pool.spawn([]() -> Result<int> { return Err("APIキーが未設定です"); });
    auto status = pool.spawn([]() -> Status { return {}; });
    auto r1 = good.get();
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(*r1, "整形済み");
    auto r2 = bad.get();
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), "APIキーが未設定です");
    EXPECT_TRUE(status.get().ok());
}

TEST(TaskPool, AnExceptionBecomesTheTaskError) {
    TaskPool pool(1);
    auto thrown = pool.spawn([]() -> Result<int> { throw std::runtime_error("boom"); });
    auto odd = pool.spawn([]() -> Status { throw 42; });
    auto r = thrown.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "内部エラーが発生しました: boom");
    auto s = odd.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "内部エラーが発生しました: 不明な例外");
    // The worker survives a failed task.
    EXPECT_EQ(*pool.spawn([] { return Result<int>(7); }).get(), 7);
}

TEST(TaskPool, ManyTasksEachGetTheirOwnAnswer) {
    TaskPool pool(4);
    std::vector<Task<Result<int>>> tasks;
    for (int i = 0; i < 500; ++i) tasks.push_back(pool.spawn([i] { return Result<int>(i * i); }));
    for (int i = 0; i < 500; ++i) {
        auto r = tasks[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i * i);
    }
}

TEST(TaskPool, TasksRunAtTheSameTimeOnSeveralWorkers) {
    TaskPool pool(3);
    koru::testing::StartLine all_started(3);
    std::vector<Task<Status>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(pool.spawn([&]() -> Status {
            all_started.arrive_and_wait();  // only returns when three run at once
            return {};
        }));
    }
    for (auto& t : tasks) EXPECT_TRUE(t.get().ok());
}

TEST(TaskPool, WaitingOnAQueuedTaskRunsItRatherThanDeadlocking) {
    TaskPool pool(1);
    // The only worker waits for a task queued behind itself.
    auto outer = pool.spawn([&pool]() -> Result<int> {
        auto inner = pool.spawn([] { return Result<int>(5); });
        auto r = inner.get();
        if (!r) return Err(r.error());
        return *r + 1;
    });
    EXPECT_EQ(*outer.get(), 6);
}

TEST(TaskPool, BlockOnFromAPlainThreadUsesTheSharedPool) {
    EXPECT_GE(TaskPool::shared().size(), 1u);
    Result<std::string> result = Err("not run");
    std::thread plain([&] {
        result = block_on([]() -> Result<std::string> { return std::string("done"); });
    });
    plain.join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, "done");
    EXPECT_EQ(&TaskPool::shared(), &TaskPool::shared());
}

TEST(TaskPool, ADroppedHandleStillRunsItsTask) {
    std::atomic<bool> ran{false};
    {
        TaskPool pool(1);
        (void)pool.spawn([&]() -> Status { ran = true; return {}; });
    }  // the pool finishes queued tasks before it stops
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace koru
