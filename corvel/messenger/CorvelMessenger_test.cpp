// Both messenger endpoints in one process of the device, over the real channel.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CorvelMessenger.h"
#include "MessengerListenerFromQoTiClient.h"
#include "MessengerListenerFromQoTiService.h"
#include "MessengerToQoTiClient.h"
#include "MessengerToQoTiService.h"
#include "vp/log_capture.h"

namespace qoti {
namespace {

using namespace std::chrono_literals;

// Records events and lets the test wait for them, with a time limit.
class Events {
  public:
    // Every added event wakes all waiters, which then recount.
    void add(const std::string& e) {
        std::lock_guard<std::mutex> guard(mLock);
        mEvents.push_back(e);
        mCond.notify_all();
    }
    // Waits at most ten seconds for at least count copies of the event; false on timeout.
    bool waitFor(const std::string& e, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mLock);
        return mCond.wait_for(lock, 10s, [&] { return countLocked(e) >= count; });
    }
    size_t count(const std::string& e) {
        std::lock_guard<std::mutex> guard(mLock);
        return countLocked(e);
    }

  private:
    // Counts exact string matches; the caller holds mLock.
    size_t countLocked(const std::string& e) {
        return static_cast<size_t>(std::count(mEvents.begin(), mEvents.end(), e));
    }
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<std::string> mEvents;
};

// Service-side listener that records each call. connectResult and submitResult are returned to the
// messenger, so a test chooses the reply codes the client sees.
class FakeService : public MessengerListenerFromQoTiClient {
  public:
    int connect() override {
        events.add("connect");
        return connectResult;
    }
    void disconnect() override { events.add("disconnect"); }
    int submitQoTiTestRequest(const QoTiTestRequest& request) override {
        last = request;
        events.add("submit");
        return submitResult;
    }
    Events events;
    QoTiTestRequest last;
    int connectResult = 0;
    int submitResult = 0;
};

// Client-side listener recording "result:" plus the text, and "failed", for the test to wait on.
class FakeClient : public MessengerListenerFromQoTiService {
  public:
    void notifyQoTiTestResult(const std::string& result) override {
        events.add("result:" + result);
    }
    void notifyQoTiTestResultFailed() override { events.add("failed"); }
    Events events;
};

// A messenger over a channel the test opens itself, to send what the endpoints never would.
class RawMessenger : public CorvelMessenger {
  public:
    // Refuses the one-argument connect; the using-declaration keeps the three-argument base
    // connect visible, which this override would otherwise hide.
    int connect(CorvelMessengerListener&) override { return -ENOSYS; }
    using CorvelMessenger::connect;
    // Sends a message that holds only a type word; returns -ENOENT when the pool is empty.
    int sendType(uint32_t type, bool async) {
        Message* m = nullptr;
        int rc = getEmptyMessage(&m);
        if (rc != 0) return rc;
        m->writeUint32(type);
        return sendMessage(m, async);
    }
};

// Accepts every message with reply code 0 and ignores failures.
class NullListener : public CorvelMessengerListener {
  public:
    int onMessage(Message*) override { return 0; }
    void onMessageFailed() override {}
};

// SetUp connects the service side; each test connects the client side itself. TearDown disconnects
// the client first, then the service.
class MessengerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, serviceSide.connect(service)); }
    void TearDown() override {
        clientSide.disconnect();
        serviceSide.disconnect();
    }
    vp::LogCapture log{false};
    FakeService service;
    FakeClient client;
    MessengerToQoTiClient serviceSide;
    MessengerToQoTiService clientSide;
};

TEST_F(MessengerTest, TheFourMessagesEndToEnd) {
    ASSERT_EQ(0, clientSide.connect(client));
    // The connect message is synchronous, so the service's callback has run before connect
    // returns.
    EXPECT_EQ(1u, service.events.count("connect"));  // synchronous: already there

    QoTiTestRequest request;
    request.timeoutSeconds = 30;
    request.logPath = "/data/t/log";
    // Quotes and a $() sequence check that the command crosses as plain bytes, unchanged.
    request.command = "echo 'quoted' \"and\" $(more)";
    EXPECT_EQ(0, clientSide.submitQoTiTestRequest(request));
    EXPECT_EQ(30u, service.last.timeoutSeconds);
    EXPECT_EQ(request.logPath, service.last.logPath);
    EXPECT_EQ(request.command, service.last.command);

    // A result travels one-way, so the test must wait for it instead of checking right away.
    serviceSide.notifyQoTiTestResult("/data/t/log");
    ASSERT_TRUE(client.events.waitFor("result:/data/t/log"));

    // A failing callback's code comes back to the sender, which logs it.
    service.submitResult = -1;
    // The service callback's -1 comes back as the reply code and is returned by submit.
    EXPECT_EQ(-1, clientSide.submitQoTiTestRequest(request));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "CorvelMessenger",
                             "sendMessageInternal: sending a sync message failed"));

    clientSide.disconnect();
    // Disconnecting reaches the service's disconnect callback.
    EXPECT_EQ(1u, service.events.count("disconnect"));
    ASSERT_TRUE(client.events.waitFor("failed"));
    EXPECT_EQ(1u, client.events.count("failed"));  // exactly one, from the shutdown
}

