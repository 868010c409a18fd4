/*
 * Runs pushed tasks one at a time, in order, on a single worker thread started by the first
 * accepted push. The queue is bounded by mLimit, and destruction lets the worker finish every
 * queued task before joining it.
 */
#include "hidl/TaskRunner.h"

namespace android {
namespace hardware {
namespace details {

TaskRunner::~TaskRunner() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Set under the lock so the worker's wait predicate sees it; the notify follows after the
        // lock is released.
        mStopping = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

bool TaskRunner::push(Task task) {
    std::lock_guard<std::mutex> guard(mLock);
    // Returns false, and drops the task, when the queue is full or the runner is being destroyed;
    // the caller must handle that.
    if (mQueue.size() >= mLimit || mStopping) return false;
    mQueue.push_back(std::move(task));
    // Started lazily and only once: later pushes find it joinable and only wake it.
    if (!mThread.joinable()) mThread = std::thread([this] { loop(); });
    mChanged.notify_all();
    return true;
}

void TaskRunner::loop() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mChanged.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        if (mQueue.empty()) return;  // stopping, and nothing left
        Task task = std::move(mQueue.front());
        mQueue.pop_front();
        // The lock is released while the task runs so push can queue more meanwhile; a task that
        // pushes into this runner therefore does not deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
