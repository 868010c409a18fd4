/*
 * Carries binder-style calls between processes over Unix stream sockets, one listening path per
 * process in kHwBinderDir. Each frame is a 32-byte FrameHeader followed by an optional parcel. On
 * the serving side, detached threads share one EPOLLONESHOT epoll: each first checks a peer's
 * greeting against its socket credentials, then dispatches transactions to exported BHwBinder
 * nodes and counts references per holder process. On the calling side, each remote process gets a
 * Remote whose oneway connection is watched for hangup to drive obituaries, while two-way calls
 * borrow pooled connections. ProcessState is a thin front over one lazily created Transport, whose
 * single lock guards its maps.
 */
#include "hwbinder/ProcessState.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hwbinder/IBinder.h"
#include "hwbinder/Parcel.h"

#define LOG_TAG "hwbinder"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)

namespace android {
namespace hardware {

namespace {

// serveFrame drops a connection on any other kind, and call() treats anything but kReply in answer
// to a two-way frame as a dead peer.
enum FrameKind : uint32_t {
    kHello = 1,        // node: the caller's endpoint; first frame of every connection
    kTransaction = 2,  // node, code, flags, a parcel
    kReply = 3,        // status, a parcel
    kAcquire = 4,      // node: a reference for the caller (two-way)
    kRelease = 5,      // node, code: how many references the caller gives back (oneway)
};

// Sent as raw bytes in host layout: six 4-byte fields then node at offset 24, with no padding.
// Fields a kind does not use are sent as 0.
struct FrameHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t code;
    uint32_t flags;
    int32_t status;
    uint32_t length;  // of the parcel that follows
    uint64_t node;
};
static_assert(sizeof(FrameHeader) == 32, "frame header is 32 bytes");

// Checked on every read; a mismatch yields -EPROTO and the connection is dropped, since the stream
// can no longer be split into frames.
constexpr uint32_t kFrameMagic = 0x31425748;  // "HWB1"
// 80u << 20 is 83,886,080 bytes. Both writeFrame and FrameReader::read apply it to the parcel
// length, not counting the 32-byte header.
constexpr uint32_t kMaxFrame = 80u << 20;     // a parcel's data and buffers, with room
// Applied as SO_RCVTIMEO in whole seconds (10000 / 1000 = 10 s). Accepted sockets block, so a peer
// that stalls mid-frame makes recv fail after 10 s and its connection is dropped.
constexpr int kPartialFrameTimeoutMs = 10000;

// The context manager gets a fixed name; any other endpoint becomes 16 zero-padded hex digits,
// e.g. 0x1234 gives kHwBinderDir + "/0000000000001234".
std::string endpointPath(uint64_t endpoint) {
    if (endpoint == kContextManagerEndpoint) return std::string(kHwBinderDir) + "/manager";
    char name[32];
    snprintf(name, sizeof(name), "/%016llx", static_cast<unsigned long long>(endpoint));
    return kHwBinderDir + std::string(name);
}

// Reads frames from a stream socket, with a buffer so a small frame costs one read.
class FrameReader {
  public:
    explicit FrameReader(int fd) : mFd(fd), mBuf(16384) {}
    // True when bytes of a later frame already sit in mBuf. serve() keeps reading while this
    // holds, because epoll will not report data that has already left the socket.
    bool buffered() const { return mStart < mEnd; }