TEST_F(MessengerTest, ConnectRules) {
    ASSERT_EQ(0, clientSide.connect(client));
    // Connecting again on either side returns -EEXIST.
    EXPECT_EQ(-EEXIST, clientSide.connect(client));
    EXPECT_EQ(-EEXIST, serviceSide.connect(service));
    EXPECT_EQ(0, clientSide.submitQoTiTestRequest(QoTiTestRequest()));  // first one still works

    RawMessenger raw;
    NullListener listener;
    // A null channel is refused before any pool is built.
    EXPECT_EQ(-EINVAL, raw.connect(listener, 4096, nullptr));
    Message* m = nullptr;
    EXPECT_EQ(-ENOENT, raw.getEmptyMessage(&m));  // untouched: no pool

    // A refused CONNECT_TO_SERVICE undoes the whole connect.
    clientSide.disconnect();
    service.connectResult = -EPERM;
    // The service's refusal code comes back unchanged as the connect result.
    EXPECT_EQ(-EPERM, clientSide.connect(client));
    EXPECT_EQ(-ENODEV, clientSide.submitQoTiTestRequest(QoTiTestRequest()));
    service.connectResult = 0;
    // After a refused connect the client can connect again, so the refusal left nothing connected.
    EXPECT_EQ(0, clientSide.connect(client));
}

TEST_F(MessengerTest, SubmitBeforeConnect) {
    // The client was never connected in this test.
    EXPECT_EQ(-ENODEV, clientSide.submitQoTiTestRequest(QoTiTestRequest()));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "MessengerToQoTiService",
                             "submitQoTiTestRequest: Not connected to service."));
}

TEST_F(MessengerTest, PoolOfSixteen) {
    ASSERT_EQ(0, clientSide.connect(client));
    std::vector<Message*> taken;
    Message* m = nullptr;
    // Takes the whole pool of sixteen.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(0, clientSide.getEmptyMessage(&m));
        taken.push_back(m);
    }
    EXPECT_EQ(-ENOENT, clientSide.getEmptyMessage(&m));
    EXPECT_EQ(-EINVAL, clientSide.getEmptyMessage(nullptr));
    // A write before returning makes the reset on the next take visible.
    taken[3]->writeUint32(99);
    ASSERT_EQ(0, clientSide.returnMessage(taken[3]));
    ASSERT_EQ(0, clientSide.getEmptyMessage(&m));
    // The message returned last is handed out first.
    EXPECT_EQ(taken[3], m);
    EXPECT_EQ(0u, m->getSize());  // reset
    EXPECT_EQ(-EINVAL, clientSide.returnMessage(nullptr));
    // Gives every message back so that disconnect frees them all.
    for (Message* t : taken) clientSide.returnMessage(t);
}

