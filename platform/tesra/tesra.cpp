#include "tesra/tesra.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tesra/tesra_wire.h"
#include "unix_socket.h"

struct tesra_handle_s {
    int fd = -1;
    int wakeFd = -1;  // eventfd: queued writable callbacks, or closing
    tesra_notify_data_cb notify = nullptr;
    intptr_t context = 0;
    std::thread reader;
    std::mutex lock;  // guards the queue and closing
    std::deque<std::function<void()>> queue;
    bool closing = false;
    bool closedFromCallback = false;  // the reader thread frees the handle when it returns
};

namespace {

std::mutex gHandlesLock;
std::set<tesra_handle_s*> gHandles;  // the open ones; anything else is refused

// How long a would-block open keeps trying before it gives up, and how often.
constexpr int kRetryForMs = 120000;
constexpr int kRetryEveryMs = 100;

// Connects and asks whether the service is up: the socket, or -1 with *code set.
int connectHub(int* code) {
    int fd = vdev::connectSeqpacket(TESRA_SOCKET_PATH);
    if (fd < 0) {
        *code = fd == -ENOENT || fd == -ECONNREFUSED ? TESRA_EWOULDBLOCK : TESRA_EFAILED;
        return -1;
    }
    tesra_wire::Header hello = {0, 0, 0, 0, tesra_wire::kHello};
    std::string answer;
    if (send(fd, &hello, sizeof(hello), MSG_NOSIGNAL) != sizeof(hello) ||
        vdev::recvPacket(fd, &answer) <= 0 || answer.size() != sizeof(hello) + 1 ||
        static_cast<uint8_t>(answer[sizeof(hello) - 1]) != tesra_wire::kHelloAnswer) {
        close(fd);
        *code = TESRA_EWOULDBLOCK;
        return -1;
    }
    if (answer.back() != 1) {
        close(fd);
        *code = TESRA_EWOULDBLOCK;
        return -1;
    }
    return fd;
}

// After a callback: false to go on; true when the handle is closing, and then freed here
// when the callback itself closed it (nobody else will).
bool closedDuringCallback(tesra_handle_s* h) {
    bool closing, self;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        closing = h->closing;
        self = h->closedFromCallback;
    }
    if (closing && self) {
        close(h->fd);
        close(h->wakeFd);
        delete h;
    }
    return closing;
}

// The largest message: a header and a body of the largest size the header can give.
constexpr size_t kMaxPacket = sizeof(tesra_wire::Header) + UINT16_MAX;

void readerLoop(tesra_handle_s* h) {
    while (true) {
        struct pollfd pfds[2] = {{h->fd, POLLIN, 0}, {h->wakeFd, POLLIN, 0}};
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pfds[1].revents) {
            uint64_t n;
            (void)!read(h->wakeFd, &n, sizeof(n));
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> guard(h->lock);
                if (h->closing) return;
                jobs.swap(h->queue);
            }
            for (auto& job : jobs) {
                job();
                if (closedDuringCallback(h)) return;
            }
        }
        if (!pfds[0].revents) continue;
        std::string packet;
        int n = vdev::recvPacket(h->fd, &packet, nullptr, kMaxPacket);
        if (n == -EMSGSIZE) continue;  // larger than any message: dropped
        if (n <= 0) {
            std::lock_guard<std::mutex> guard(h->lock);
            if (h->closing) return;
            break;
        }
        tesra_wire::Header wire;
        const uint8_t* bytes = nullptr;
        size_t bodySize = 0;
        if (!tesra_wire::parsePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                                     &wire, &bytes, &bodySize)) {
            continue;  // a damaged packet is dropped
        }
        tesra_msg_header_s header = {wire.service, wire.msgId, wire.size, wire.txn};
        void* body = nullptr;
        if (bodySize > 0) {
            body = malloc(bodySize);
            if (body == nullptr) continue;
            memcpy(body, bytes, bodySize);
        }
        h->notify(h->context, &header, static_cast<tesra_msg_type_e>(wire.type), body);
        if (closedDuringCallback(h)) return;
    }
    h->notify(h->context, nullptr, TESRA_MSG_TYPE_BROKEN_PIPE, nullptr);
    closedDuringCallback(h);
}

}  // namespace

