// The client library in a process of the device, against the simulated co-processor's control
// and a test service over the real channel.
#include "QoTiClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "QoTiService.h"
#include "vp/log_capture.h"

namespace android {
namespace {

// Records each result string and counts failures under one lock, and wakes every waiter on each
// event, so a test can block until enough results have arrived.
class CountingListener : public QoTiClientListener {
  public:
    void onQoTiTestResult(const std::string& result) override {
        std::lock_guard<std::mutex> guard(mLock);
        results.push_back(result);
        mCond.notify_all();
    }
    void onQoTiTestResultFailed() override {
        std::lock_guard<std::mutex> guard(mLock);
        ++failures;
        mCond.notify_all();
    }
    // Waits at most ten seconds and returns false on timeout, so an ASSERT on it fails instead of
    // hanging; failures never satisfy the wait.
    bool waitForResults(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= n; });
    }
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<std::string> results;
    int failures = 0;
};

// Reads the whole file; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Without openCorvel, each power-state call must return -ENODEV and log its own name with the "not
// opened" error.
TEST(QoTiClientTest, ControlNeedsOpen) {
    vp::LogCapture log(false);
    QoTiClient client;
    EXPECT_TRUE(client.isCorvelPresentOnDevice());
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "QoTiClient", "QoTiClient: Corvel is present"));
    struct Case {
        const char* name;
        // A member-function pointer lets one loop drive all four calls through the same checks.
        int (QoTiClient::*call)();
    };
    const std::vector<Case> calls = {{"activateCorvel", &QoTiClient::activateCorvel},
                                     {"deactivateCorvel", &QoTiClient::deactivateCorvel},
                                     {"suspendCorvel", &QoTiClient::suspendCorvel},
                                     {"resumeCorvel", &QoTiClient::resumeCorvel}};
    for (const auto& c : calls) {
        // Labels any failed expectation with the call's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-ENODEV, (client.*c.call)());
        EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QoTiClient",
                                 std::string(c.name) + ": Corvel control is not opened."));
    }
    client.closeCorvel();  // closed already: only its debug line
}

TEST(QoTiClientTest, PowerStatesThroughTheControl) {
    QoTiClient client;
    ASSERT_EQ(0, client.openCorvel());
    // A second open on an opened client still returns 0.
    EXPECT_EQ(0, client.openCorvel());  // no second connection
    EXPECT_EQ(-1, client.activateCorvel());  // the chip is off: refused by the control library
    EXPECT_EQ(0, client.resumeCorvel());
    EXPECT_EQ(0, client.activateCorvel());
    EXPECT_EQ(0, client.freezeCorvelState());
    // The freeze state is checked in the device's sysfs node, not only through the return code.
    EXPECT_EQ("1\n", readFile("/sys/devices/virtual/misc/tolk_sm/freeze_state"));
    EXPECT_EQ(0, client.unfreezeCorvelState());
    EXPECT_EQ("0\n", readFile("/sys/devices/virtual/misc/tolk_sm/freeze_state"));
    EXPECT_EQ(0, client.deactivateCorvel());
    EXPECT_EQ(0, client.suspendCorvel());
    client.closeCorvel();
    // Once closed, the control reports -ENODEV again, as before openCorvel.
    EXPECT_EQ(-ENODEV, client.resumeCorvel());
}

TEST(QoTiClientTest, ConnectSubmitDisconnect) {
    vp::LogCapture log(false);
    QoTiClient client;
    CountingListener listener;
    EXPECT_EQ(-EINVAL, client.connect(nullptr));

    // No service yet: the endpoint's failure, and no listener stays behind.
    EXPECT_EQ(-ETIMEDOUT, client.connect(&listener));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QoTiClient",
                             "connect: Connecting service messenger failed"));
    // The same request is reused after the service starts; only the command is set at this point.
    qoti::QoTiTestRequest request;
    request.command = "true";
    // The failed connect left no messenger, so submitting fails with -ENODEV, and the listener
    // receives no failure callback.
    EXPECT_EQ(-ENODEV, client.submitQoTiTestRequest(request));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QoTiClient",
                             "submitQoTiTestRequest: Sending test request to test service failed"));
    EXPECT_EQ(0, listener.failures);

    qoti::QoTiService service;
    ASSERT_EQ(0, service.start());
    // The same listener object can connect once the service is running.
    ASSERT_EQ(0, client.connect(&listener));
    request.logPath = "/data/local/tmp/client/log";
    request.timeoutSeconds = 5;
    ASSERT_EQ(0, client.submitQoTiTestRequest(request));
    ASSERT_TRUE(listener.waitForResults(1));
    // The test service reports the request's log path as its result, delivered on the messenger's
    // thread.
    EXPECT_EQ(request.logPath, listener.results[0]);
    client.disconnect();
    EXPECT_EQ(1, listener.failures);  // exactly one, from the channel shutdown
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "QoTiClient",
                             "notifyQoTiTestResultFailed: Failed to get corvel test result."));
    // A second disconnect does nothing more: the failure count stays at one.
    client.disconnect();
    EXPECT_EQ(1, listener.failures);
}

}  // namespace
}  // namespace android