TEST_F(MessengerTest, BadMessagesToTheService) {
    // The test opens its own channel to the QoTi service, which the fixture's service side is
    // listening on.
    android::CorvelCommClient channel;
    ASSERT_EQ(0, channel.open(android::CORVEL_SERVICE_QOTI, 5000));
    RawMessenger raw;
    NullListener listener;
    // 8192-byte buffers let the sender build a message larger than the receiving pool's buffers.
    ASSERT_EQ(0, raw.connect(listener, 8192, &channel));

    // Type 7 is unknown to the service listener, which replies -EINVAL.
    EXPECT_EQ(-EINVAL, raw.sendType(7, false));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "MessengerListenerFromQoTiClient",
                             "onMessage: Received invalid message type 7."));

    struct Case {
        const char* name;
        std::function<void(Message*)> fill;
        int reply;
    };
    const std::vector<Case> cases = {
        {"command cut short",
         [](Message* m) {
             m->writeUint32(SUBMIT_QOTI_TEST_REQUEST);
             // The timeout, followed by the log path.
             m->writeUint32(5);
             m->writeString("/data/log");
             m->writeUint32(100);  // the count of a command that never comes
             m->writeChar('x');
         },
         -ENODATA},
        {"no timeout", [](Message* m) { m->writeUint32(SUBMIT_QOTI_TEST_REQUEST); }, -ENODATA},
        {"empty message", [](Message*) {}, -ENODATA},
        {"larger than 4096 bytes",
         [](Message* m) {
             // This fits the sender's buffer but is larger than 4096 bytes, so the service
             // listener gets it empty and replies -ENODATA.
             m->writeUint32(SUBMIT_QOTI_TEST_REQUEST);
             m->writeUint32(5);
             m->writeString(std::string(5000, 'l'));
             m->writeString("true");
         },
         -ENODATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message* m = nullptr;
        ASSERT_EQ(0, raw.getEmptyMessage(&m));
        c.fill(m);
        // Each reply code is what the service-side listener returned for the malformed message.
        EXPECT_EQ(c.reply, raw.sendMessage(m, false));
    }
    // None of the bad messages reached the service's submit callback.
    EXPECT_EQ(0u, service.events.count("submit"));

    // DMA rules of the sender.
    Message* m = nullptr;
    char buffer[8] = {};
    ASSERT_EQ(0, raw.getEmptyMessage(&m));
    // A DMA buffer combined with an async send is refused; the message still goes back to the
    // pool.
    EXPECT_EQ(-EINVAL, raw.sendMessageInternal(m, buffer, sizeof(buffer), true));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "CorvelMessenger",
                             "sendMessageInternal: Sending a DMA buffer asynchronously is not "
                             "supported."));
    ASSERT_EQ(0, raw.getEmptyMessage(&m));
    m->writeUint32(CONNECT_TO_SERVICE);
    // A CONNECT_TO_SERVICE carrying an 8-byte DMA buffer; the service answers 0.
    EXPECT_EQ(0, raw.sendMessageWithDmaBuffer(m, buffer, sizeof(buffer)));  // synchronous
    // A null message is refused before anything is sent or returned.
    EXPECT_EQ(-EINVAL, raw.sendMessage(nullptr, false));
    android::CorvelCommMessage received;
    received.dmaSize = 16;
    // The handle points at a descriptor built locally; the size check fails before any channel
    // transfer.
    DmaHandle handle{&received, false};
    char dest[17];
    // The descriptor announces 16 bytes, but the destination is 17.
    EXPECT_EQ(-EINVAL, raw.transferDmaBuffer(&handle, dest, 17));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "CorvelMessenger",
                             "transferDmaBuffer: Expecting buffer size 16 but destSize is 17"));
    EXPECT_FALSE(handle.transferred);
    // A null handle is refused at the first check.
    EXPECT_EQ(-EINVAL, raw.transferDmaBuffer(nullptr, dest, 16));

    // Every message is back in the pool.
    std::vector<Message*> all;
    while (raw.getEmptyMessage(&m) == 0) all.push_back(m);
    // All sixteen messages are back, including those from the failed sends.
    EXPECT_EQ(16u, all.size());
    for (Message* t : all) raw.returnMessage(t);
    // The channel is closed first so the listener thread sees the shutdown and disconnect's join
    // returns.
    channel.close();
    raw.disconnect();
}

TEST_F(MessengerTest, BadMessagesToTheClient) {
    ASSERT_EQ(0, clientSide.connect(client));
    // The service side's messenger sends a type the client does not know.
    Message* m = nullptr;
    ASSERT_EQ(0, serviceSide.getEmptyMessage(&m));
    m->writeUint32(7);
    // Async sends get no reply code, so these errors show only in the receiver's log.
    EXPECT_EQ(0, serviceSide.sendMessage(m, true));
    ASSERT_EQ(0, serviceSide.getEmptyMessage(&m));
    m->writeUint32(NOTIFY_QOTI_TEST_RESULT);
    m->writeUint32(50);  // a string count with nothing behind it
    EXPECT_EQ(0, serviceSide.sendMessage(m, true));
    serviceSide.notifyQoTiTestResult("");  // and one good one, to know the others arrived
    ASSERT_TRUE(client.events.waitFor("result:"));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "MessengerListenerFromQoTiService",
                             "onMessage: Receive invalid message type 7."));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "MessengerListenerFromQoTiService",
                             "deserializeNotifyTestResult: reading message failed"));
    // Only the well-formed message produced a result event.
    EXPECT_EQ(1u, client.events.count("result:"));
}

TEST_F(MessengerTest, ServiceSideDisconnectAndReconnect) {
    serviceSide.disconnect();
    // Notifying while disconnected only logs an error.
    serviceSide.notifyQoTiTestResult("/data/x");
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "MessengerToQoTiClient",
                             "notifyQoTiTestResult: Messenger not connected."));
    // The service side can connect again after a disconnect, and results reach the client once
    // more.
    ASSERT_EQ(0, serviceSide.connect(service));
    ASSERT_EQ(0, clientSide.connect(client));
    serviceSide.notifyQoTiTestResult("/data/y");
    EXPECT_TRUE(client.events.waitFor("result:/data/y"));
}

}  // namespace
}  // namespace qoti
