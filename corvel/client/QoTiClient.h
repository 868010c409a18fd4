// Application-processor side of the co-processor test infrastructure: power control through
// the control client, freezing of the co-processor's state through the state manager's node,
// and test submission to the test service through the messenger.
#pragma once

#include <CorvelControl.h>

#include <mutex>
#include <string>

#include "MessengerListenerFromQoTiService.h"
#include "MessengerToQoTiService.h"
#include "QoTiTypes.h"

namespace android {

// Results of a QoTiClient's tests, on the messenger's listener thread. A listener must not
// call QoTiClient::disconnect() from a callback.
class QoTiClientListener {
  public:
    virtual ~QoTiClientListener() = default;
    // `result` is the log path of the finished test on the co-processor; borrowed.
    virtual void onQoTiTestResult(const std::string& result) = 0;
    // After every failed receive, and once at every disconnect.
    virtual void onQoTiTestResultFailed() = 0;
};

class QoTiClient : public qoti::MessengerListenerFromQoTiService {
  public:
    QoTiClient();
    // Disconnects; the control connection is left to closeCorvel().
    ~QoTiClient() override;

    bool isCorvelPresentOnDevice() const;

    // 0, or -ENODEV when the control connection cannot be opened. Already open: 0.
    int openCorvel();
    void closeCorvel();
    // The control library's result, or -ENODEV when the control is not open.
    int activateCorvel();
    int deactivateCorvel();
    int suspendCorvel();
    int resumeCorvel();
    // Writes 1 / 0 to the state manager's freeze node after 2 seconds; always 0.
    int freezeCorvelState();
    int unfreezeCorvelState();

    // -EINVAL for a null listener; else the endpoint's result. The listener is not owned.
    int connect(QoTiClientListener* listener);
    void disconnect();
    // Returns once the service has run the test; 0 or the failure.
    int submitQoTiTestRequest(const qoti::QoTiTestRequest& request);

    void notifyQoTiTestResult(const std::string& result) override;
    void notifyQoTiTestResultFailed() override;

  private:
    bool corvelPresent;
    CorvelControlClient control;
    bool controlOpened = false;
    std::mutex controlLock;
    qoti::MessengerToQoTiService serviceMessenger;
    std::mutex listenerLock;
    QoTiClientListener* listener = nullptr;
};

}  // namespace android
