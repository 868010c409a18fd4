// The fingerprint service through its HIDL interface, in the style of a HAL conformance test:
// a client in the device calls the registered service; the callback bridge's conversions are
// checked on an adapter of this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "vek_hidl.h"
#include "vp/log_capture.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::biometrics::fingerprint::V2_1::FingerprintAcquiredInfo;
using ::android::hardware::biometrics::fingerprint::V2_1::FingerprintError;
using ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint;
using ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback;
using ::android::hardware::biometrics::fingerprint::V2_1::RequestStatus;
using namespace std::chrono_literals;

// One recorded callback. The name says which callback it was, and a, b and c hold that callback's
// integer arguments in order, with unused ones set to 0. tokenSize is set only for
// onAuthenticated.
struct Event {
    std::string name;
    uint64_t deviceId;
    int64_t a, b, c;
    size_t tokenSize = 0;
};

// Client callback for the tests. Binder threads call the on* methods, and each one queues an Event
// under mLock. The test thread takes the events with next(), oldest first, so events are read in
// the order the service sent them.
class Recorder : public IBiometricsFingerprintClientCallback {
  public:
    Return<void> onEnrollResult(uint64_t id, uint32_t f, uint32_t g, uint32_t r) override {
        return add({"enroll", id, f, g, r});
    }
    Return<void> onAcquired(uint64_t id, FingerprintAcquiredInfo i, int32_t v) override {
        // The acquired-info enum goes into a as an int and the vendor code into b, so the bridge
        // tests can compare both with plain numbers.
        return add({"acquired", id, static_cast<int>(i), v, 0});
    }
    Return<void> onAuthenticated(uint64_t id, uint32_t f, uint32_t g,
                                 const hidl_vec<uint8_t>& token) override {
        // Only the token's length is kept, never its bytes, and c stays 0.
        Event e{"authenticated", id, f, g, 0};
        e.tokenSize = token.size();
        return add(e);
    }
    Return<void> onError(uint64_t id, FingerprintError e, int32_t v) override {
        return add({"error", id, static_cast<int>(e), v, 0});
    }
    Return<void> onRemoved(uint64_t id, uint32_t f, uint32_t g, uint32_t r) override {
        return add({"removed", id, f, g, r});
    }
    Return<void> onEnumerate(uint64_t id, uint32_t f, uint32_t g, uint32_t r) override {
        return add({"enumerate", id, f, g, r});
    }
    // The next event (a "timeout" one when none comes within 20 s).
    Event next() {
        std::unique_lock<std::mutex> g(mLock);
        // The predicate is checked again after every wake-up. wait_for returns false only if the
        // queue is still empty after 20 s. The "timeout" name then fails the caller's name check
        // instead of leaving the test blocked.
        if (!mChanged.wait_for(g, 20s, [this] { return !mEvents.empty(); })) {
            return {"timeout", 0, 0, 0, 0};
        }
        Event e = mEvents.front();
        // Taking from the front keeps first-in, first-out order.
        mEvents.erase(mEvents.begin());
        return e;
    }

