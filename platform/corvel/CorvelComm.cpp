#include "CorvelComm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unix_socket.h"

namespace android {

namespace {

constexpr uint32_t kMagic = 0x4C564F43;  // "COVL"
constexpr uint32_t kKindData = 1;
constexpr uint32_t kKindReply = 2;
// First packet of a client: carries the reply socket (see CorvelCommChannel).
constexpr uint32_t kKindHello = 3;
constexpr uint32_t kFlagNeedsReply = 1;
constexpr size_t kMaxPacket = 128 * 1024;

struct PacketHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t id;
    int32_t code;
    uint32_t flags;
    uint32_t dmaSize;
};

int fail(int err) {
    errno = err;
    return -err;
}

std::string servicePath(CorvelService service) {
    return std::string(kCorvelCommDir) + "/service-" + std::to_string(static_cast<int>(service));
}

std::string serviceAddress(CorvelService service, struct sockaddr_un* addr) {
    const std::string path = servicePath(service);
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    snprintf(addr->sun_path, sizeof(addr->sun_path), "%s", path.c_str());
    return path;
}

// One packet: the header and the payload gathered, with at most one descriptor. 0 or an errno.
int sendParts(int fd, const PacketHeader& h, const void* payload, size_t size, int passFd) {
    struct iovec iov[2] = {{const_cast<PacketHeader*>(&h), sizeof(h)},
                           {const_cast<void*>(payload), size}};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = size > 0 ? 2 : 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

// The connection behind a CorvelComm: one I/O thread reads every message and queues it for
// receiveMessage. Replies travel apart, on a socket pair the client creates and hands over
// with its first packet: a synchronous sender reads its reply there itself, with no thread in
// between, and each side reads only the replies to its own requests.
class CorvelCommChannel {
  public:
    CorvelCommChannel(bool server) : mServer(server) {}
    ~CorvelCommChannel() { close(); }

    int openClient(CorvelService service, long timeoutMs);
    int openServer(CorvelService service);
    int close();

    int send(CorvelCommMessage* message, bool wantReply, int* replyCode);
    int receive(CorvelCommMessage* message);
    int reply(CorvelCommMessage* message, int code);
    int receiveDma(CorvelCommMessage* message);
    void discardDma(CorvelCommMessage* message);

  private:
    struct Incoming {
        void* data;
        uint32_t size;
        bool needsReply;
        uint32_t id;
        int dmaFd;
        uint32_t dmaSize;
        uint64_t generation;
    };
    struct Delivered {
        bool needsReply;
        uint32_t id;
        int dmaFd;
        uint64_t generation;
    };

    int start();
    void ioLoop();
    int awaitReply(int replyFd, uint32_t id, int* code);
    void dropConnectionLocked();
    // 1: a packet was taken; 0: none waiting (non-blocking); -1: the connection ended.
    int readPacket(int fd);
    // Senders and repliers use the sockets without the lock and without copies of the
    // descriptors: while any is inside, a socket that goes away is shut down (which wakes
    // them) and closed only when the last one leaves.
    void retireLocked(int fd);
    void leave();

    const bool mServer;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mOpen = false;
    bool mShutdown = false;  // receive side ended: close(), or a client's peer went away
    int mListenFd = -1;
    int mConnFd = -1;
    int mReplyFd = -1;     // this side's end of the reply socket pair
    std::mutex mSyncLock;  // one synchronous exchange at a time: its reply is the next one
    int mWakeFd = -1;
    uint64_t mGeneration = 0;  // counts connections, so replies never reach a newer peer
    uint32_t mNextId = 1;
    std::deque<Incoming> mQueue;
    std::map<void*, Delivered> mDelivered;
    std::thread mThread;
    int mUsers = 0;                 // senders and repliers inside, between the lock's sections
    std::vector<int> mRetired;      // sockets to close once no one is inside
    std::vector<char> mReadBuffer;  // the I/O thread's, one packet long
};

void CorvelCommChannel::retireLocked(int fd) {
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    if (mUsers == 0) {
        ::close(fd);
    } else {
        mRetired.push_back(fd);
    }
}

void CorvelCommChannel::leave() {
    std::lock_guard<std::mutex> guard(mLock);
    if (--mUsers == 0) {
        for (int fd : mRetired) ::close(fd);
        mRetired.clear();
        mCond.notify_all();
    }
}

int CorvelCommChannel::start() {
    mWakeFd = eventfd(0, EFD_CLOEXEC);
    if (mWakeFd < 0) return fail(errno);
    mOpen = true;
    mShutdown = false;
    mThread = std::thread(&CorvelCommChannel::ioLoop, this);
    return 0;
}

int CorvelCommChannel::openClient(CorvelService service, long timeoutMs) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mOpen) return fail(EALREADY);
    struct sockaddr_un addr;
    const std::string path = serviceAddress(service, &addr);
    const int64_t deadline = nowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int lastError = ETIMEDOUT;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
                int err = errno;
                ::close(fd);
                return fail(err);
            }
            PacketHeader hello = {kMagic, kKindHello, 0, 0, 0, 0};
            int err = -vdev::sendPacket(
                    fd, std::string(reinterpret_cast<const char*>(&hello), sizeof(hello)),
                    {pair[1]});
            ::close(pair[1]);
            if (err != 0) {
                ::close(pair[0]);
                ::close(fd);
                return fail(err);
            }
            mConnFd = fd;
            mReplyFd = pair[0];
            ++mGeneration;
            return start();
        }
        lastError = errno;
        ::close(fd);
        if (lastError != ENOENT && lastError != ECONNREFUSED && lastError != EAGAIN) {
            return fail(lastError);
        }
        if (nowMs() >= deadline) return fail(ETIMEDOUT);
        // The server is not there yet; it may be booting.
        usleep(20 * 1000);
    }
}

