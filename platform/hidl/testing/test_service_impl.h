// The implementation of the test interface, for the test service and in-process tests.
#pragma once

#include <unistd.h>
#include <vendor/vp/hidltest/1.0/ITestService.h>
#include <vendor/vp/hidltest/1.0/ITestCallback.h>

#include <mutex>
#include <vector>

namespace vp_hidltest {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::vendor::vp::hidltest::V1_0::Bundle;
using ::vendor::vp::hidltest::V1_0::ITestCallback;
using ::vendor::vp::hidltest::V1_0::ITestService;

// Shared by binder threads: members touching mReceived or mCallback take mLock, and the ones that
// call back copy under the lock and call after releasing it, so a callback may re-enter the
// service without blocking on mLock.
class TestService : public ITestService {
  public:
    Return<int32_t> add(int32_t a, int32_t b) override {
        // Adds in unsigned arithmetic so overflow wraps instead of being undefined: 2147483647 + 1
        // returns -2147483648.
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    }
    Return<void> push(uint32_t seq) override {
        std::lock_guard<std::mutex> g(mLock);
        mReceived.push_back(seq);
        return Void();
    }
    Return<void> received(received_cb cb) override {
        std::vector<uint32_t> copy;
        {
            std::lock_guard<std::mutex> g(mLock);
            // The copy lets cb run after the lock is released.
            copy = mReceived;
        }
        cb(copy);
        return Void();
    }
    Return<void> echo(const Bundle& bundle, echo_cb cb) override {
        Bundle copy = bundle;  // goes before the reply is sent
        cb(copy, static_cast<uint32_t>(copy.records.size()));
        return Void();
    }
    Return<bool> setCallback(const sp<ITestCallback>& callback) override {
        std::lock_guard<std::mutex> g(mLock);
        // Replaces any earlier callback; a null one makes fire return false.
        mCallback = callback;
        return true;
    }
    Return<bool> fire(int32_t count) override {
        sp<ITestCallback> cb;
        {
            std::lock_guard<std::mutex> g(mLock);
            cb = mCallback;
        }
        // With a callback set and count 0 or negative, returns true without sending any event.
        if (cb == nullptr) return false;
        for (int32_t i = 0; i < count; ++i) {
            // Stops at the first event whose transaction fails, so later events are not sent.
            if (!cb->onEvent(i, "event " + std::to_string(i)).isOk()) return false;
        }
        return true;
    }
    Return<uint64_t> sum(const hidl_vec<uint8_t>& data) override {
        uint64_t total = 0;
        for (uint8_t b : data) total += b;
        return total;
    }
    Return<int32_t> getPid() override { return getpid(); }

  private:
    std::mutex mLock;
    std::vector<uint32_t> mReceived;
    sp<ITestCallback> mCallback;
};

}  // namespace vp_hidltest