  private:
    // Every callback returns Void(), so the service always sees its call succeed. notify_all wakes
    // a next() that is waiting.
    Return<void> add(const Event& e) {
        std::lock_guard<std::mutex> g(mLock);
        mEvents.push_back(e);
        mChanged.notify_all();
        return Void();
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

class FingerprintHidlTest : public ::testing::Test {
  protected:
    // The directory must exist before setActiveGroup, because a missing directory gets SYS_EINVAL
    // (see SetActiveGroupChecksThePath). Group 7 is the active group that every test here relies
    // on.
    void SetUp() override {
        mService = IBiometricsFingerprint::getService();
        ASSERT_NE(nullptr, mService);
        mRecorder = new Recorder;
        // The returned id is nonzero, and every event is checked against it.
        mDeviceId = mService->setNotify(mRecorder);
        ASSERT_NE(0u, mDeviceId);
        ASSERT_EQ(0, system("mkdir -p /data/vendor/fpvts"));
        ASSERT_EQ(RequestStatus::SYS_OK, mService->setActiveGroup(7, "/data/vendor/fpvts"));
    }
    sp<IBiometricsFingerprint> mService;
    sp<Recorder> mRecorder;
    uint64_t mDeviceId = 0;
};

TEST_F(FingerprintHidlTest, DeviceIdOfEveryCallbackIsSetNotifys) {
    // Calling setNotify again with the same recorder returns the same device id.
    EXPECT_EQ(mDeviceId, static_cast<uint64_t>(mService->setNotify(mRecorder)));
    // ERROR_CANCELED arrives with vendor code 0 even though no task was running.
    EXPECT_EQ(RequestStatus::SYS_OK, mService->cancel());  // idle: still reported
    Event e = mRecorder->next();
    EXPECT_EQ("error", e.name);
    EXPECT_EQ(mDeviceId, e.deviceId);
    EXPECT_EQ(static_cast<int>(FingerprintError::ERROR_CANCELED), e.a);
    EXPECT_EQ(0, e.b);
}

TEST_F(FingerprintHidlTest, EnumerateAndRemoveOnAnEmptyGroup) {
    EXPECT_EQ(RequestStatus::SYS_OK, mService->enumerate());
    Event e = mRecorder->next();
    EXPECT_EQ("enumerate", e.name);
    EXPECT_EQ(mDeviceId, e.deviceId);
    // In an empty group, enumerate sends a single event (fid 0, gid 7, remaining 0), and remove of
    // fid 0 does the same. This is how the service reports that nothing is there.
    EXPECT_EQ((std::vector<int64_t>{0, 7, 0}), (std::vector<int64_t>{e.a, e.b, e.c}));
    EXPECT_EQ(RequestStatus::SYS_OK, mService->remove(7, 0));
    e = mRecorder->next();
    EXPECT_EQ("removed", e.name);
    EXPECT_EQ((std::vector<int64_t>{0, 7, 0}), (std::vector<int64_t>{e.a, e.b, e.c}));
    // Groups that are not the active group are refused synchronously, and no callback follows.
    EXPECT_EQ(RequestStatus::SYS_EINVAL, mService->remove(8, 0));  // not the active group
    EXPECT_EQ(RequestStatus::SYS_EINVAL, mService->authenticate(1, 8));
}

TEST_F(FingerprintHidlTest, ChallengesAndAuthenticatorId) {
    // Each preEnroll gives a new, nonzero challenge, even with no postEnroll between the two
    // calls.
    const uint64_t a = mService->preEnroll();
    const uint64_t b = mService->preEnroll();
    EXPECT_NE(0u, a);
    EXPECT_NE(a, b);
    EXPECT_EQ(RequestStatus::SYS_OK, mService->postEnroll());
    EXPECT_TRUE(mService->getAuthenticatorId().isOk());
    // A token of zeros authorises nothing; the request itself is taken.
    EXPECT_EQ(RequestStatus::SYS_OK, mService->enroll({}, 7, 60));
    // The enrolment is accepted, and the failure arrives later as a callback.
    Event e = mRecorder->next();
    EXPECT_EQ("error", e.name);
    EXPECT_EQ(static_cast<int>(FingerprintError::ERROR_HW_UNAVAILABLE), e.a);
    EXPECT_EQ(RequestStatus::SYS_EINVAL, mService->enroll({}, 9, 60));  // another group
}

TEST_F(FingerprintHidlTest, SetActiveGroupChecksThePath) {
    // A directory path of LENGTH characters (components of at most 200).
    auto pathOf = [](size_t length) {
        std::string p = "/data/vendor/fpvts";
        while (p.size() < length) p += "/" + std::string(std::min<size_t>(200, length - p.size() - 1), 'd');
        p.resize(length);
        return p;
    };
    const std::string longest = pathOf(4095);
    // The 4095-byte directory has to exist, so that this case gets past the directory checks and
    // reaches the HAL.
    ASSERT_EQ(0, system(("mkdir -p " + longest).c_str()));
    const struct {
        const char* what;
        std::string path;
        RequestStatus status;
    } cases[] = {
            {"empty", "", RequestStatus::SYS_EINVAL},
            {"4096 bytes", longest + "e", RequestStatus::SYS_EINVAL},
            // The HAL is called: its database path would not fit.
            {"4095 bytes, writable", longest, RequestStatus::SYS_UNKNOWN},
            {"read-only directory", "/vendor/etc", RequestStatus::SYS_EINVAL},
            {"missing directory", "/data/vendor/none", RequestStatus::SYS_EINVAL},
            {"writable", "/data/vendor/fpvts", RequestStatus::SYS_OK},
    };
    // The last case makes /data/vendor/fpvts the active group again, after the failing cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, mService->setActiveGroup(7, c.path));
    }
}

TEST_F(FingerprintHidlTest, SetNotifyFromASecondClientWhileCallbacksFlow) {
    // The child replaces the service's callback 300 times, with a null callback every third time
    // (i = 0, 3, 6 …). Meanwhile the parent's 100 enumerates produce callbacks while the callback
    // keeps changing. Exit codes 1 and 2 show whether the child failed to find the service or had
    // a setNotify call fail.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sp<IBiometricsFingerprint> other = IBiometricsFingerprint::getService();
        if (other == nullptr) _exit(1);
        for (int i = 0; i < 300; ++i) {
            if (!other->setNotify(i % 3 ? sp<Recorder>(new Recorder) : nullptr).isOk()) _exit(2);
        }
        _exit(0);
    }
    // The return values are ignored here, because these calls only serve to keep callbacks
    // flowing.
    for (int i = 0; i < 100; ++i) mService->enumerate();
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The service lives on, and a client that sets its callback again gets its events.
    EXPECT_TRUE(mService->ping().isOk());
    sp<Recorder> mine = new Recorder;
    // The id stays the same after another client has changed the callback.
    EXPECT_EQ(mDeviceId, static_cast<uint64_t>(mService->setNotify(mine)));
    EXPECT_EQ(RequestStatus::SYS_OK, mService->cancel());
    Event e;
    // Enumerate events left from the parent's loop may still reach the new recorder, so they are
    // skipped until the cancel's error arrives.
    do {
        e = mine->next();
    } while (e.name == "enumerate");
    EXPECT_EQ("error", e.name);
}