    // A frame and the parcel it carries, read straight into the parcel's storage. 0 (with
    // *PARSED the parcel's own verdict), -ECONNRESET at the peer's end, -EPROTO for a frame
    // that is not one, or -errno.
    int read(FrameHeader* header, Parcel* parcel, status_t* parsed) {
        int r = readFull(header, sizeof(*header));
        if (r != 0) return r;
        // Nothing past the header has been consumed yet, but the caller drops the connection on
        // this error anyway.
        if (header->magic != kFrameMagic || header->length > kMaxFrame) return -EPROTO;
        *parsed = OK;
        // A frame with no parcel leaves PARCEL untouched.
        if (header->length == 0) return 0;
        uint8_t head[Parcel::kWireHeaderSize];
        if (header->length < sizeof(head)) return -EPROTO;
        if ((r = readFull(head, sizeof(head))) != 0) return r;
        size_t count, dataSize, buffersSize;
        // The declared length must match the parcel's own sizes exactly. Example: count 2,
        // dataSize 100, buffersSize 0 requires length = kWireHeaderSize + 8 + 100. Anything else
        // would leave the reader at an unknown place in the stream.
        if (Parcel::wireSizes(head, &count, &dataSize, &buffersSize) != OK ||
            header->length != sizeof(head) + 4 * count + dataSize + buffersSize) {
            return -EPROTO;  // the sizes disagree: where the next frame starts is unknown
        }
        std::vector<uint8_t> offsets(4 * count), data(dataSize), buffers(buffersSize);
        if ((r = readFull(offsets.data(), offsets.size())) != 0 ||
            (r = readFull(data.data(), data.size())) != 0 ||
            (r = readFull(buffers.data(), buffers.size())) != 0) {
            // A failure here leaves the stream mid-frame; serveFrame and call() both discard the
            // connection on a nonzero return.
            return r;
        }
        *parsed = parcel->setFromWireParts(offsets.data(), count, std::move(data),
                                           std::move(buffers));
        return 0;
    }

  private:
    // Serves bytes from mBuf first and refills it only once it is empty. Returns 0 only after
    // exactly N bytes have been delivered.
    int readFull(void* out, size_t n) {
        uint8_t* dst = static_cast<uint8_t*>(out);
        while (n > 0) {
            if (mStart < mEnd) {
                const size_t take = std::min(n, mEnd - mStart);
                memcpy(dst, mBuf.data() + mStart, take);
                mStart += take;
                dst += take;
                n -= take;
                continue;
            }
            mStart = mEnd = 0;
            // A large payload goes straight to its place.
            const bool direct = n >= mBuf.size();
            ssize_t got = recv(mFd, direct ? dst : mBuf.data(), direct ? n : mBuf.size(), 0);
            // recv returning 0 means the peer closed; serveFrame logs every other error but not
            // this one.
            if (got == 0) return -ECONNRESET;
            if (got < 0) {
                // EINTR is retried. The receive timeout surfaces here as -EAGAIN (or
                // -EWOULDBLOCK).
                if (errno == EINTR) continue;
                return -errno;
            }
            if (direct) {
                dst += got;
                n -= static_cast<size_t>(got);
            } else {
                mEnd = static_cast<size_t>(got);
            }
        }
        return 0;
    }

