// The task thread of passthrough wrappers: order, a thread of its own, the bound.
#include <gtest/gtest.h>
#include <hidl/TaskRunner.h>

#include <future>
#include <thread>
#include <vector>

using android::hardware::details::TaskRunner;

namespace {

TEST(TaskRunnerTest, RunsInOrderOnItsOwnThreadAndRefusesWhenFull) {
    std::vector<int> ran;
    std::thread::id runner;
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    {
        TaskRunner tasks(3);
        // The first task holds the thread: pushes return at once all the same.
        ASSERT_TRUE(tasks.push([&] {
            runner = std::this_thread::get_id();
            started.set_value();
            released.wait();
            ran.push_back(0);
        }));
        started.get_future().wait();
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tasks.push([&ran, i] { ran.push_back(i); }));
        EXPECT_FALSE(tasks.push([&ran] { ran.push_back(99); }));  // three wait: full
        release.set_value();
        // Going away runs what was queued.
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), ran);
    EXPECT_NE(std::this_thread::get_id(), runner);
}

}  // namespace
