// Co-processor side: decodes the client's messages and calls the test service's callbacks.
#pragma once

#include "CorvelMessengerListener.h"
#include "QoTiTypes.h"

namespace qoti {

class MessengerListenerFromQoTiClient : public CorvelMessengerListener {
  public:
    // Type 0: connect(); type 1: disconnect() and 0; type 2: submitQoTiTestRequest();
    // else -EINVAL. A read failure returns its code and no callback runs.
    int onMessage(Message* message) override;
    void onMessageFailed() override {}

    virtual int connect() = 0;
    virtual void disconnect() = 0;
    virtual int submitQoTiTestRequest(const QoTiTestRequest& request) = 0;

    int deserializeSubmitQoTiTestRequest(Message* message);
};

}  // namespace qoti
