// The secure world of a virtual device: a process of its own, in a sandbox of its own, that
// loads trusted applications from verified images and serves libKelvComAPI's connections.
//
//   kelvcom_secure_world --socket PATH --sensor PATH --faults PATH --firmware DIR
#include <errno.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "kelvcom/protocol.h"
#include "trusted_app.h"
#include "unix_socket.h"

namespace {

constexpr int kMaxConnections = 16;
constexpr size_t kMaxMapped = 16;
constexpr size_t kMaxBufferLength = 64 << 20;
constexpr size_t kMaxBuffers = 4;

std::string gFirmwareDir;
sw::Platform gPlatform;
std::atomic<int> gConnections{0};

uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= s.size()) memcpy(&v, s.data() + at, 4);
    return v;
}

void put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

bool validName(const std::string& name) {
    if (name.empty() || name.size() > kelvcom::kMaxName || name[0] == '.') return false;
    for (char c : name) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Shared buffers stay mapped while they are used, by the identity of their memory.
class Mappings {
  public:
    ~Mappings() {
        for (auto& m : mMaps) munmap(m.data, m.length);
    }
    // The buffer behind `fd`, mapped; false when it is not a shareable buffer.
    bool map(int fd, sw::SharedBuffer* out) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
            static_cast<size_t>(st.st_size) > kMaxBufferLength) {
            return false;
        }
        for (auto it = mMaps.begin(); it != mMaps.end(); ++it) {
            if (it->dev == st.st_dev && it->ino == st.st_ino &&
                it->length == static_cast<size_t>(st.st_size)) {
                mMaps.splice(mMaps.begin(), mMaps, it);
                *out = {it->phys, it->data, it->length};
                return true;
            }
        }
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        if (mMaps.size() >= kMaxMapped) {
            munmap(mMaps.back().data, mMaps.back().length);
            mMaps.pop_back();
        }
        // An address of the secure world's own, page-aligned, unique among the mapped ones.
        const uint32_t phys = 0x80000000u + ((mNext++ % 0x7ffffu) << 12);
        mMaps.push_front({st.st_dev, st.st_ino, static_cast<uint8_t*>(p),
                          static_cast<size_t>(st.st_size), phys});
        *out = {phys, static_cast<uint8_t*>(p), static_cast<size_t>(st.st_size)};
        return true;
    }

  private:
    struct Map {
        dev_t dev;
        ino_t ino;
        uint8_t* data;
        size_t length;
        uint32_t phys;
    };
    std::list<Map> mMaps;
    uint32_t mNext = 1;
};

int32_t start(const std::string& body, std::unique_ptr<sw::TrustedApp>* app) {
    if (*app) return -EALREADY;
    const uint32_t dirLen = get32(body, 4);
    if (dirLen > 4095 || 8 + static_cast<size_t>(dirLen) + 4 > body.size()) return -EINVAL;
    const std::string dir = body.substr(8, dirLen);
    const uint32_t nameLen = get32(body, 8 + dirLen);
    if (12 + static_cast<size_t>(dirLen) + nameLen != body.size()) return -EINVAL;
    const std::string name = body.substr(12 + dirLen, nameLen);
    // Applications come from the firmware directory only.
    if (dir != "/vendor/firmware" || !validName(name)) return -ENOENT;
    sw::AppConfig config;
    if (int err = sw::loadImage(gFirmwareDir + "/" + name + ".kapp", &config)) return err;
    *app = sw::makeApp(config, &gPlatform);
    return *app ? 0 : -ENOEXEC;
}

// kSend: the answer after its status, or a negative errno.
int32_t send(const std::string& body, std::vector<int>& fds, sw::TrustedApp* app, Mappings& maps,
             std::string* answer) {
    if (app == nullptr) return -ENOTCONN;
    const uint32_t respLen = get32(body, 0), count = get32(body, 4);
    if (body.size() < 8 || respLen > kelvcom::kMaxArea || count > kMaxBuffers ||
        count != fds.size() || body.size() < 8 + 4ull * count) {
        return -EINVAL;
    }
    std::vector<uint8_t> area(body.begin() + 8 + 4 * count, body.end());
    std::vector<sw::SharedBuffer> buffers;
    std::string patches;
    put32(&patches, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = get32(body, 8 + 4 * i);
        sw::SharedBuffer b;
        if (static_cast<uint64_t>(offset) + 4 > area.size() || !maps.map(fds[i], &b)) {
            return -EINVAL;
        }
        memcpy(area.data() + offset, &b.phys, 4);
        put32(&patches, offset);
        put32(&patches, b.phys);
        buffers.push_back(b);
    }
    std::vector<uint8_t> response(respLen, 0);
    if (int err = app->command(area, buffers, &response)) return err;
    *answer = patches;
    answer->append(reinterpret_cast<const char*>(response.data()), response.size());
    return 0;
}

void serve(int fd) {
    std::unique_ptr<sw::TrustedApp> app;
    Mappings maps;
    std::vector<char> packet(16 + 4 * kMaxBuffers + kelvcom::kMaxArea);
    for (;;) {
        std::vector<int> fds;
        const int n = vdev::recvPacketInto(fd, packet.data(), packet.size(), &fds, 0);
        if (n <= 0) break;
        const std::string req(packet.data(), static_cast<size_t>(n));
        std::string answer;
        int32_t status;
        const uint32_t op = get32(req, 0);
        if (req.size() < 8 || get32(req, 4) != req.size() - 8) {
            status = -EINVAL;
        } else if (op == kelvcom::kStart) {
            status = start(req.substr(8), &app);
        } else if (op == kelvcom::kSend) {
            status = send(req.substr(8), fds, app.get(), maps, &answer);
        } else if (op == kelvcom::kShutdown) {
            app.reset();
            status = 0;
        } else {
            status = -EINVAL;
        }
        for (int f : fds) close(f);
        std::string reply;
        put32(&reply, static_cast<uint32_t>(status));
        reply += answer;
        if (vdev::sendPacket(fd, reply) < 0 || op == kelvcom::kShutdown) break;
    }
    close(fd);
    --gConnections;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--socket") socketPath = argv[i + 1];
        if (a == "--sensor") gPlatform.sensorSocket = argv[i + 1];
        if (a == "--faults") gPlatform.faultsFile = argv[i + 1];
        if (a == "--firmware") gFirmwareDir = argv[i + 1];
    }
    if (socketPath.empty() || gFirmwareDir.empty()) {
        fprintf(stderr, "usage: kelvcom_secure_world --socket PATH --sensor PATH --faults PATH "
                        "--firmware DIR\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    gPlatform.hwAuthKey.resize(32);
    if (RAND_bytes(gPlatform.hwAuthKey.data(), 32) != 1) return 1;
    unlink(socketPath.c_str());
    int listenFd = vdev::listenSeqpacket(socketPath);
    if (listenFd < 0) {
        fprintf(stderr, "secure world: cannot listen at %s: %s\n", socketPath.c_str(),
                strerror(-listenFd));
        return 1;
    }
    fprintf(stderr, "secure world: up\n");
    for (;;) {
        int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        if (gConnections >= kMaxConnections) {
            close(c);
            continue;
        }
        ++gConnections;
        std::thread(serve, c).detach();
    }
}