    int mFd;
    std::vector<uint8_t> mBuf;
    // [mStart, mEnd) is the unread part of mBuf; both go back to 0 whenever it empties.
    size_t mStart = 0, mEnd = 0;
};

// A frame with PARCEL (none when null), sent from the parcel's own storage.
int writeFrame(int fd, uint32_t kind, uint64_t node, uint32_t code, uint32_t flags,
               int32_t status, const Parcel* parcel) {
    // Gathers the header and the parcel's three parts without copying them. sendmsg is repeated
    // until everything is written, since a stream socket may accept only part.
    std::vector<uint8_t> head;
    size_t length = 0;
    if (parcel != nullptr) {
        head = parcel->wireHead();
        length = head.size() + parcel->wireData().size() + parcel->wireBuffers().size();
    }
    // Rejected before any byte is sent, so the stream stays aligned and the connection remains
    // usable.
    if (length > kMaxFrame) return -EMSGSIZE;
    FrameHeader h = {kFrameMagic, kind, code, flags, status, static_cast<uint32_t>(length), node};
    // With a null parcel only the header is sent and length is 0.
    struct iovec iov[4] = {{&h, sizeof(h)}, {}, {}, {}};
    size_t n = 1;
    if (parcel != nullptr) {
        iov[n++] = {head.data(), head.size()};
        iov[n++] = {const_cast<uint8_t*>(parcel->wireData().data()), parcel->wireData().size()};
        iov[n++] = {const_cast<uint8_t*>(parcel->wireBuffers().data()),
                    parcel->wireBuffers().size()};
    }
    size_t index = 0;
    while (index < n) {
        struct msghdr msg = {};
        msg.msg_iov = iov + index;
        msg.msg_iovlen = n - index;
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        size_t left = static_cast<size_t>(sent);
        while (index < n && left >= iov[index].iov_len) left -= iov[index++].iov_len;
        if (index < n) {
            iov[index].iov_base = static_cast<uint8_t*>(iov[index].iov_base) + left;
            iov[index].iov_len -= left;
        }
    }
    return 0;
}

// A connection this process opened to another's endpoint.
struct ClientConn {
    // Owns its fd and closes it on destruction, so dropping the unique_ptr ends the connection.
    explicit ClientConn(int f) : fd(f), reader(f) {}
    ~ClientConn() { close(fd); }
    int fd;
    FrameReader reader;
};

// Another process as seen by its callers here.
struct Remote {
    uint64_t endpoint = 0;
    // Guards only writes on the oneway socket, so frames from several threads do not interleave;
    // idle and dead are guarded by Transport::lock instead.
    std::mutex lock;  // the oneway connection
    // The first connection made to that process. It carries oneway transactions and kRelease
    // frames, which get no answer, and it is registered with the watcher, where its hangup reports
    // the death.
    std::unique_ptr<ClientConn> oneway;
    // Each pooled connection serves one two-way exchange at a time, so every reply read on it
    // belongs to the request just sent.
    std::vector<std::unique_ptr<ClientConn>> idle;  // under the transport's lock
    bool dead = false;
};

// A connection another process opened to this one.
struct ServerConn {
    // pid and uid come from SO_PEERCRED at accept; peer is the greeting's id and stays 0 until
    // greeted.
    explicit ServerConn(int f) : fd(f), reader(f) {}
    ~ServerConn() { close(fd); }
    int fd;
    FrameReader reader;
    bool greeted = false;
    uint64_t peer = 0;
    pid_t pid = 0;
    uid_t uid = 0;
};

// weak is set on export; strong pins the object while refs is non-empty. The node is erased when
// the last holder's count goes (kRelease) or when that holder's last connection closes.
struct Node {
    wp<BHwBinder> weak;
    sp<BHwBinder> strong;                // held while another process refers to it
    std::map<uint64_t, uint32_t> refs;  // by the endpoint that holds them
};

// Set only around object->transact in serveTransaction; zero means the thread is not serving a
// call.
thread_local pid_t tCallingPid = 0;
thread_local uid_t tCallingUid = 0;

class Transport {
  public:
    std::mutex lock;
    uint64_t endpoint = 0;
    uint64_t helloId = 0;  // who this process says it is to others: its pid in the high half
    int listenFd = -1;
    int epollFd = -1;
    int watchFd = -1;  // epoll of the oneway connections: their end is the other side's death
    std::thread watcher;

    // nodes and nodeIds map id to node and object pointer to id. Ids come from nextNode, starting
    // at 1.
    std::unordered_map<uint64_t, Node> nodes;
    std::unordered_map<const BHwBinder*, uint64_t> nodeIds;
    uint64_t nextNode = 1;
    std::unordered_map<int, std::unique_ptr<ServerConn>> serverConns;
    // Counts greeted connections per peer id. A peer's references are dropped only when its last
    // connection closes.
    std::map<uint64_t, int> peerConnections;

    std::map<uint64_t, std::shared_ptr<Remote>> remotes;
    // Weak, so proxies die normally; releaseProxy erases the entry once it can no longer be
    // promoted.
    std::map<std::pair<uint64_t, uint64_t>, wp<BpHwBinder>> proxies;

    bool configured = false;
    size_t maxThreads = 1;
    bool callerWillJoin = false;
    size_t started = 0;
    bool joinPending = false;

    // Example: pid 1234 (0x4D2) and random 0x9ABC give helloId 0x000004D200009ABC. The low half is
    // forced nonzero. endpoint defaults to it unless becomeContextManager replaced it, while
    // helloId keeps the pid for greetings.
    uint64_t ensureEndpointLocked() {
        if (helloId == 0) {
            std::random_device rd;
            uint32_t r = rd();
            if (r == 0) r = 1;
            helloId = (static_cast<uint64_t>(getpid()) << 32) | r;
        }
        if (endpoint == 0) endpoint = helloId;
        return endpoint;
    }

