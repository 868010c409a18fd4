// Connect fills a pool of poolSize preallocated messages, records the listener and channel, and
// starts a thread that loops on the channel's receiveMessage. Each received descriptor is copied
// into a pooled message and passed to the listener's onMessage. When the sender waits, the result
// goes back as the reply code, and then the message returns to the pool. Senders take a message
// with getEmptyMessage, fill it and pass it to sendMessage or sendMessageWithDmaBuffer. Those
// build a channel descriptor, send it one-way or wait for the peer's reply code, and hand the
// message back to the pool whatever the outcome. apiLock serialises connect, disconnect and sends;
// poolLock guards only the free list.
#define LOG_TAG "CorvelMessenger"

#include "CorvelMessenger.h"

#include <errno.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>

namespace qoti {

// The pool size is fixed at 16 and is checked by the messenger tests; the listener and channel
// stay null until connect succeeds.
CorvelMessenger::CorvelMessenger() : poolSize(16), listener(nullptr), comm(nullptr) {}

CorvelMessenger::~CorvelMessenger() {
    std::lock_guard<std::mutex> guard(apiLock);
    disconnectWithLockHeld();
}

void CorvelMessenger::disconnect() {
    std::lock_guard<std::mutex> guard(apiLock);
    disconnectWithLockHeld();
}

int CorvelMessenger::connect(CorvelMessengerListener& newListener, int messageSize,
                             android::CorvelComm* newComm) {
    // A null channel is refused before any lock is taken or any message is built.
    if (newComm == nullptr) return -EINVAL;
    std::lock_guard<std::mutex> guard(apiLock);
    // A second connect while a channel is set returns -EEXIST and leaves the first connection
    // working.
    if (comm != nullptr) return -EEXIST;
    // With poolSize 16 this builds 16 messages, each with a buffer of messageSize bytes; a
    // received message larger than that cannot be loaded into one.
    for (int i = 0; i < poolSize; ++i) {
        Message* message = new Message();
        int rc = message->init(messageSize);
        // On failure, disconnectWithLockHeld frees the messages already pooled; the thread has not
        // started yet, so it skips the join, and comm is still null, so the messenger stays
        // unconnected.
        if (rc != 0) {
            ALOGE("%s: Creating a message failed: %s (%d).", "connect", strerror(-rc), rc);
            delete message;
            disconnectWithLockHeld();
            return -ENODEV;
        }
        // poolLock is taken even here because getEmptyMessage and returnMessage take only
        // poolLock, not apiLock.
        std::lock_guard<std::mutex> poolGuard(poolLock);
        freeMessages.push_back(message);
    }
    // Both are set before the thread starts, because the loop reads them without any lock.
    listener = &newListener;
    comm = newComm;
    listenerThread = std::make_unique<std::thread>(listenerThreadFunc, this);
    return 0;
}

// The caller holds apiLock. The join comes first so the loop has stopped using the pool, listener
// and comm before they are cleared. It returns only once receiveMessage has reported ESHUTDOWN.
void CorvelMessenger::disconnectWithLockHeld() {
    if (listenerThread) {
        listenerThread->join();
        listenerThread.reset();
    }
    std::lock_guard<std::mutex> guard(poolLock);
    for (Message* message : freeMessages) delete message;
    freeMessages.clear();
    // With comm null again, sends return -ENODEV and a later connect can succeed.
    comm = nullptr;
    listener = nullptr;
}

// The free list is used as a stack: the message returned last is handed out first, emptied by
// reset() but keeping its buffer.
int CorvelMessenger::getEmptyMessage(Message** out) {
    if (out == nullptr) return -EINVAL;
    std::lock_guard<std::mutex> guard(poolLock);
    if (freeMessages.empty()) return -ENOENT;
    Message* message = freeMessages.back();
    freeMessages.pop_back();
    message->reset();
    *out = message;
    return 0;
}

int CorvelMessenger::returnMessage(Message* message) {
    std::lock_guard<std::mutex> guard(poolLock);
    return returnMessageLocked(message);
}

// The caller must hold poolLock; the listener loop uses this form because it takes poolLock
// itself.
int CorvelMessenger::returnMessageLocked(Message* message) {
    if (message == nullptr) return -EINVAL;
    freeMessages.push_back(message);
    return 0;
}

int CorvelMessenger::sendMessage(Message* message, bool async) {
    return sendMessageInternal(message, nullptr, 0, async);
}

// A send with a DMA buffer is always synchronous, because the combination with async is refused
// below.
int CorvelMessenger::sendMessageWithDmaBuffer(Message* message, void* buffer, unsigned int size) {
    return sendMessageInternal(message, buffer, size, false);
}

// The message is handed back to the pool on every path past the null check, errors included, so
// the caller must not touch it after the call.
int CorvelMessenger::sendMessageInternal(Message* message, void* dmaBuffer, unsigned int dmaSize,
                                         bool async) {
    if (message == nullptr) return -EINVAL;
    std::lock_guard<std::mutex> guard(apiLock);
    int result;
    if (dmaBuffer != nullptr && async) {
        ALOGE("%s: Sending a DMA buffer asynchronously is not supported.", "sendMessageInternal");
        result = -EINVAL;
    } else if (comm == nullptr) {
        result = -ENODEV;
    } else {
        android::CorvelCommMessage descriptor;
        descriptor.message = const_cast<uint8_t*>(message->getData());
        descriptor.messageSize = message->getSize();
        descriptor.dmaBuffer = dmaBuffer;
        // A size given with a null buffer is ignored and sent as 0.
        descriptor.dmaSize = dmaBuffer != nullptr ? dmaSize : 0;
        descriptor.needsReply = !async;
        if (async) {
            result = comm->sendOneWay(&descriptor);
        } else {
            int replyCode = 0;
            int rc = comm->sendAndWaitForReply(&descriptor, &replyCode, nullptr);
            // A transport error takes precedence; otherwise the result is the peer listener's
            // onMessage code. For example, a service callback returning -1 makes this return -1
            // and log the failure.
            result = rc != 0 ? rc : replyCode;
        }
    }
    if (result != 0) {
        ALOGE("%s: sending %s message failed: %s (%d)", "sendMessageInternal",
              async ? "an async" : "a sync", strerror(-result), result);
    }
    // returnMessage takes poolLock while apiLock is held, which follows the lock order apiLock
    // then poolLock.
    returnMessage(message);
    return result;
}

// No apiLock is taken here; comm is read directly.
int CorvelMessenger::transferDmaBuffer(void* handle, void* destination,
                                       unsigned int destinationSize) {
    if (handle == nullptr || destination == nullptr) return -EINVAL;
    DmaHandle* dma = static_cast<DmaHandle*>(handle);
    if (dma->message == nullptr || comm == nullptr) return -EINVAL;
    // For example, a descriptor announcing 16 bytes and a 17-byte destination gives -EINVAL, and
    // transferred stays false.
    if (dma->message->dmaSize != destinationSize) {
        ALOGE("%s: Expecting buffer size %u but destSize is %u", "transferDmaBuffer",
              dma->message->dmaSize, destinationSize);
        return -EINVAL;
    }
    dma->message->dmaBuffer = destination;
    // transferred is set before receiveDMA runs, so it stays true even when the receive fails.
    dma->transferred = true;
    int r = comm->receiveDMA(dma->message);
    if (r != 0) {
        ALOGE("%s: receiveDMA failed: %s (%d).", "transferDmaBuffer", strerror(-r), r);
        // Every receiveDMA error becomes -ENOSYS; the channel's own code appears only in the log.
        return -ENOSYS;
    }
    return 0;
}

// Static entry point so std::thread can run the member loop on the given messenger.
void CorvelMessenger::listenerThreadFunc(CorvelMessenger* messenger) {
    if (messenger != nullptr) messenger->listenerThreadLoop();
}

// Runs on the listener thread and uses comm and listener without apiLock. It relies on disconnect
// joining this thread before it clears them.
void CorvelMessenger::listenerThreadLoop() {
    for (;;) {
        android::CorvelCommMessage descriptor;
        // The failure cause is read from errno, not from the return value.
        if (comm->receiveMessage(&descriptor) != 0) {
            int err = errno;
            // Shutdown is the only way out of the loop; the listener gets one last onMessageFailed
            // before the thread ends.
            if (err == ESHUTDOWN) {
                ALOGD("%s: CorvelComm has shut down.", "listenerThreadLoop");
                listener->onMessageFailed();
                return;
            }
            ALOGE("%s: receiveMessage failed: %s (%d).", "listenerThreadLoop", strerror(err),
                  err);
            // Any other receive error is reported to the listener and the loop keeps receiving.
            listener->onMessageFailed();
            continue;
        }
        Message* message = nullptr;
        // With the pool empty the listener is not called. Any DMA buffer is discarded, a waiting
        // sender gets -ENOENT as its reply code, and the received bytes are freed.
        if (getEmptyMessage(&message) == -ENOENT) {
            if (descriptor.dmaSize != 0) comm->discardDMA(&descriptor);
            if (descriptor.needsReply) comm->replyToMessage(&descriptor, -ENOENT, nullptr);
            free(descriptor.message);
            continue;
        }
        // A message larger than the pool's buffers reaches the listener empty.
        message->setData(descriptor.message, descriptor.messageSize);
        // The listener's result becomes the reply code for a synchronous sender.
        int rc = listener->onMessage(message);
        if (descriptor.needsReply) {
            int r = comm->replyToMessage(&descriptor, rc, nullptr);
            if (r != 0) {
                ALOGE("%s: Sending a reply failed: %s (%d).", "listenerThreadLoop", strerror(-r),
                      r);
            }
        }
        // A DMA buffer nobody took is released with the message.
        if (descriptor.dmaSize != 0) comm->discardDMA(&descriptor);
        // setData copied the bytes into the pooled message, so the channel's buffer can be freed
        // here.
        free(descriptor.message);
        // poolLock is held only for the return, so the listener runs without it.
        std::lock_guard<std::mutex> guard(poolLock);
        returnMessageLocked(message);
    }
}

}  // namespace qoti
