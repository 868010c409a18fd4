// Decodes messages that reach the application processor from the service. Only
// NOTIFY_QOTI_TEST_RESULT is accepted, and its single string goes to notifyQoTiTestResult. A
// receive failure reported through onMessageFailed becomes notifyQoTiTestResultFailed, so the
// client hears about the test either way.
#define LOG_TAG "MessengerListenerFromQoTiService"

#include "MessengerListenerFromQoTiService.h"

#include <errno.h>
#include <log/log.h>
#include <string.h>

#include "QoTiTypes.h"

namespace qoti {

int MessengerListenerFromQoTiService::onMessage(Message* message) {
    if (message == nullptr) return -EINVAL;
    unsigned int type;
    int rc = message->readUint32(&type);
    if (rc != 0) {
        ALOGE("%s: reading message failed: %s (%d)", "onMessage", strerror(-rc), rc);
        return rc;
    }
    if (type == NOTIFY_QOTI_TEST_RESULT) {
        deserializeNotifyTestResult(message);
        // Returns 0 for a known type even if reading the string fails. That failure is logged in
        // the decoder, and no callback runs.
        return 0;
    }
    ALOGE("%s: Receive invalid message type %d.", "onMessage", static_cast<int>(type));
    return -EINVAL;
}

void MessengerListenerFromQoTiService::deserializeNotifyTestResult(Message* message) {
    std::string result;
    int rc = message->readString(&result);
    if (rc != 0) {
        ALOGE("%s: reading message failed: %s (%d)", "deserializeNotifyTestResult",
              strerror(-rc), rc);
        return;
    }
    notifyQoTiTestResult(result);
}

void MessengerListenerFromQoTiService::onMessageFailed() { notifyQoTiTestResultFailed(); }

}  // namespace qoti