    // Idempotent once listening. The path is taken from endpoint at this moment, so
    // becomeContextManager must run first.
    status_t listenLocked() {
        if (listenFd >= 0) return OK;
        ensureEndpointLocked();
        // An error such as the directory already existing is ignored; bind reports any real
        // failure.
        mkdir(kHwBinderDir, 0755);
        const std::string path = endpointPath(endpoint);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -errno;
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // Removes a stale socket file left at this path, without which bind would fail with
        // EADDRINUSE.
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(fd, 64) != 0) {
            const int e = errno;
            LOGE("Cannot listen at %s: %s", path.c_str(), strerror(e));
            close(fd);
            return -e;
        }
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ev = {};
        // EPOLLONESHOT hands each readiness to one pool thread only. The fd stays disarmed until
        // re-armed, so frames on a connection are served in order by one thread at a time.
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        listenFd = fd;
        return OK;
    }

    // Threads are detached and never exit, so started only grows.
    void spawnLocked(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            ++started;
            std::thread([this] { serve(); }).detach();
        }
    }

    // Needed after every served event, since EPOLLONESHOT disabled the fd.
    void rearm(int fd) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.fd = fd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    }

    void serve() {
        for (;;) {
            struct epoll_event ev;
            int n = epoll_wait(epollFd, &ev, 1, -1);
            // EINTR and other failures just wait again.
            if (n <= 0) continue;
            if (ev.data.fd == listenFd) {
                acceptAll();
                continue;
            }
            // Used after the lock is released: while the fd is disarmed, no other thread is handed
            // it, and only this loop's dropConnection erases it.
            ServerConn* conn;
            {
                std::lock_guard<std::mutex> g(lock);
                auto it = serverConns.find(ev.data.fd);
                if (it == serverConns.end()) continue;
                conn = it->second.get();
            }
            bool keep = true;
            // Drains frames already buffered before re-arming, since epoll would not wake for
            // them.
            do {
                keep = serveFrame(conn);
            } while (keep && conn->reader.buffered());
            if (keep) {
                rearm(conn->fd);
            } else {
                dropConnection(conn->fd);
            }
        }
    }

    void acceptAll() {
        for (;;) {
            // The listening socket is non-blocking, so this loop ends at EAGAIN. Accepted sockets
            // omit SOCK_NONBLOCK and block, bounded by the receive timeout.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            struct ucred cred = {};
            socklen_t len = sizeof(cred);
            // If this fails, cred stays zeroed and pid 0 is recorded.
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            struct timeval tv = {kPartialFrameTimeoutMs / 1000, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            auto conn = std::make_unique<ServerConn>(fd);
            conn->pid = cred.pid;
            conn->uid = cred.uid;
            {
                std::lock_guard<std::mutex> g(lock);
                // Inserted before the fd is armed, so the thread that gets its first event always
                // finds it.
                serverConns[fd] = std::move(conn);
            }
            struct epoll_event ev = {};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.fd = fd;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        }
        // Re-arms the listening socket only after the backlog is drained.
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.fd = listenFd;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &ev);
    }

    void dropConnection(int fd) {
        // Objects whose last strong reference goes here may run destructors that call back into
        // the transport; they are destroyed at scope end, after the lock.
        std::vector<sp<BHwBinder>> released;  // destroyed outside the lock
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = serverConns.find(fd);
            if (it == serverConns.end()) return;
            epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
            const uint64_t peer = it->second->peer;
            const bool greeted = it->second->greeted;
            // Erasing destroys the ServerConn, which closes the fd after it has left epoll.
            serverConns.erase(it);
            // Ungreeted connections were never counted in peerConnections.
            if (greeted && --peerConnections[peer] == 0) {
                peerConnections.erase(peer);
                // That process is gone: so are its references.
                for (auto n = nodes.begin(); n != nodes.end();) {
                    n->second.refs.erase(peer);
                    // Nodes exported but never referenced (strong null) stay, so their ids remain
                    // valid.
                    if (n->second.refs.empty() && n->second.strong != nullptr) {
                        released.push_back(std::move(n->second.strong));
                        nodeIds.erase(released.back().get());
                        n = nodes.erase(n);
                    } else {
                        ++n;
                    }
                }
            }
        }
    }

    // Null when the id is unknown or the object has already gone.
    sp<BHwBinder> findNode(uint64_t id) {
        std::lock_guard<std::mutex> g(lock);
        auto it = nodes.find(id);
        if (it == nodes.end()) return nullptr;
        return it->second.weak.promote();
    }

    // Creates the node when missing, and pins the object with strong while any holder counts it.
    void addRefLocked(uint64_t id, const sp<BHwBinder>& object, uint64_t holder, uint32_t n) {
        Node& node = nodes[id];
        node.weak = object;
        node.strong = object;
        node.refs[holder] += n;
    }

    // False when the connection must be dropped.
    bool serveFrame(ServerConn* conn) {
        FrameHeader h;
        Parcel data;
        status_t parsed = OK;
        // Any read error ends the connection; a bad parcel inside an intact frame does not.
        int r = conn->reader.read(&h, &data, &parsed);
        if (r != 0) {
            if (r != -ECONNRESET) LOGW("Dropping a connection from pid %d: %s", conn->pid, strerror(-r));
            return false;
        }
        if (!conn->greeted) {
            // The endpoint names its process; a caller cannot speak for another.
            if (h.kind != kHello || static_cast<pid_t>(h.node >> 32) != conn->pid) {
                LOGW("Refusing a connection from pid %d: bad greeting", conn->pid);
                return false;
            }
            conn->greeted = true;
            conn->peer = h.node;
            std::lock_guard<std::mutex> g(lock);
            ++peerConnections[conn->peer];
            return true;
        }
        switch (h.kind) {
            case kTransaction:
                return serveTransaction(conn, h, data, parsed);
            // Sent by objectFor through call(), so it is answered. NAME_NOT_FOUND makes the caller
            // treat the object as dead.
            case kAcquire: {
                sp<BHwBinder> object = findNode(h.node);
                if (object != nullptr) {
                    std::lock_guard<std::mutex> g(lock);
                    addRefLocked(h.node, object, conn->peer, 1);
                }
                return writeFrame(conn->fd, kReply, 0, 0, 0,
                                  object != nullptr ? OK : NAME_NOT_FOUND, nullptr) == 0;
            }
            // code carries the count being returned, and it arrives on the oneway connection, so
            // it gets no answer. Unknown nodes or holders are ignored.
            case kRelease: {
                sp<BHwBinder> released;
                std::lock_guard<std::mutex> g(lock);
                auto it = nodes.find(h.node);
                if (it == nodes.end()) return true;
                auto ref = it->second.refs.find(conn->peer);
                if (ref == it->second.refs.end()) return true;
                // Saturating: held 3, released 5 gives 0 rather than wrapping.
                ref->second = h.code >= ref->second ? 0 : ref->second - h.code;
                if (ref->second == 0) it->second.refs.erase(ref);
                if (it->second.refs.empty()) {
                    released = std::move(it->second.strong);
                    if (released != nullptr) nodeIds.erase(released.get());
                    nodes.erase(it);
                }
                // released goes after the lock: declared before the guard.
                return true;
            }
            default:
                LOGW("Unknown frame %u from pid %d", h.kind, conn->pid);
                return false;
        }
    }

    bool serveTransaction(ServerConn* conn, const FrameHeader& h, Parcel& data, status_t parsed) {
        const bool oneway = (h.flags & IBinder::FLAG_ONEWAY) != 0;
        Parcel reply;
        // A transaction without a parcel is refused with BAD_VALUE.
        status_t status = h.length == 0 ? BAD_VALUE : parsed;
        if (status == OK) {
            // Marks the peer as sender, so binders inside resolve against it (see objectFor's
            // sender).
            data.setSender(conn->peer);
            sp<BHwBinder> object = findNode(h.node);
            if (object == nullptr) {
                status = DEAD_OBJECT;
            } else {
                tCallingPid = conn->pid;
                tCallingUid = conn->uid;
                status = object->transact(h.code, data, &reply, h.flags);
                tCallingPid = 0;
                tCallingUid = 0;
            }
        }
        // Oneway calls get no reply, so their status is discarded.
        if (oneway) return true;
        if (writeFrame(conn->fd, kReply, 0, 0, 0, status, &reply) != 0) return false;
        // Counted only after the reply went out, one reference for the caller per local binder in
        // it.
        countReferences(reply, conn->peer);
        return true;
    }

    void countReferences(const Parcel& parcel, uint64_t destination) {
        // Proxies are skipped; each occurrence of a local binder adds one reference, so a binder
        // sent twice adds 2.
        for (const sp<IBinder>& b : parcel.binders()) {
            BHwBinder* local = b->localBinder();
            if (local == nullptr) continue;
            std::lock_guard<std::mutex> g(lock);
            const uint64_t id = exportLocked(local);
            addRefLocked(id, local, destination, 1);
        }
    }

    uint64_t exportLocked(BHwBinder* object) {
        auto it = nodeIds.find(object);
        if (it != nodeIds.end()) {
            auto n = nodes.find(it->second);
            // Reuses the id only while the node still points at this very object, so an address
            // reused by a new object gets a fresh id.
            if (n != nodes.end() && n->second.weak.unsafe_get() == object) return it->second;
        }
        const uint64_t id = nextNode++;
        nodeIds[object] = id;
        // No strong reference yet; one is added when the id is first sent to another process.
        nodes[id].weak = object;
        return id;
    }

    // --- the calling side ---

    std::unique_ptr<ClientConn> connectTo(uint64_t to) {
        // Blocking with no timeout, so a two-way call waits as long as the server takes to reply.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", endpointPath(to).c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            return nullptr;
        }
        uint64_t self;
        {
            std::lock_guard<std::mutex> g(lock);
            ensureEndpointLocked();
            // The greeting carries helloId, not endpoint, so the context manager still presents
            // its pid-tagged id.
            self = helloId;
        }
        if (writeFrame(fd, kHello, self, 0, 0, 0, nullptr) != 0) {
            close(fd);
            return nullptr;
        }
        return std::make_unique<ClientConn>(fd);
    }

    // The live Remote for an endpoint, connected for oneway calls and watched; null when that
    // process cannot be reached.
    std::shared_ptr<Remote> remoteFor(uint64_t to) {
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = remotes.find(to);
            if (it != remotes.end()) return it->second;
        }
        auto conn = connectTo(to);
        if (conn == nullptr) return nullptr;
        auto remote = std::make_shared<Remote>();
        remote->endpoint = to;
        std::lock_guard<std::mutex> g(lock);
        auto it = remotes.find(to);
        if (it != remotes.end()) return it->second;  // another thread was quicker
        // The watcher thread starts with the first Remote and runs for the process's life.
        if (watchFd < 0) {
            watchFd = epoll_create1(EPOLL_CLOEXEC);
            watcher = std::thread([this] { watch(); });
            watcher.detach();
        }
        struct epoll_event ev = {};
        // Level-triggered with the endpoint as data. The server never writes on this connection,
        // so any readiness means it closed.
        ev.events = EPOLLRDHUP | EPOLLIN;
        ev.data.u64 = to;
        epoll_ctl(watchFd, EPOLL_CTL_ADD, conn->fd, &ev);
        remote->oneway = std::move(conn);
        remotes[to] = remote;
        return remote;
    }

    void watch() {
        for (;;) {
            struct epoll_event events[8];
            int n = epoll_wait(watchFd, events, 8, -1);
            // Repeated events are harmless: died() removes the fd from watchFd and returns early
            // once the Remote is gone.
            for (int i = 0; i < n; ++i) died(events[i].data.u64);
        }
    }

    // The process at TO is gone: its proxies here are dead and their recipients hear of it.
    void died(uint64_t to) {
        std::vector<sp<BpHwBinder>> dead;
        std::shared_ptr<Remote> remote;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = remotes.find(to);
            if (it == remotes.end()) return;
            remote = it->second;
            remotes.erase(it);
            remote->dead = true;
            epoll_ctl(watchFd, EPOLL_CTL_DEL, remote->oneway->fd, nullptr);
            remote->idle.clear();
            // Keys are ordered by (endpoint, node), so all of one endpoint's proxies are
            // contiguous from {to, 0}.
            for (auto p = proxies.lower_bound({to, 0}); p != proxies.end() && p->first.first == to;
                 ++p) {
                sp<BpHwBinder> proxy = p->second.promote();
                if (proxy != nullptr) dead.push_back(proxy);
            }
        }
        // Obituaries go out after the lock, since recipients may call back in.
        for (const auto& proxy : dead) proxy->sendObituary();
    }

    status_t transact(uint64_t to, uint64_t node, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags) {
        std::shared_ptr<Remote> remote = remoteFor(to);
        if (remote == nullptr) return DEAD_OBJECT;
        if (flags & IBinder::FLAG_ONEWAY) {
            std::lock_guard<std::mutex> g(remote->lock);
            if (remote->dead) return DEAD_OBJECT;
            // Any write failure is reported as DEAD_OBJECT; the watcher marks the Remote dead once
            // the hangup is seen.
            if (writeFrame(remote->oneway->fd, kTransaction, node, code, flags, 0, &data) != 0) {
                return DEAD_OBJECT;
            }
            // As with replies, references are added only once the frame is written.
            countReferences(data, to);
            return OK;
        }
        return call(remote, kTransaction, node, code, flags, &data, reply);
    }

    // A two-way exchange; SENT (a transaction's parcel) may be null for the transport's own.
    status_t call(const std::shared_ptr<Remote>& remote, uint32_t kind, uint64_t node,
                  uint32_t code, uint32_t flags, const Parcel* sent, Parcel* reply) {
        // Borrows a pooled connection or opens one. On any failure the unique_ptr closes it
        // instead of pooling it, since its stream position is unknown.
        std::unique_ptr<ClientConn> conn;
        {
            std::lock_guard<std::mutex> g(lock);
            if (remote->dead) return DEAD_OBJECT;
            if (!remote->idle.empty()) {
                conn = std::move(remote->idle.back());
                remote->idle.pop_back();
            }
        }
        if (conn == nullptr) conn = connectTo(remote->endpoint);
        if (conn == nullptr) return DEAD_OBJECT;
        if (writeFrame(conn->fd, kind, node, code, flags, 0, sent) != 0) return DEAD_OBJECT;
        if (sent != nullptr) countReferences(*sent, remote->endpoint);
        FrameHeader h;
        Parcel scratch;
        Parcel* into = reply != nullptr ? reply : &scratch;
        // Set before reading, so binders in the reply resolve against the remote.
        into->setSender(remote->endpoint);
        status_t parsed = OK;
        if (conn->reader.read(&h, into, &parsed) != 0 || h.kind != kReply) return DEAD_OBJECT;
        status_t status = h.status;
        // A parse failure replaces only an OK status; the remote's own error takes precedence.
        if (parsed != OK && status == OK) status = parsed;
        std::lock_guard<std::mutex> g(lock);
        // Back to the pool only after a complete reply; a connection to a dead Remote is closed
        // here.
        if (!remote->dead) remote->idle.push_back(std::move(conn));
        return status;
    }
};

