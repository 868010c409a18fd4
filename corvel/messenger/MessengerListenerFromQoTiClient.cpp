// Decodes messages that reach the co-processor from the client. onMessage reads the leading uint32
// type and dispatches to connect(), disconnect() or the request decoder. The decoder reads the
// timeout, log path and command in the order the sender writes them, then passes a QoTiTestRequest
// to submitQoTiTestRequest. Return codes go back to the caller of onMessage.
#define LOG_TAG "MessengerListenerFromQoTiClient"

#include "MessengerListenerFromQoTiClient.h"

#include <errno.h>
#include <log/log.h>
#include <string.h>

namespace qoti {

int MessengerListenerFromQoTiClient::onMessage(Message* message) {
    if (message == nullptr) return -EINVAL;
    unsigned int type;
    // The type is the first field of every message, so this read must come before any payload
    // read.
    int rc = message->readUint32(&type);
    if (rc != 0) {
        ALOGE("%s: reading message failed: %s (%d)", "onMessage", strerror(-rc), rc);
        return rc;
    }
    switch (type) {
        case SUBMIT_QOTI_TEST_REQUEST:
            return deserializeSubmitQoTiTestRequest(message);
        case DISCONNECT_FROM_SERVICE:
            disconnect();
            return 0;
        case CONNECT_TO_SERVICE:
            return connect();
        default:
            ALOGE("%s: Received invalid message type %d.", "onMessage", static_cast<int>(type));
            return -EINVAL;
    }
}

// Each read runs only if the previous one succeeded. A short or corrupt message therefore stops at
// the first failure, and no request is submitted.
int MessengerListenerFromQoTiClient::deserializeSubmitQoTiTestRequest(Message* message) {
    QoTiTestRequest request;
    unsigned int timeout = 0;
    int rc = message->readUint32(&timeout);
    if (rc == 0) rc = message->readString(&request.logPath);
    if (rc == 0) rc = message->readString(&request.command);
    if (rc != 0) {
        ALOGE("%s: reading message failed: %s (%d)", "deserializeSubmitQoTiTestRequest",
              strerror(-rc), rc);
        return rc;
    }
    // The timeout is stored only after all three reads succeed.
    request.timeoutSeconds = timeout;
    return submitQoTiTestRequest(request);
}

}  // namespace qoti
