// Co-processor endpoint: opens the channel as its server and talks back to the client.
#pragma once

#include <CorvelComm.h>

#include <mutex>
#include <string>

#include "CorvelMessenger.h"

namespace qoti {

class MessengerToQoTiClient : public CorvelMessenger {
  public:
    ~MessengerToQoTiClient() override;

    // 0; -EEXIST when connected; -ENODEV when the channel cannot be opened; the messenger's
    // code when it cannot start.
    int connect(CorvelMessengerListener& listener) override;
    void disconnect() override;
    // Sends NOTIFY_QOTI_TEST_RESULT one-way; failures are logged. Any thread.
    void notifyQoTiTestResult(const std::string& result);

  private:
    std::mutex endpointLock;
    bool connected = false;
    android::CorvelCommServer channel;
};

}  // namespace qoti