Transport* gTransport = nullptr;
std::once_flag gTransportOnce;

// Every ProcessState entry point reaches the Transport through here.
Transport& transport() {
    std::call_once(gTransportOnce, [] {
        gTransport = new Transport;  // lives for the process: threads use it to the end
        // A child after fork() has none of the parent's threads, and its connections speak
        // for the parent: it starts afresh and leaves the parent's state alone.
        pthread_atfork(nullptr, nullptr, [] { gTransport = new Transport; });
    });
    return *gTransport;
}

}  // namespace

ProcessState& ProcessState::self() {
    // Holds no state of its own; everything lives in the Transport.
    static ProcessState* state = new ProcessState;
    return *state;
}

uint64_t ProcessState::endpoint() {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.lock);
    return t.ensureEndpointLocked();
}

// Refused once listening has started, because the socket path is chosen from endpoint at listen
// time.
status_t ProcessState::becomeContextManager(const sp<BHwBinder>& object) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.listenFd >= 0) return INVALID_OPERATION;
    t.ensureEndpointLocked();
    t.endpoint = kContextManagerEndpoint;
    status_t s = t.listenLocked();
    if (s != OK) return s;
    t.nodeIds[object.get()] = kContextManagerNode;
    Node& node = t.nodes[kContextManagerNode];
    node.weak = object;
    node.strong = object;
    // A kRelease or a peer's death only touches that peer's own holder entry, so this count under
    // holder 0 stays unless a peer's id is 0.
    node.refs[0] = 1;  // for good
    return OK;
}