int CorvelCommChannel::openServer(CorvelService service) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mOpen) return fail(EALREADY);
    struct sockaddr_un addr;
    const std::string path = serviceAddress(service, &addr);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 8) != 0) {
        int err = errno;
        ::close(fd);
        return fail(err);
    }
    mListenFd = fd;
    return start();
}

int CorvelCommChannel::close() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!mOpen) return 0;
        mOpen = false;
        mShutdown = true;
        uint64_t one = 1;
        (void)!write(mWakeFd, &one, sizeof(one));
        thread = std::move(mThread);
    }
    if (thread.joinable()) thread.join();
    std::unique_lock<std::mutex> guard(mLock);
    dropConnectionLocked();
    // Shut down, the sockets release every sender and replier still inside.
    mCond.wait(guard, [&] { return mUsers == 0; });
    for (auto& in : mQueue) {
        free(in.data);
        if (in.dmaFd >= 0) ::close(in.dmaFd);
    }
    mQueue.clear();
    if (mListenFd >= 0) ::close(mListenFd);
    mListenFd = -1;
    ::close(mWakeFd);
    mWakeFd = -1;
    for (auto& [data, d] : mDelivered) {
        if (d.dmaFd >= 0) ::close(d.dmaFd);
    }
    mDelivered.clear();
    mCond.notify_all();
    return 0;
}

// Messages the peer sent before it left stay queued: they are still delivered.
void CorvelCommChannel::dropConnectionLocked() {
    retireLocked(mConnFd);
    mConnFd = -1;
    retireLocked(mReplyFd);
    mReplyFd = -1;
    ++mGeneration;  // waiting senders see the change and fail
    mCond.notify_all();
}

int CorvelCommChannel::readPacket(int fd) {
    // One packet whole, into a buffer that holds the largest a sender makes; a larger one is
    // not ours and is dropped.
    if (mReadBuffer.empty()) mReadBuffer.resize(kMaxPacket);
    std::vector<char>& buf = mReadBuffer;
    std::vector<int> fds;
    const int n = vdev::recvPacketInto(fd, buf.data(), buf.size(), &fds, MSG_DONTWAIT);
    if (n == -EAGAIN || n == -EWOULDBLOCK) return 0;
    if (n == -EMSGSIZE) return 1;  // not ours; dropped
    if (n <= 0) return -1;
    // At most one descriptor (the DMA buffer, or a hello's reply socket) is ours to keep.
    const int dmaFd = fds.empty() ? -1 : fds[0];
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
    PacketHeader h;
    if (static_cast<size_t>(n) < sizeof(h)) {
        if (dmaFd >= 0) ::close(dmaFd);
        return 1;  // not ours; ignore it
    }
    memcpy(&h, buf.data(), sizeof(h));
    if (h.magic != kMagic) {
        if (dmaFd >= 0) ::close(dmaFd);
        return 1;
    }
    std::lock_guard<std::mutex> guard(mLock);
    if (h.kind == kKindHello) {
        if (dmaFd >= 0) {
            if (mReplyFd >= 0) ::close(mReplyFd);
            mReplyFd = dmaFd;
        }
        return 1;
    }
    if (h.kind != kKindData) {
        if (dmaFd >= 0) ::close(dmaFd);
        return 1;
    }
    const size_t payload = static_cast<size_t>(n) - sizeof(h);
    // Never hand out a null pointer: received bytes are keyed by their address.
    void* data = malloc(payload > 0 ? payload : 1);
    if (data == nullptr) {
        if (dmaFd >= 0) ::close(dmaFd);
        return 1;
    }
    memcpy(data, buf.data() + sizeof(h), payload);
    mQueue.push_back({data, static_cast<uint32_t>(payload), (h.flags & kFlagNeedsReply) != 0, h.id,
                      dmaFd, dmaFd >= 0 ? h.dmaSize : 0, mGeneration});
    mCond.notify_all();
    return 1;
}

