// The task thread of a passthrough wrapper: oneway calls are queued as tasks and run in order
// on one thread of the wrapper's own. The queue is bounded; a full queue refuses the task, and
// the wrapper turns that into a transaction failure.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace android {
namespace hardware {
namespace details {

class TaskRunner {
  public:
    using Task = std::function<void()>;
    static constexpr size_t kDefaultLimit = 1000;

    explicit TaskRunner(size_t limit = kDefaultLimit) : mLimit(limit) {}
    // Runs the tasks already queued, then ends the thread.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues TASK (the thread starts with the first one); false when the queue is full.
    bool push(Task task);

  private:
    void loop();

    const size_t mLimit;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<Task> mQueue;
    bool mStopping = false;
    std::thread mThread;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