// --- the callback bridge of an adapter in this process (its HAL is not opened) ---

TEST(VekHidlBridge, CodesAreConvertedAsTheInterfaceWants) {
    // The adapter is never opened. The static on_* entry points take the adapter as their context
    // pointer, just as the HAL would pass it.
    sp<vek::vek_hidl> adapter = new vek::vek_hidl;
    sp<Recorder> recorder = new Recorder;
    const uint64_t id = adapter->setNotify(recorder);
    // The device id is the adapter's own address.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(adapter.get()), id);
    // HAL code on the left, interface result on the right. For example, acquired 1003 becomes
    // acquired 6 with vendor code 3, and error 1010 becomes error 8 with vendor code 10. Errors
    // 1002–1004 each become error 1 with vendor code 0.
    const struct {
        const char* what;
        void (*call)(void*);
        const char* name;
        int64_t a, b;
    } cases[] = {
            {"acquired 5", [](void* c) { vek::vek_hidl::on_acquired(c, 5); }, "acquired", 5, 0},
            {"acquired 1000", [](void* c) { vek::vek_hidl::on_acquired(c, 1000); }, "acquired", 6, 0},
            {"acquired 1003", [](void* c) { vek::vek_hidl::on_acquired(c, 1003); }, "acquired", 6, 3},
            {"error 5", [](void* c) { vek::vek_hidl::on_error(c, 5); }, "error", 5, 0},
            {"error 1000", [](void* c) { vek::vek_hidl::on_error(c, 1000); }, "error", 8, 0},
            {"error 1010", [](void* c) { vek::vek_hidl::on_error(c, 1010); }, "error", 8, 10},
            {"error 1002", [](void* c) { vek::vek_hidl::on_error(c, 1002); }, "error", 1, 0},
            {"error 1003", [](void* c) { vek::vek_hidl::on_error(c, 1003); }, "error", 1, 0},
            {"error 1004", [](void* c) { vek::vek_hidl::on_error(c, 1004); }, "error", 1, 0},
            {"rejected finger",
             [](void* c) { vek::vek_hidl::on_authenticated(c, 0, 3, nullptr, 0); },
             "authenticated", 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.call(adapter.get());
        Event e = recorder->next();
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(id, e.deviceId);
        EXPECT_EQ(c.a, e.a);
        EXPECT_EQ(c.b, e.b);
        // No case carries a token, and a rejection passes a null token, so the recorded length is
        // 0.
        EXPECT_EQ(0u, e.tokenSize);
    }
    // The 69 bytes are passed through at their full length; only their length is checked.
    const uint8_t token[69] = {1, 2, 3};
    vek::vek_hidl::on_authenticated(adapter.get(), 4, 3, token, 69);
    Event e = recorder->next();
    EXPECT_EQ(69u, e.tokenSize);
    EXPECT_EQ(4, e.a);

    // Without a client callback, the events are dropped with a line each.
    vp::LogCapture log(false);
    // With a null callback, both calls below must return normally and each write the error line.
    adapter->setNotify(nullptr);
    vek::vek_hidl::on_enroll_result(adapter.get(), 1, 2, 3);
    vek::vek_hidl::on_error(adapter.get(), 5);
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "vek_hidl", "failed to invoke fingerprint callback"));
}

}  // namespace
