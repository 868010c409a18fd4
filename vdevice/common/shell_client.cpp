/*
 * Runs a command on a device through its shell socket: it connects, sends the encoded request
 * together with the caller's three descriptors, and then waits. Signals the caller receives
 * meanwhile are forwarded as signal packets, and the first reply packet decides the result.
 */
#include "shell_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "unix_socket.h"

namespace vdev {

namespace {

int gSignalPipe[2] = {-1, -1};

// Only writes one byte to the pipe; the poll loop does the actual sending.
void forwardSignal(int sig) {
    unsigned char s = static_cast<unsigned char>(sig);
    (void)!write(gSignalPipe[1], &s, 1);
}

}  // namespace

int runThroughShellSocket(const std::string& socketPath, const RunRequest& request, int in,
                          int out, int err, std::string* error) {
    int sock = connectSeqpacket(socketPath);
    if (sock < 0) {
        *error = std::string("not running: ") + strerror(-sock);
        return -1;
    }
    if (sendPacket(sock, joinFields(encodeRun(request)), {in, out, err}) != 0) {
        *error = "cannot send the command";
        close(sock);
        return -1;
    }
    // The pipe and handlers are set up once per process; if pipe2 fails, the read end stays -1,
    // which poll ignores.
    if (gSignalPipe[0] < 0 && pipe2(gSignalPipe, O_CLOEXEC) == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, forwardSignal);
    }
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        struct pollfd pfds[2] = {{sock, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pfds[1].revents & POLLIN) {
            unsigned char s;
            if (read(gSignalPipe[0], &s, 1) == 1) {
                sendPacket(sock, joinFields({kShellSignal, std::to_string(s)}));
            }
        }
        // Any event on the socket, hang-up included, ends the call after one read: an exit packet
        // gives its status, an error packet its text, and anything else "went away".
        if (pfds[0].revents) {
            std::string packet;
            int n = recvPacket(sock, &packet);
            auto fields = n > 0 ? splitFields(packet) : std::vector<std::string>{};
            close(sock);
            if (fields.size() == 2 && fields[0] == kShellExit) return atoi(fields[1].c_str());
            *error = fields.size() == 2 && fields[0] == kShellError ? fields[1] : "went away";
            return -1;
        }
    }
    close(sock);
    *error = "went away";
    return -1;
}

}  // namespace vdev
