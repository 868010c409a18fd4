// Channel library between the application processor and the camera co-processor.
//
// A server on the co-processor opens a service; a client on the application processor opens
// the same service and waits up to its time limit (milliseconds) for the server. Messages keep
// their boundaries; a synchronous send waits for the peer's replyToMessage. A message may
// announce a DMA buffer, which the receiver takes with receiveDMA or drops with discardDMA.
//
// Every call returns 0, or a negated errno with errno set. close() makes a receiveMessage
// blocked in another thread fail with ESHUTDOWN. When the peer goes away, a client's channel
// is shut down (ESHUTDOWN) and waiting senders fail with ECONNRESET; a server goes back to
// waiting for its next client.
#pragma once

#include <stdint.h>

#include <memory>

#include "CorvelService.h"

namespace android {

struct CorvelCommMessage {
    void* message = nullptr;  // received bytes are allocated by the channel; free() them
    uint32_t messageSize = 0;
    void* dmaBuffer = nullptr;
    int32_t reserved0 = -1;
    int32_t reserved1 = 1;
    uint32_t dmaSize = 0;
    uint64_t reserved2 = 0;
    bool needsReply = false;
    int32_t reserved3 = -1;
};

class CorvelCommChannel;

class CorvelComm {
  public:
    virtual ~CorvelComm();
    virtual int sendOneWay(CorvelCommMessage* message);
    virtual int sendAndWaitForReply(CorvelCommMessage* message, int* replyCode,
                                    CorvelCommMessage* replyPayload);
    virtual int receiveMessage(CorvelCommMessage* message);
    virtual int replyToMessage(CorvelCommMessage* message, int replyCode,
                               CorvelCommMessage* replyPayload);
    virtual int receiveDMA(CorvelCommMessage* message);
    virtual void discardDMA(CorvelCommMessage* message);

  protected:
    CorvelComm();
    std::unique_ptr<CorvelCommChannel> mChannel;
};

class CorvelCommClient : public CorvelComm {
  public:
    int open(CorvelService service, long timeoutMs);
    int close();
};

class CorvelCommServer : public CorvelComm {
  public:
    int open(CorvelService service, long timeoutMs);
    int close();
};

}  // namespace android