extern "C" {

int tesra_init(void) { return TESRA_NO_ERR; }

int tesra_open(tesra_handle_s** handle, tesra_notify_data_cb notify_cb, intptr_t cb_data) {
    if (handle == nullptr || notify_cb == nullptr) return TESRA_EBAD_PARAM;
    int code = 0;
    int fd = connectHub(&code);
    if (fd < 0) {
        if (code == TESRA_EWOULDBLOCK) {
            // Tell the caller once the service is up; it then opens again.
            std::thread([notify_cb, cb_data] {
                for (int waited = 0; waited < kRetryForMs; waited += kRetryEveryMs) {
                    usleep(kRetryEveryMs * 1000);
                    int c = 0;
                    int probe = connectHub(&c);
                    if (probe >= 0) {
                        close(probe);
                        notify_cb(cb_data, nullptr, TESRA_MSG_TYPE_RETRY_OPEN, nullptr);
                        return;
                    }
                }
            }).detach();
        }
        return code;
    }
    auto* h = new (std::nothrow) tesra_handle_s;
    if (h == nullptr) {
        close(fd);
        return TESRA_ENOMEM;
    }
    h->fd = fd;
    h->wakeFd = eventfd(0, EFD_CLOEXEC);
    h->notify = notify_cb;
    h->context = cb_data;
    {
        std::lock_guard<std::mutex> guard(gHandlesLock);
        gHandles.insert(h);
    }
    // The handle is stored before any callback can run: callbacks may read it.
    *handle = h;
    h->reader = std::thread(readerLoop, h);
    return TESRA_NO_ERR;
}

int tesra_close(tesra_handle_s* handle) {
    {
        std::lock_guard<std::mutex> guard(gHandlesLock);
        if (handle == nullptr || gHandles.erase(handle) == 0) return TESRA_EBAD_PARAM;
    }
    const bool fromCallback = handle->reader.get_id() == std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(handle->lock);
        handle->closing = true;
        handle->closedFromCallback = fromCallback;
    }
    uint64_t one = 1;
    (void)!write(handle->wakeFd, &one, sizeof(one));
    shutdown(handle->fd, SHUT_RDWR);
    if (fromCallback) {
        // The reader loop is below this call on the stack: it frees the handle once the
        // callback returns.
        handle->reader.detach();
        return TESRA_NO_ERR;
    }
    handle->reader.join();
    close(handle->fd);
    close(handle->wakeFd);
    delete handle;
    return TESRA_NO_ERR;
}

int tesra_write(tesra_handle_s* handle, tesra_msg_header_s* msg_hdr, void* msg_ptr) {
    if (msg_hdr == nullptr || (msg_hdr->msg_size > 0 && msg_ptr == nullptr)) {
        return TESRA_EBAD_PARAM;
    }
    std::lock_guard<std::mutex> guard(gHandlesLock);
    if (handle == nullptr || gHandles.count(handle) == 0) return TESRA_EBAD_PARAM;
    std::string packet(sizeof(tesra_wire::Header) + msg_hdr->msg_size, '\0');
    tesra_wire::Header wire = {msg_hdr->service_number, msg_hdr->msg_id, msg_hdr->msg_size,
                               msg_hdr->txn_id, TESRA_MSG_TYPE_REQ};
    memcpy(&packet[0], &wire, sizeof(wire));
    if (msg_hdr->msg_size > 0) memcpy(&packet[sizeof(wire)], msg_ptr, msg_hdr->msg_size);
    ssize_t n = send(handle->fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(packet.size())) {
        return errno == EAGAIN ? TESRA_EWOULDBLOCK : TESRA_EBROKEN_PIPE;
    }
    free(msg_ptr);
    return TESRA_NO_ERR;
}

int tesra_writable(tesra_handle_s* handle, tesra_write_cb write_cb, intptr_t cb_data,
                   uint32_t service_number) {
    if (write_cb == nullptr) return TESRA_EBAD_PARAM;
    std::lock_guard<std::mutex> guard(gHandlesLock);
    if (handle == nullptr || gHandles.count(handle) == 0) return TESRA_EBAD_PARAM;
    {
        std::lock_guard<std::mutex> lock(handle->lock);
        handle->queue.push_back(
                [write_cb, cb_data, service_number] { write_cb(cb_data, service_number); });
    }
    uint64_t one = 1;
    (void)!write(handle->wakeFd, &one, sizeof(one));
    return TESRA_NO_ERR;
}

int tesra_alloc_msg_buf(tesra_handle_s* handle, uint16_t size, void** buf) {
    if (buf == nullptr) return TESRA_EBAD_PARAM;
    {
        std::lock_guard<std::mutex> guard(gHandlesLock);
        if (handle == nullptr || gHandles.count(handle) == 0) return TESRA_EBAD_PARAM;
    }
    // Zeroed: callers write only the fields they use.
    *buf = calloc(1, size > 0 ? size : 1);
    return *buf != nullptr ? TESRA_NO_ERR : TESRA_ENOMEM;
}

void tesra_free_msg_buf(tesra_handle_s* /*handle*/, void* buf) { free(buf); }

}  // extern "C"
