// Application-processor endpoint. connect() opens the client side of the channel, starts the base
// messenger, then sends CONNECT_TO_SERVICE. disconnect() sends DISCONNECT_FROM_SERVICE before
// closing. Requests are written field by field in the order the service's decoder reads them.
// endpointLock guards `connected` and is held for the whole of every public method.
#define LOG_TAG "MessengerToQoTiService"

#include "MessengerToQoTiService.h"

#include <errno.h>
#include <log/log.h>
#include <string.h>

namespace qoti {

namespace {
constexpr int kMessageSize = 4096;
constexpr long kOpenTimeoutMs = 5000;
}  // namespace

MessengerToQoTiService::~MessengerToQoTiService() { disconnect(); }

int MessengerToQoTiService::connect(CorvelMessengerListener& listener) {
    std::lock_guard<std::mutex> guard(endpointLock);
    if (connected) return -EEXIST;
    int rc = channel.open(android::CORVEL_SERVICE_QOTI, kOpenTimeoutMs);
    if (rc != 0) {
        ALOGE("%s: Opening CorvelComm failed: %s (%d)", "connect", strerror(-rc), rc);
        return rc;
    }
    rc = CorvelMessenger::connect(listener, kMessageSize, &channel);
    if (rc != 0) {
        ALOGE("%s: Connecting to CorvelComm failed: %s (%d)", "connect", strerror(-rc), rc);
        channel.close();
        return rc;
    }
    // `connected` is set before CONNECT_TO_SERVICE goes out. Otherwise disconnectWithLockHeld
    // would return at once and skip the teardown if that send failed.
    connected = true;
    rc = connectToService();
    if (rc != 0) {
        ALOGE("%s: Connecting to vindle test service failed: %s (%d)", "connect", strerror(-rc),
              rc);
        // Called instead of disconnect() because this thread already holds endpointLock. Locking
        // the std::mutex a second time would deadlock.
        disconnectWithLockHeld();
        return rc;
    }
    return 0;
}

int MessengerToQoTiService::connectToService() {
    return sendTypeOnly(CONNECT_TO_SERVICE, "connectToService");
}

int MessengerToQoTiService::disconnectFromService() {
    return sendTypeOnly(DISCONNECT_FROM_SERVICE, "disconnectFromService");
}

// Returns sendMessage's result. A getEmptyMessage failure returns its code without a log line.
int MessengerToQoTiService::sendTypeOnly(uint32_t type, const char* operation) {
    Message* message = nullptr;
    int rc = getEmptyMessage(&message);
    if (rc != 0) return rc;
    rc = message->writeUint32(type);
    if (rc != 0) {
        returnMessage(message);
        ALOGE("%s: writing message failed: %s (%d)", operation, strerror(-rc), rc);
        return rc;
    }
    return sendMessage(message, false);
}

// The caller must hold endpointLock.
void MessengerToQoTiService::disconnectWithLockHeld() {
    if (!connected) return;
    // The service is told first, while the channel is still open. A failure is only logged, and
    // the teardown goes on.
    int rc = disconnectFromService();
    if (rc != 0) {
        ALOGE("%s: Disconnecting from service failed: %s (%d).", "disconnectWithLockHeld",
              strerror(-rc), rc);
    }
    channel.close();
    CorvelMessenger::disconnect();
    connected = false;
}

void MessengerToQoTiService::disconnect() {
    std::lock_guard<std::mutex> guard(endpointLock);
    disconnectWithLockHeld();
}

int MessengerToQoTiService::submitQoTiTestRequest(const QoTiTestRequest& request) {
    // The lock is held across the send, so disconnect() and other requests wait until this one
    // returns.
    std::lock_guard<std::mutex> guard(endpointLock);
    if (!connected) {
        ALOGE("%s: Not connected to service.", "submitQoTiTestRequest");
        return -ENODEV;
    }
    Message* message = nullptr;
    int rc = getEmptyMessage(&message);
    if (rc != 0) return rc;
    rc = message->writeUint32(SUBMIT_QOTI_TEST_REQUEST);
    // The field order must match deserializeSubmitQoTiTestRequest: timeout, log path, then
    // command.
    if (rc == 0) rc = message->writeUint32(request.timeoutSeconds);
    if (rc == 0) rc = message->writeString(request.logPath);
    if (rc == 0) rc = message->writeString(request.command);
    if (rc != 0) {
        returnMessage(message);
        ALOGE("%s: writing message failed: %s (%d)", "submitQoTiTestRequest", strerror(-rc), rc);
        return rc;
    }
    return sendMessage(message, false);
}

}  // namespace qoti
