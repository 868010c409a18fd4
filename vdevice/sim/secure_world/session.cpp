/*
 * Decodes one request packet of a client connection and routes it to start, send or shutdown,
 * keeping per-connection state in Session. Each packet is a u32 operation and a u32 body length
 * that must equal the rest of the packet; the reply is always a u32 status followed by any answer.
 * A session must start an application before send works, and send maps the passed descriptors
 * through Mappings, which caches them by device, inode and size and evicts the least recently used
 * past sixteen.
 */
#include "session.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "kelvcom/protocol.h"

namespace sw {

namespace {

constexpr size_t kMaxMapped = 16;
constexpr size_t kMaxBufferLength = 64 << 20;
constexpr size_t kMaxBuffers = 4;

// Out-of-range reads yield 0 instead of failing, so callers still check sizes themselves.
uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= s.size()) memcpy(&v, s.data() + at, 4);
    return v;
}

void put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

// The name becomes a file name under the firmware directory, so a leading dot and any slash are
// rejected.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > kelvcom::kMaxName || name[0] == '.') return false;
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Body: the u32 at 4 is the directory length, then the directory, a u32 name length and the name,
// ending exactly at the body's end; with the 16-byte directory and a 5-byte name the body is
// 12+16+5 = 33 bytes.
int32_t start(const std::string& body, Session* s) {
    if (s->app) return -EALREADY;
    const uint32_t dirLen = get32(body, 4);
    if (dirLen > 4095 || 8 + static_cast<size_t>(dirLen) + 4 > body.size()) return -EINVAL;
    const std::string dir = body.substr(8, dirLen);
    const uint32_t nameLen = get32(body, 8 + dirLen);
    if (12 + static_cast<size_t>(dirLen) + nameLen != body.size()) return -EINVAL;
    const std::string name = body.substr(12 + dirLen, nameLen);
    // Applications come from the firmware directory only.
    if (dir != "/vendor/firmware" || !validName(name)) return -ENOENT;
    AppConfig config;
    if (int err = loadImage(s->firmwareDir + "/" + name + ".kapp", &config)) return err;
    s->app = makeApp(config, s->platform);
    return s->app ? 0 : -ENOEXEC;
}

// kSend: the answer after its status, or a negative errno.
int32_t send(const std::string& body, const std::vector<int>& fds, Session* s,
             std::string* answer) {
    if (!s->app) return -ENOTCONN;
    const uint32_t respLen = get32(body, 0), count = get32(body, 4);
    if (body.size() < 8 || respLen > kelvcom::kMaxArea || count > kMaxBuffers ||
        count != fds.size() || body.size() < 8 + 4ull * count) {
        return -EINVAL;
    }
    std::vector<uint8_t> area(body.begin() + 8 + 4 * count, body.end());
    std::vector<SharedBuffer> buffers;
    std::string patches;
    put32(&patches, count);
    // Each offset names 4 bytes in the area that are overwritten with the buffer's address, and
    // the offset/address pair is echoed ahead of the response so the caller sees what was patched.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = get32(body, 8 + 4 * i);
        SharedBuffer b;
        if (static_cast<uint64_t>(offset) + 4 > area.size() || !s->maps.map(fds[i], &b)) {
            return -EINVAL;
        }
        memcpy(area.data() + offset, &b.phys, 4);
        put32(&patches, offset);
        put32(&patches, b.phys);
        buffers.push_back(b);
    }
    std::vector<uint8_t> response(respLen, 0);
    if (int err = s->app->command(area, buffers, &response)) return err;
    *answer = patches;
    answer->append(reinterpret_cast<const char*>(response.data()), response.size());
    return 0;
}

}  // namespace

Mappings::~Mappings() {
    for (auto& m : mMaps) munmap(m.data, m.length);
}

bool Mappings::map(int fd, SharedBuffer* out) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<size_t>(st.st_size) > kMaxBufferLength) {
        return false;
    }
    for (auto it = mMaps.begin(); it != mMaps.end(); ++it) {
        if (it->dev == st.st_dev && it->ino == st.st_ino &&
            it->length == static_cast<size_t>(st.st_size)) {
            // Moving a hit to the front keeps the list in most-recently-used order, so eviction
            // from the back drops the least recently used mapping.
            mMaps.splice(mMaps.begin(), mMaps, it);
            *out = {it->phys, it->data, it->length};
            return true;
        }
    }
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, 0);
    if (p == MAP_FAILED) return false;
    if (mMaps.size() >= kMaxMapped) {
        munmap(mMaps.back().data, mMaps.back().length);
        mMaps.pop_back();
    }
    // An address of the secure world's own, page-aligned, unique among the mapped ones.
    const uint32_t phys = 0x80000000u + ((mNext++ % 0x7ffffu) << 12);
    mMaps.push_front(
            {st.st_dev, st.st_ino, static_cast<uint8_t*>(p), static_cast<size_t>(st.st_size), phys});
    *out = {phys, static_cast<uint8_t*>(p), static_cast<size_t>(st.st_size)};
    return true;
}

std::string handleRequest(const std::string& req, const std::vector<int>& fds, Session* s,
                          bool* end) {
    std::string answer;
    int32_t status;
    const uint32_t op = get32(req, 0);
    *end = false;
    if (req.size() < 8 || get32(req, 4) != req.size() - 8) {
        status = -EINVAL;
    } else if (op == kelvcom::kStart) {
        status = start(req.substr(8), s);
    } else if (op == kelvcom::kSend) {
        status = send(req.substr(8), fds, s, &answer);
    } else if (op == kelvcom::kShutdown) {
        s->app.reset();
        status = 0;
        *end = true;
    } else {
        status = -EINVAL;
    }
    std::string reply;
    put32(&reply, static_cast<uint32_t>(status));
    return reply + answer;
}

}  // namespace sw
