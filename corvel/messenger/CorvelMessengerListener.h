#pragma once

#include "Message.h"

namespace qoti {

// Receives the messages of a CorvelMessenger, on its listener thread.
class CorvelMessengerListener {
  public:
    virtual ~CorvelMessengerListener() = default;
    // The result becomes the reply code of a synchronous message.
    virtual int onMessage(Message* message) = 0;
    // After every failed receive, and once when the channel shuts down.
    virtual void onMessageFailed() = 0;
};

}  // namespace qoti
