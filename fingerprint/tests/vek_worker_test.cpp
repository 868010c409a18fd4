#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "vek_worker.h"

namespace {

struct Task {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> done{false};
};

void blockingTask(void* arg) {
    auto* t = static_cast<Task*>(arg);
    t->started.set_value();
    t->released.wait();
    t->done = true;
}

TEST(VekWorkerTest, JoinOfAnIdleWorkerReturnsAtOnce) {
    struct vek_worker* w = vek_worker_new();
    ASSERT_NE(nullptr, w);
    vek_worker_join_task(w);
    vek_worker_destroy(w);
    vek_worker_destroy(nullptr);
}

// run returns while the task still runs; join returns only once it has.
TEST(VekWorkerTest, RunReturnsWhileTheTaskRunsAndJoinWaits) {
    struct vek_worker* w = vek_worker_new();
    ASSERT_NE(nullptr, w);
    for (int round = 0; round < 3; ++round) {
        Task t;
        auto started = t.started.get_future();
        vek_worker_run_task(w, blockingTask, &t);  // would hang here if it waited for the end
        started.wait();
        EXPECT_FALSE(t.done);
        auto joined = std::async(std::launch::async, [w] { vek_worker_join_task(w); });
        EXPECT_EQ(std::future_status::timeout, joined.wait_for(std::chrono::milliseconds(50)));
        t.release.set_value();
        joined.wait();
        EXPECT_TRUE(t.done);
    }
    vek_worker_destroy(w);
}

// A blocked task keeps the worker busy; destroy waits for it to return.
TEST(VekWorkerTest, DestroyWaitsForABlockedTask) {
    struct vek_worker* w = vek_worker_new();
    ASSERT_NE(nullptr, w);
    Task t;
    auto started = t.started.get_future();
    vek_worker_run_task(w, blockingTask, &t);
    started.wait();
    auto destroyed = std::async(std::launch::async, [w] { vek_worker_destroy(w); });
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(50)));
    EXPECT_FALSE(t.done);
    t.release.set_value();
    destroyed.wait();
    EXPECT_TRUE(t.done);
}

}  // namespace
