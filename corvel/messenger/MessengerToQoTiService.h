// Application-processor endpoint: opens the channel as its client and talks to the test service.
#pragma once

#include <CorvelComm.h>

#include <mutex>

#include "CorvelMessenger.h"
#include "QoTiTypes.h"

namespace qoti {

class MessengerToQoTiService : public CorvelMessenger {
  public:
    ~MessengerToQoTiService() override;

    // Opens the channel, starts the messenger and sends CONNECT_TO_SERVICE; a failure at any
    // step undoes the earlier ones. -EEXIST when connected.
    int connect(CorvelMessengerListener& listener) override;
    // Sends DISCONNECT_FROM_SERVICE, closes the channel, stops the listener thread.
    void disconnect() override;
    // Blocks until the service has run the test; the service's reply code, or -ENODEV when
    // not connected.
    int submitQoTiTestRequest(const QoTiTestRequest& request);

  private:
    int connectToService();
    int disconnectFromService();
    // A synchronous message of `type` alone; the service's reply code.
    int sendTypeOnly(uint32_t type, const char* operation);
    void disconnectWithLockHeld();

    std::mutex endpointLock;
    bool connected = false;
    android::CorvelCommClient channel;
};

}  // namespace qoti