// Only records the settings; startThreadPool and joinThreadPool apply them.
status_t ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool callerWillJoin) {
    if (maxThreads == 0) return BAD_VALUE;
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.lock);
    t.configured = true;
    t.maxThreads = maxThreads;
    t.callerWillJoin = callerWillJoin;
    return OK;
}

void ProcessState::startThreadPool() {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.listenLocked() != OK) return;
    // Example: maxThreads 4 with callerWillJoin gives 3. It only tops up to that number and never
    // stops threads; unconfigured means one.
    const size_t wanted = t.configured ? t.maxThreads - (t.callerWillJoin ? 1 : 0) : 1;
    if (t.started < wanted) t.spawnLocked(wanted - t.started);
}

void ProcessState::joinThreadPool() {
    Transport& t = transport();
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (t.listenLocked() != OK) return;
        t.joinPending = true;
        // Unconfigured, the joining caller is the only server thread. joinPending keeps
        // exportObject from adding one.
        const size_t others = t.configured ? t.maxThreads - (t.callerWillJoin ? 1 : 0) : 0;
        if (t.started < others) t.spawnLocked(others - t.started);
    }
    // Never returns: the caller becomes a pool thread.
    t.serve();
}

uint64_t ProcessState::exportObject(const sp<BHwBinder>& object) {
    Transport& t = transport();
    std::lock_guard<std::mutex> g(t.lock);
    // The id is returned even if listening failed.
    if (t.listenLocked() == OK && !t.configured && t.started == 0 && !t.joinPending) {
        // Nothing would serve calls to it otherwise.
        t.spawnLocked(1);
    }
    return t.exportLocked(object.get());
}

