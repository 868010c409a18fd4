/*
 * Client side of a control socket through which a process asks the platform to open, power and
 * watch a service. Each object holds one seqpacket connection, opened by a first request that
 * names its role and service, or "watch"; the request and its answer must succeed before the
 * descriptor is kept. Later requests are single verbs, each answered in turn on the same
 * connection. Failures return -1 with errno set; a power watch then just reads events.
 */
#include "CorvelControl.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "unix_socket.h"

namespace android {

namespace {

int fail(int err) {
    errno = err;
    return -1;
}

// One request and its answer: ("0") or ("-1", errno).
int ask(int fd, const std::vector<std::string>& request) {
    if (fd < 0) return fail(EBADF);
    std::string answer;
    // Any failure to send, or an empty or failed answer, is reported as EPIPE, whatever the
    // socket's own error.
    if (vdev::sendPacket(fd, vdev::joinFields(request)) != 0 ||
        vdev::recvPacket(fd, &answer) <= 0) {
        return fail(EPIPE);
    }
    auto fields = vdev::splitFields(answer);
    if (fields.empty()) return fail(EPROTO);
    if (fields[0] == "0") return 0;
    // The peer's errno arrives as text and is read back with atoi; an answer with no errno field
    // gives EIO.
    return fail(fields.size() > 1 ? atoi(fields[1].c_str()) : EIO);
}

int openConnection(int* fd, CorvelService service, const char* role) {
    // An open connection is kept as it is, whatever service is now asked for.
    if (*fd >= 0) return 0;
    int s = vdev::connectSeqpacket(kCorvelControlSocket);
    if (s < 0) return fail(-s);
    if (ask(s, {role, std::to_string(static_cast<int>(service))}) != 0) {
        // errno is saved first because close() may change it.
        int err = errno;
        ::close(s);
        return fail(err);
    }
    *fd = s;
    return 0;
}

}  // namespace

// Only checks that the control socket's path exists, not that anyone is listening.
bool isCorvelPresent() { return access(kCorvelControlSocket, F_OK) == 0; }

CorvelControlClient::~CorvelControlClient() { close(); }

int CorvelControlClient::open(CorvelService service) {
    return openConnection(&mFd, service, "open-client");
}

// On a client never opened, ask fails at once with EBADF.
int CorvelControlClient::request(const char* verb) { return ask(mFd, {verb}); }
int CorvelControlClient::activate() { return request("activate"); }
int CorvelControlClient::deactivate() { return request("deactivate"); }
int CorvelControlClient::suspend() { return request("suspend"); }
int CorvelControlClient::resume() { return request("resume"); }

void CorvelControlClient::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

CorvelPowerWatch::~CorvelPowerWatch() { close(); }

int CorvelPowerWatch::open() {
    if (mFd >= 0) return 0;
    int s = vdev::connectSeqpacket(kCorvelControlSocket);
    if (s < 0) return fail(-s);
    if (ask(s, {"watch"}) != 0) {
        int err = errno;
        ::close(s);
        return fail(err);
    }
    mFd = s;
    return 0;
}

// Blocks until the control socket sends an event; "off" gives 1, any other event, even an empty
// one, gives 0.
int CorvelPowerWatch::readEvent() {
    std::string event;
    if (mFd < 0) return fail(EBADF);
    if (vdev::recvPacket(mFd, &event) <= 0) return fail(EPIPE);
    auto fields = vdev::splitFields(event);
    return !fields.empty() && fields[0] == "off" ? 1 : 0;
}

void CorvelPowerWatch::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

CorvelControlServer::~CorvelControlServer() { close(); }

int CorvelControlServer::open(CorvelService service) {
    return openConnection(&mFd, service, "open-server");
}

void CorvelControlServer::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

}  // namespace android