void CorvelCommChannel::ioLoop() {
    for (;;) {
        int conn, listenFd;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (!mOpen) return;
            conn = mConnFd;
            listenFd = mListenFd;
        }
        struct pollfd p[2] = {{mWakeFd, POLLIN, 0}, {conn >= 0 ? conn : listenFd, POLLIN, 0}};
        if (p[1].fd < 0) {
            // A client whose peer went away has nothing left to wait for but close().
            poll(p, 1, -1);
            return;
        }
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) return;
        if (!p[1].revents) continue;
        if (conn < 0) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(mLock);
                mConnFd = fd;
                ++mGeneration;
            }
            continue;
        }
        // Everything already waiting, before polling again (a bounded batch, so that a
        // close() is seen soon).
        int got = 1;
        for (int i = 0; i < 64 && got == 1; ++i) got = readPacket(conn);
        if (got < 0) {
            std::lock_guard<std::mutex> guard(mLock);
            dropConnectionLocked();
            if (!mServer) mShutdown = true;
        }
    }
}

int CorvelCommChannel::send(CorvelCommMessage* message, bool wantReply, int* replyCode) {
    if (message == nullptr || (message->messageSize > 0 && message->message == nullptr) ||
        (message->dmaSize > 0 && message->dmaBuffer == nullptr)) {
        return fail(EINVAL);
    }
    if (sizeof(PacketHeader) + message->messageSize > kMaxPacket) return fail(EMSGSIZE);
    int dmaFd = -1;
    if (message->dmaSize > 0) {
        // DMA bytes travel in shared memory, whatever their size.
        dmaFd = memfd_create("corvel-dma", MFD_CLOEXEC);
        if (dmaFd < 0) return fail(errno);
        const char* src = static_cast<const char*>(message->dmaBuffer);
        size_t done = 0;
        while (done < message->dmaSize) {
            ssize_t w = write(dmaFd, src + done, message->dmaSize - done);
            if (w <= 0) {
                int err = errno;
                ::close(dmaFd);
                return fail(err ? err : EIO);
            }
            done += static_cast<size_t>(w);
        }
    }
    std::unique_lock<std::mutex> syncLock(mSyncLock, std::defer_lock);
    if (wantReply) syncLock.lock();
    std::unique_lock<std::mutex> lock(mLock);
    if (!mOpen || mConnFd < 0 || (wantReply && mReplyFd < 0)) {
        if (dmaFd >= 0) ::close(dmaFd);
        return fail(!mOpen ? ESHUTDOWN : mServer ? ENOTCONN : ECONNRESET);
    }
    // The send and the wait run without the lock: a peer slow to read must never stop our
    // I/O thread from taking in what arrives meanwhile. The sockets stay open while we are
    // inside (see retireLocked).
    const int replyFd = wantReply ? mReplyFd : -1;
    const int connFd = mConnFd;
    PacketHeader h = {kMagic,          kKindData, mNextId++, 0, wantReply ? kFlagNeedsReply : 0,
                      message->dmaSize};
    ++mUsers;
    lock.unlock();
    int err = sendParts(connFd, h, message->message, message->messageSize, dmaFd);
    if (dmaFd >= 0) ::close(dmaFd);
    if (wantReply && err == 0) err = awaitReply(replyFd, h.id, replyCode);
    if (err != 0) {
        // A socket shut down under us: the channel was closed, or the peer went away.
        std::lock_guard<std::mutex> guard(mLock);
        if (!mOpen) err = ESHUTDOWN;
    }
    leave();
    return err ? fail(err == EPIPE ? ECONNRESET : err) : 0;
}