sp<IBinder> ProcessState::objectFor(uint64_t endpoint, uint64_t node, uint64_t sender) {
    Transport& t = transport();
    // endpoint() takes the lock itself, so it is called before t.lock is held. A local id may
    // yield null if the object has gone.
    if (endpoint == this->endpoint()) {
        sp<BHwBinder> local = t.findNode(node);
        return local;
    }
    sp<BpHwBinder> proxy;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.proxies.find({endpoint, node});
        if (it != t.proxies.end()) proxy = it->second.promote();
        if (proxy == nullptr) {
            proxy = new BpHwBinder(endpoint, node);
            t.proxies[{endpoint, node}] = proxy;
        }
    }
    std::shared_ptr<Remote> remote = t.remoteFor(endpoint);
    // An unreachable owner gives a proxy that is already dead instead of null.
    if (remote == nullptr) {
        proxy->sendObituary();
        return proxy;
    }
    // The owner counted this reference in countReferences when it sent it here, so no kAcquire
    // round trip is needed. A binder passed on by a third process must be acquired from its owner.
    if (sender == endpoint) {
        proxy->addOwnerReference();  // the owner counted it when it sent it
    } else if (t.call(remote, kAcquire, node, 0, 0, nullptr, nullptr) == OK) {
        proxy->addOwnerReference();
    } else {
        proxy->sendObituary();  // gone before we could hold it
    }
    return proxy;
}

