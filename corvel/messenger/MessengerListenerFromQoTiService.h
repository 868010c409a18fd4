// Application-processor side: decodes the service's messages and calls the client's callbacks.
#pragma once

#include <string>

#include "CorvelMessengerListener.h"

namespace qoti {

class MessengerListenerFromQoTiService : public CorvelMessengerListener {
  public:
    // Type 65536: notifyQoTiTestResult() and 0; else -EINVAL.
    int onMessage(Message* message) override;
    // Calls notifyQoTiTestResultFailed(): after every failed receive and at the shutdown
    // that every disconnect causes.
    void onMessageFailed() override;

    virtual void notifyQoTiTestResult(const std::string& result) = 0;
    virtual void notifyQoTiTestResultFailed() = 0;

    void deserializeNotifyTestResult(Message* message);
};

}  // namespace qoti
