/*
 * Implements the client library over the seqpacket protocol: each handle owns one connection, a
 * page-aligned command buffer and a reusable answer buffer. exchange sends one request, waits for
 * one answer under the socket's receive timeout and splits off the status word; transport failures
 * and malformed answers go through lose, after which every call on the handle returns -EPIPE. The
 * two send calls share send, which checks offsets, passes descriptors, writes the returned
 * physical addresses into the command area and copies the response. Shutdown frees the handle even
 * when the connection is already lost.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KelvComAPI.h"
#include "kelvcom/protocol.h"
#include "unix_socket.h"

namespace {

// Room for the status and count words, the pairs of offset and address that the four descriptor
// slots allow, and the largest response area.
constexpr size_t kAnswerRoom = 16 + 8 * 4 + kelvcom::kMaxArea;

// Appends the four bytes of v as they lie in memory.
void put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

uint32_t get32(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The secure world is gone or broken: the handle stays unusable.
int lose(struct KelvComHandle* h) {
    // Later calls see sock below 0: exchange returns -EPIPE at once and shutdown skips its
    // request.
    if (h->sock >= 0) close(h->sock);
    h->sock = -1;
    return -EPIPE;
}

// One request and its answer. 0 with the answer's body after its status, or -errno.
int exchange(struct KelvComHandle* h, const std::string& request, const std::vector<int>& fds,
             std::string* answer, int* status) {
    if (h->sock < 0) return -EPIPE;
    int err = vdev::sendPacket(h->sock, request, fds);
    // Bad arguments or an oversized packet leave the connection usable; any other send failure
    // loses it.
    if (err < 0) return err == -EINVAL || err == -EMSGSIZE ? err : lose(h);
    // The socket's receive timeout bounds the wait.
    const int n = vdev::recvPacketInto(h->sock, reinterpret_cast<char*>(h->answer), kAnswerRoom,
                                       nullptr, 0);
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
        lose(h);  // a late answer would be taken for the next one
        return -ETIMEDOUT;
    }
    // An answer too short to hold its status is malformed.
    if (n < 4) return lose(h);
    const char* packet = reinterpret_cast<const char*>(h->answer);
    *status = static_cast<int32_t>(get32(packet));
    answer->assign(packet + 4, static_cast<size_t>(n) - 4);
    return 0;
}

}  // namespace

int KelvCom_start_app(struct KelvComHandle** handle, const char* path, const char* appname,
                      uint32_t sb_size) {
    if (handle == nullptr || path == nullptr || appname == nullptr || sb_size == 0 ||
        sb_size > kelvcom::kMaxArea || strlen(path) > 4095 ||
        strlen(appname) > kelvcom::kMaxName) {
        return -EINVAL;
    }
    int sock = vdev::connectSeqpacket(kelvcom::kSocketPath);
    // A missing socket means no secure world is running.
    if (sock < 0) return sock == -ENOENT ? -ECONNREFUSED : sock;
    auto* h = static_cast<struct KelvComHandle*>(calloc(1, sizeof(struct KelvComHandle)));
    void* buffer = nullptr;
    // Rounds the command area up to whole pages: 5000 becomes 8192.
    const size_t rounded = (sb_size + 4095) & ~size_t{4095};
    if (h == nullptr || posix_memalign(&buffer, 4096, rounded) != 0 ||
        (h->answer = static_cast<unsigned char*>(malloc(kAnswerRoom))) == nullptr) {
        // h comes from calloc, so its buffer pointers are null here and freeing them does nothing.
        if (h != nullptr) free(h->ion_sbuffer);
        free(buffer);
        free(h);
        close(sock);
        return -ENOMEM;
    }
    vdev::setReceiveTimeout(sock, kelvcom::kAnswerTimeoutMs);
    memset(buffer, 0, rounded);
    h->ion_sbuffer = static_cast<unsigned char*>(buffer);
    h->sock = sock;
    h->sbuf_len = sb_size;
    std::string body;
    put32(&body, sb_size);
    put32(&body, static_cast<uint32_t>(strlen(path)));
    body += path;
    put32(&body, static_cast<uint32_t>(strlen(appname)));
    body += appname;
    std::string request;
    put32(&request, kelvcom::kStart);
    put32(&request, static_cast<uint32_t>(body.size()));
    request += body;
    std::string answer;
    int status = 0;
    int err = exchange(h, request, {}, &answer, &status);
    // A transport error wins; otherwise the secure world's own status decides.
    if (err == 0) err = status;
    // On failure everything is freed and *handle is left untouched.
    if (err != 0) {
        if (h->sock >= 0) close(h->sock);
        free(h->ion_sbuffer);
        free(h->answer);
        free(h);
        return err;
    }
    *handle = h;
    return 0;
}

int KelvCom_shutdown_app(struct KelvComHandle** handle) {
    if (handle == nullptr || *handle == nullptr) return -EINVAL;
    struct KelvComHandle* h = *handle;
    int result = 0;
    if (h->sock >= 0) {
        std::string request;
        put32(&request, kelvcom::kShutdown);
        put32(&request, 0);
        std::string answer;
        int status = 0;
        result = exchange(h, request, {}, &answer, &status);
        if (result == 0) result = status;
        // exchange may already have closed the socket through lose.
        if (h->sock >= 0) close(h->sock);
    } else {
        // A handle lost earlier still gets freed, but reports -EPIPE.
        result = -EPIPE;
    }
    free(h->ion_sbuffer);
    free(h->answer);
    free(h);
    *handle = nullptr;
    return result;
}

static int send(struct KelvComHandle* h, void* send_buf, uint32_t sbuf_len, void* resp_buf,
                uint32_t rbuf_len, const struct KelvCom_ion_fd_info* info) {
    if (h == nullptr || send_buf == nullptr || (resp_buf == nullptr && rbuf_len != 0) ||
        sbuf_len > kelvcom::kMaxArea || rbuf_len > kelvcom::kMaxArea) {
        return -EINVAL;
    }
    std::vector<int> fds;
    std::vector<uint32_t> offsets;
    if (info != nullptr) {
        for (const auto& e : info->data) {
            // Only entries with a positive descriptor travel; their order sets the order of
            // offsets and descriptors.
            if (e.fd <= 0) continue;
            // Each address is four bytes and must fit in the command area, summed in 64 bits so a
            // huge offset cannot wrap: with sbuf_len 16, offset 12 passes and 13 fails.
            if (static_cast<uint64_t>(e.cmd_buf_offset) + 4 > sbuf_len) return -EINVAL;
            fds.push_back(e.fd);
            offsets.push_back(e.cmd_buf_offset);
        }
    }
    std::string body;
    put32(&body, rbuf_len);
    put32(&body, static_cast<uint32_t>(offsets.size()));
    for (uint32_t o : offsets) put32(&body, o);
    body.append(static_cast<const char*>(send_buf), sbuf_len);
    std::string request;
    put32(&request, kelvcom::kSend);
    put32(&request, static_cast<uint32_t>(body.size()));
    request += body;
    std::string answer;
    int status = 0;
    if (int err = exchange(h, request, fds, &answer, &status)) return err;
    if (status != 0) return status;
    // Addresses of the shared buffers, then the response area.
    if (answer.size() < 4) return lose(h);
    const uint32_t patches = get32(answer.data());
    // The answer must carry exactly one pair per offset sent, in the same order, or it is treated
    // as a broken secure world.
    if (patches != offsets.size() || answer.size() < 4 + 8ull * patches) return lose(h);
    for (uint32_t i = 0; i < patches; ++i) {
        const uint32_t offset = get32(answer.data() + 4 + 8 * i);
        if (offset != offsets[i]) return lose(h);
        // Writes the four address bytes into the caller's command buffer at the offset it named.
        memcpy(static_cast<char*>(send_buf) + offset, answer.data() + 8 + 8 * i, 4);
    }
    const size_t at = 4 + 8ull * patches;
    // Copies what fits: with rbuf_len 64 and 100 response bytes only 64 are copied; a shorter
    // response leaves the rest of resp_buf untouched.
    const size_t n = std::min<size_t>(rbuf_len, answer.size() - at);
    if (n > 0) memcpy(resp_buf, answer.data() + at, n);
    return 0;
}

int KelvCom_send_cmd(struct KelvComHandle* handle, void* send_buf, uint32_t sbuf_len,
                     void* resp_buf, uint32_t rbuf_len) {
    return send(handle, send_buf, sbuf_len, resp_buf, rbuf_len, nullptr);
}

int KelvCom_send_modified_cmd(struct KelvComHandle* handle, void* send_buf, uint32_t sbuf_len,
                              void* resp_buf, uint32_t rbuf_len,
                              struct KelvCom_ion_fd_info* ifd_data) {
    return send(handle, send_buf, sbuf_len, resp_buf, rbuf_len, ifd_data);
}