status_t ProcessState::transact(uint64_t endpoint, uint64_t node, uint32_t code,
                                const Parcel& data, Parcel* reply, uint32_t flags) {
    return transport().transact(endpoint, node, code, data, reply, flags);
}

void ProcessState::releaseProxy(uint64_t endpoint, uint64_t node, uint32_t refs) {
    Transport& t = transport();
    std::shared_ptr<Remote> remote;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.proxies.find({endpoint, node});
        // Only a proxy that can no longer be promoted is erased, so a newer proxy at the same key
        // survives.
        if (it != t.proxies.end() && it->second.promote() == nullptr) t.proxies.erase(it);
        auto r = t.remotes.find(endpoint);
        if (r != t.remotes.end()) remote = r->second;
    }
    // Nothing is sent for a count of 0 or without a live Remote; the owner drops this process's
    // references when its connections close.
    if (remote == nullptr || refs == 0) return;
    std::lock_guard<std::mutex> g(remote->lock);
    if (!remote->dead) writeFrame(remote->oneway->fd, kRelease, node, refs, 0, 0, nullptr);
}

// Outside a served call, this process's own pid and uid are reported; the uid test also uses
// tCallingPid.
pid_t IPCThreadState::getCallingPid() { return tCallingPid ? tCallingPid : getpid(); }
uid_t IPCThreadState::getCallingUid() { return tCallingPid ? tCallingUid : getuid(); }

}  // namespace hardware
}  // namespace android
