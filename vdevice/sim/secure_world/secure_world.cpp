// The secure world of a virtual device: a process of its own, in a sandbox of its own, that
// loads trusted applications from verified images and serves libKelvComAPI's connections.
//
//   kelvcom_secure_world --socket PATH --sensor PATH --faults PATH --firmware DIR
#include <errno.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "kelvcom/protocol.h"
#include "session.h"
#include "trusted_app.h"
#include "unix_socket.h"

namespace {

// Connections beyond this count are accepted and then closed at once.
constexpr int kMaxConnections = 16;

std::string gFirmwareDir;
sw::Platform gPlatform;
std::atomic<int> gConnections{0};

// Handles one client connection on its own thread until the peer closes, a read or write fails, or
// a shutdown request sets end; each connection has its own Session, so its started application and
// mappings are dropped when the thread returns.
void serve(int fd) {
    sw::Session session;
    session.firmwareDir = gFirmwareDir;
    session.platform = &gPlatform;
    // Room for the 16-byte request header and body prefix plus four buffer offsets ahead of the
    // largest command area.
    std::vector<char> packet(16 + 4 * 4 + kelvcom::kMaxArea);
    for (;;) {
        std::vector<int> fds;
        const int n = vdev::recvPacketInto(fd, packet.data(), packet.size(), &fds, 0);
        if (n <= 0) break;
        bool end = false;
        const std::string reply =
                sw::handleRequest(std::string(packet.data(), static_cast<size_t>(n)), fds,
                                  &session, &end);
        // handleRequest leaves the received descriptors open, so they are closed here after every
        // request; mappings already made from them stay valid after the close.
        for (int f : fds) close(f);
        if (vdev::sendPacket(fd, reply) < 0 || end) break;
    }
    close(fd);
    --gConnections;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath;
    // Options are read in flag/value pairs; unknown flags are skipped and a trailing flag without
    // a value is ignored.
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
    // Without this, sending a reply to a peer that has gone away would kill the process instead of
    // making sendPacket fail.
    signal(SIGPIPE, SIG_IGN);
    gPlatform.hwAuthKey.resize(32);
    // A fresh random key on each start, so tokens issued before a restart no longer verify.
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
