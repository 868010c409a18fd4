// Transport of Messages over a co-processor channel.
//
// A pool of messages allocated on connect and recycled; one listener thread that receives
// messages and hands them to the listener; synchronous sends (the sender waits for the peer's
// reply code) and one-way sends. A send takes the message over and always gives it back to the
// pool. Lock order: the endpoint's lock, then apiLock, then poolLock; the listener thread takes
// only poolLock. The owner closes the channel before disconnect(): the listener thread ends
// only when the channel reports its shutdown.
#pragma once

#include <CorvelComm.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CorvelMessengerListener.h"
#include "Message.h"

namespace qoti {

// What transferDmaBuffer works on: a received descriptor and whether its buffer was taken.
struct DmaHandle {
    android::CorvelCommMessage* message = nullptr;
    bool transferred = false;
};

class CorvelMessenger {
  public:
    CorvelMessenger();
    // Runs disconnectWithLockHeld() under apiLock; the owner has closed the channel.
    virtual ~CorvelMessenger();
    CorvelMessenger(const CorvelMessenger&) = delete;
    CorvelMessenger& operator=(const CorvelMessenger&) = delete;

    virtual int connect(CorvelMessengerListener& listener) = 0;
    virtual void disconnect();

    // 0; -EINVAL for a null channel; -EEXIST when connected; -ENODEV when a message cannot be
    // created. Throws std::system_error when the listener thread cannot start.
    int connect(CorvelMessengerListener& listener, int messageSize, android::CorvelComm* comm);
    void disconnectWithLockHeld();

    // -EINVAL for null; -ENOENT when the pool is empty; else the last message given back, reset.
    int getEmptyMessage(Message** out);
    int returnMessage(Message* message);
    int returnMessageLocked(Message* message);

    int sendMessage(Message* message, bool async);
    int sendMessageWithDmaBuffer(Message* message, void* buffer, unsigned int size);
    int sendMessageInternal(Message* message, void* dmaBuffer, unsigned int dmaSize, bool async);
    // Moves the DMA buffer announced by a received message into `destination`.
    int transferDmaBuffer(void* handle, void* destination, unsigned int destinationSize);

    static void listenerThreadFunc(CorvelMessenger* messenger);

  protected:
    void listenerThreadLoop();

    const int poolSize;
    std::mutex poolLock;
    std::vector<Message*> freeMessages;
    CorvelMessengerListener* listener;
    std::unique_ptr<std::thread> listenerThread;
    std::mutex apiLock;
    android::CorvelComm* comm;
};

}  // namespace qoti
