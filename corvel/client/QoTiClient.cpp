// Wraps co-processor power control, state freezing and test submission for a client. Control calls
// go through one CorvelControlClient guarded by controlLock and the controlOpened flag, so
// openCorvel must succeed before activate, deactivate, suspend or resume, which otherwise return
// -ENODEV. Tests go out through serviceMessenger, which connect registers with this object as
// receiver, and the result callbacks are passed on to the user's listener, read under
// listenerLock. Freezing writes to a sysfs node through the shell after a fixed delay.
#define LOG_TAG "QoTiClient"

#include "QoTiClient.h"

#include <errno.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace android {

namespace {
constexpr unsigned kFreezeDelaySeconds = 2;
}

// Presence is checked once at construction; isCorvelPresentOnDevice only returns the stored flag.
QoTiClient::QoTiClient() : corvelPresent(isCorvelPresent()) {
    ALOGI("%s: Corvel is %s", "QoTiClient", corvelPresent ? "present" : "not present");
}

QoTiClient::~QoTiClient() {
    disconnect();
    controlOpened = false;
}

bool QoTiClient::isCorvelPresentOnDevice() const { return corvelPresent; }

int QoTiClient::openCorvel() {
    ALOGD("%s: Opening an corvelcontrol connection to Corvel.", "openCorvel");
    std::lock_guard<std::mutex> guard(controlLock);
    // A second open returns 0 without opening again.
    if (controlOpened) return 0;
    if (control.open(CORVEL_SERVICE_CONTROL) != 0) {
        // errno is saved before logging, which could change it.
        int err = errno;
        ALOGE("%s: Failed to open Corvel control: %s (%d).", "openCorvel", strerror(err), -err);
        return -ENODEV;
    }
    controlOpened = true;
    return 0;
}

void QoTiClient::closeCorvel() {
    ALOGD("%s: Closing corvelcontrol connection.", "closeCorvel");
    std::lock_guard<std::mutex> guard(controlLock);
    if (!controlOpened) return;
    control.close();
    controlOpened = false;
}

// Defines the four control methods. The opened check and the call itself both run under
// controlLock, so closeCorvel cannot close the connection in the middle of a call, and control
// calls never overlap.
#define CONTROL_CALL(name, verb, call)                                 \
    int QoTiClient::name() {                                           \
        ALOGD("%s: " verb " Corvel.", #name);                          \
        std::lock_guard<std::mutex> guard(controlLock);                \
        if (!controlOpened) {                                          \
            ALOGE("%s: Corvel control is not opened.", #name);         \
            return -ENODEV;                                            \
        }                                                              \
        return control.call();                                         \
    }

CONTROL_CALL(activateCorvel, "Activating", activate)
CONTROL_CALL(deactivateCorvel, "Deactivating", deactivate)
CONTROL_CALL(suspendCorvel, "Suspending", suspend)
CONTROL_CALL(resumeCorvel, "Resuming", resume)

#undef CONTROL_CALL

int QoTiClient::freezeCorvelState() {
    ALOGD("%s: Freezing Corvel state.", "freezeCorvelState");
    sleep(kFreezeDelaySeconds);
    (void)!system("echo 1 > /sys/devices/virtual/misc/tolk_sm/freeze_state");
    return 0;
}

int QoTiClient::unfreezeCorvelState() {
    ALOGD("%s: Unfreezing Corvel state.", "unfreezeCorvelState");
    sleep(kFreezeDelaySeconds);
    (void)!system("echo 0 > /sys/devices/virtual/misc/tolk_sm/freeze_state");
    return 0;
}

int QoTiClient::connect(QoTiClientListener* newListener) {
    if (newListener == nullptr) return -EINVAL;
    // The messenger connects before the listener is stored. On failure, disconnect undoes any
    // partial connection and leaves the listener null.
    int rc = serviceMessenger.connect(*this);
    if (rc != 0) {
        ALOGE("%s: Connecting service messenger failed: %s (%d)", "connect", strerror(-rc), rc);
        disconnect();
        return rc;
    }
    // Until this assignment, any notification finds a null listener and is dropped.
    std::lock_guard<std::mutex> guard(listenerLock);
    listener = newListener;
    return 0;
}

void QoTiClient::disconnect() {
    // The messenger is shut down before the listener is cleared.
    serviceMessenger.disconnect();
    std::lock_guard<std::mutex> guard(listenerLock);
    listener = nullptr;
}

int QoTiClient::submitQoTiTestRequest(const qoti::QoTiTestRequest& request) {
    int rc = serviceMessenger.submitQoTiTestRequest(request);
    if (rc != 0) {
        ALOGE("%s: Sending test request to test service failed: %s (%d).",
              "submitQoTiTestRequest", strerror(-rc), rc);
    }
    return rc;
}

void QoTiClient::notifyQoTiTestResult(const std::string& result) {
    QoTiClientListener* current;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        // The pointer is copied under the lock and the callback runs after the lock is released,
        // so the listener's code never runs while listenerLock is held.
        current = listener;
    }
    if (current != nullptr) current->onQoTiTestResult(result);
}

void QoTiClient::notifyQoTiTestResultFailed() {
    ALOGE("%s: Failed to get corvel test result.", "notifyQoTiTestResultFailed");
    QoTiClientListener* current;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        current = listener;
    }
    if (current != nullptr) current->onQoTiTestResultFailed();
}

}  // namespace android
