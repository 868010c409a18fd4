// Co-processor endpoint. connect() opens the server side of the channel with a 5-second limit,
// then starts the base messenger on it with a message size of 4096. disconnect() closes the
// channel before stopping the messenger. notifyQoTiTestResult builds a type-plus-string message
// from a pooled message and sends it. endpointLock guards `connected` across all three methods, so
// they can be called from different threads.
#define LOG_TAG "MessengerToQoTiClient"

#include "MessengerToQoTiClient.h"

#include <errno.h>
#include <log/log.h>
#include <string.h>

#include "QoTiTypes.h"

namespace qoti {

namespace {
constexpr int kMessageSize = 4096;
constexpr long kOpenTimeoutMs = 5000;
}  // namespace

MessengerToQoTiClient::~MessengerToQoTiClient() { disconnect(); }

int MessengerToQoTiClient::connect(CorvelMessengerListener& listener) {
    std::lock_guard<std::mutex> guard(endpointLock);
    if (connected) return -EEXIST;
    int rc = channel.open(android::CORVEL_SERVICE_QOTI, kOpenTimeoutMs);
    if (rc != 0) {
        ALOGE("%s: Opening CorvelCommServer failed: %s (%d).", "connect", strerror(-rc), rc);
        // Any failure to open is reported as -ENODEV; the channel's own code only reaches the log.
        return -ENODEV;
    }
    rc = CorvelMessenger::connect(listener, kMessageSize, &channel);
    if (rc != 0) {
        ALOGE("%s: Connecting CorvelMessenger failed: %s (%d).", "connect", strerror(-rc), rc);
        // The channel is closed again when the messenger cannot start, so a later connect() can
        // open it afresh.
        channel.close();
        return rc;
    }
    connected = true;
    return 0;
}

void MessengerToQoTiClient::disconnect() {
    std::lock_guard<std::mutex> guard(endpointLock);
    if (!connected) return;
    channel.close();
    CorvelMessenger::disconnect();
    connected = false;
}

void MessengerToQoTiClient::notifyQoTiTestResult(const std::string& result) {
    std::lock_guard<std::mutex> guard(endpointLock);
    if (!connected) {
        ALOGE("%s: Messenger not connected.", "notifyQoTiTestResult");
        return;
    }
    Message* message = nullptr;
    int rc = getEmptyMessage(&message);
    if (rc != 0) {
        ALOGE("%s: Getting empty message failed: %s (%d).", "notifyQoTiTestResult",
              strerror(-rc), rc);
        return;
    }
    rc = message->writeUint32(NOTIFY_QOTI_TEST_RESULT);
    if (rc == 0) rc = message->writeString(result);
    if (rc != 0) {
        // A message taken from getEmptyMessage but not sent is handed back.
        returnMessage(message);
        ALOGE("%s: writing message failed: %s (%d)", "notifyQoTiTestResult", strerror(-rc), rc);
        return;
    }
    // Passes true, where the service endpoint passes false. The header describes this send as
    // one-way, and a send failure is only logged.
    rc = sendMessage(message, true);
    if (rc != 0) {
        ALOGE("%s: Sending message failed: %s (%d).", "notifyQoTiTestResult", strerror(-rc), rc);
    }
}

}  // namespace qoti