// Waits on the reply socket for the reply to `id`. 0 with *code, or an errno: ECONNRESET when
// the peer went away, ESHUTDOWN when the channel was closed.
int CorvelCommChannel::awaitReply(int replyFd, uint32_t id, int* code) {
    if (replyFd < 0) return ECONNRESET;
    for (;;) {
        // close() shuts the socket down, which ends this wait.
        PacketHeader h;
        ssize_t n = recv(replyFd, &h, sizeof(h), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ECONNRESET;
        if (static_cast<size_t>(n) == sizeof(h) && h.magic == kMagic && h.kind == kKindReply &&
            h.id == id) {
            if (code) *code = h.code;
            return 0;
        }
    }
}

int CorvelCommChannel::receive(CorvelCommMessage* message) {
    if (message == nullptr) return fail(EINVAL);
    std::unique_lock<std::mutex> lock(mLock);
    mCond.wait(lock, [&] { return !mQueue.empty() || mShutdown || !mOpen; });
    if (mQueue.empty()) return fail(ESHUTDOWN);
    Incoming in = mQueue.front();
    mQueue.pop_front();
    message->message = in.data;
    message->messageSize = in.size;
    message->dmaSize = in.dmaSize;
    message->needsReply = in.needsReply;
    if (in.needsReply || in.dmaFd >= 0) {
        mDelivered[in.data] = {in.needsReply, in.id, in.dmaFd, in.generation};
    }
    return 0;
}

int CorvelCommChannel::reply(CorvelCommMessage* message, int code) {
    if (message == nullptr) return fail(EINVAL);
    std::unique_lock<std::mutex> guard(mLock);
    auto it = mDelivered.find(message->message);
    if (it == mDelivered.end() || !it->second.needsReply) return fail(EINVAL);
    Delivered& d = it->second;
    d.needsReply = false;
    const uint32_t id = d.id;
    const uint64_t generation = d.generation;
    if (d.dmaFd < 0) mDelivered.erase(it);
    if (mReplyFd < 0 || generation != mGeneration) return fail(ECONNRESET);
    const int connFd = mReplyFd;
    ++mUsers;
    guard.unlock();
    PacketHeader h = {kMagic, kKindReply, id, code, 0, 0};
    ssize_t n = ::send(connFd, &h, sizeof(h), MSG_NOSIGNAL);
    int err = n < 0 ? errno : 0;
    leave();
    return err ? fail(err == EPIPE ? ECONNRESET : err) : 0;
}

int CorvelCommChannel::receiveDma(CorvelCommMessage* message) {
    if (message == nullptr || message->dmaBuffer == nullptr) return fail(EINVAL);
    int fd;
    uint32_t size;
    {
        std::lock_guard<std::mutex> guard(mLock);
        auto it = mDelivered.find(message->message);
        if (it == mDelivered.end() || it->second.dmaFd < 0) return fail(ENOENT);
        fd = it->second.dmaFd;
        it->second.dmaFd = -1;
        if (!it->second.needsReply) mDelivered.erase(it);
        size = message->dmaSize;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
        err = EIO;
    } else {
        size_t done = 0;
        char* dst = static_cast<char*>(message->dmaBuffer);
        while (done < size) {
            ssize_t r = pread(fd, dst + done, size - done, static_cast<off_t>(done));
            if (r <= 0) {
                err = r < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(r);
        }
    }
    ::close(fd);
    return err ? fail(err) : 0;
}

void CorvelCommChannel::discardDma(CorvelCommMessage* message) {
    if (message == nullptr) return;
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mDelivered.find(message->message);
    if (it == mDelivered.end() || it->second.dmaFd < 0) return;
    ::close(it->second.dmaFd);
    it->second.dmaFd = -1;
    if (!it->second.needsReply) mDelivered.erase(it);
}

CorvelComm::CorvelComm() = default;
CorvelComm::~CorvelComm() = default;

int CorvelComm::sendOneWay(CorvelCommMessage* message) {
    if (!mChannel) return fail(ENOTCONN);
    return mChannel->send(message, false, nullptr);
}

int CorvelComm::sendAndWaitForReply(CorvelCommMessage* message, int* replyCode,
                                    CorvelCommMessage*) {
    if (!mChannel) return fail(ENOTCONN);
    return mChannel->send(message, true, replyCode);
}

int CorvelComm::receiveMessage(CorvelCommMessage* message) {
    if (!mChannel) return fail(ESHUTDOWN);
    return mChannel->receive(message);
}

int CorvelComm::replyToMessage(CorvelCommMessage* message, int replyCode, CorvelCommMessage*) {
    if (!mChannel) return fail(ENOTCONN);
    return mChannel->reply(message, replyCode);
}

int CorvelComm::receiveDMA(CorvelCommMessage* message) {
    if (!mChannel) return fail(ENOTCONN);
    return mChannel->receiveDma(message);
}

void CorvelComm::discardDMA(CorvelCommMessage* message) {
    if (mChannel) mChannel->discardDma(message);
}

int CorvelCommClient::open(CorvelService service, long timeoutMs) {
    // A closed channel is opened again in place: nothing uses it after close() returned.
    if (!mChannel) mChannel = std::make_unique<CorvelCommChannel>(false);
    return mChannel->openClient(service, timeoutMs);
}

int CorvelCommClient::close() {
    if (!mChannel) return 0;
    // The channel object stays: a receiveMessage still in another thread must see ESHUTDOWN.
    return mChannel->close();
}

int CorvelCommServer::open(CorvelService service, long) {
    if (!mChannel) mChannel = std::make_unique<CorvelCommChannel>(true);
    return mChannel->openServer(service);
}

int CorvelCommServer::close() {
    if (!mChannel) return 0;
    return mChannel->close();
}

}  // namespace android
