/*
 * Wraps Unix SEQPACKET sockets: listening and connecting by path, sending and receiving one packet
 * at a time with descriptors carried as SCM_RIGHTS control messages, and packing argument vectors
 * as NUL-terminated fields. Every function reports failure as a negative errno value instead of
 * leaving it in errno, so callers test the return for a negative number. makeAddress is shared by
 * the listener and the connector, and recvPacket only allocates a buffer and forwards to
 * recvPacketInto. joinFields and splitFields undo each other for fields that contain no NUL,
 * because the last terminator never produces an extra empty field.
 */
#include "unix_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vdev {

namespace {

int makeAddress(const std::string& path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The comparison is >= because sun_path must also hold the terminating NUL copied below; on
    // Linux, where sun_path is 108 bytes, 107 characters is the longest path accepted.
    if (path.size() >= sizeof(addr->sun_path)) return -ENAMETOOLONG;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return 0;
}

}  // namespace

int listenSeqpacket(const std::string& path, int backlog) {
    struct sockaddr_un addr;
    int err = makeAddress(path, &addr);
    if (err) return err;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // bind fails with EADDRINUSE while a file exists at the path, so a socket file left by an
    // earlier run is removed first; the result is ignored, so a missing file is fine.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, backlog) != 0) {
        // errno is saved before close, which may overwrite it.
        err = -errno;
        close(fd);
        return err;
    }
    return fd;
}

int connectSeqpacket(const std::string& path) {
    // The socket file itself, never what a link there points at: its directory may belong to
    // a device that planted the link. Connected through the descriptor's /proc name.
    int node = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0) return -errno;
    struct stat st;
    // With O_PATH, O_NOFOLLOW opens a symlink itself instead of failing, so this check is what
    // rejects it: a link reports a link mode and yields -ENOTSOCK, as does a regular file or a
    // directory.
    if (fstat(node, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        close(node);
        return -ENOTSOCK;
    }
    struct sockaddr_un addr;
    // Connecting through /proc/self/fd/N reaches the inode already opened and checked as node, so
    // the path cannot be swapped between the check and the connect.
    int err = makeAddress("/proc/self/fd/" + std::to_string(node), &addr);
    if (err) {
        close(node);
        return err;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = -errno;
        close(node);
        return err;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        err = -errno;
        close(fd);
        close(node);
        return err;
    }
    // node is only needed while connect resolves the address, and the connected socket does not
    // depend on it.
    close(node);
    return fd;
}

int sendPacket(int sock, const std::string& data, const std::vector<int>& fds, int flags) {
    struct iovec iov;
    iov.iov_base = const_cast<char*>(data.data());
    iov.iov_len = data.size();
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        // CMSG_SPACE covers the header, the int array and alignment padding; for one fd on 64-bit
        // Linux the buffer is 24 bytes while cmsg_len below is 20.
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // The receiver derives the descriptor count from this unpadded length.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a send to a closed peer return -EPIPE instead of raising SIGPIPE; an
        // interrupted call is repeated with the same message.
        n = sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : 0;
}

int recvPacket(int sock, std::string* data, std::vector<int>* fds, size_t max) {
    // The buffer holds exactly max bytes, so a larger packet comes back as -EMSGSIZE and data is
    // left untouched.
    std::vector<char> buf(max);
    const int n = recvPacketInto(sock, buf.data(), buf.size(), fds, 0);
    if (n >= 0) data->assign(buf.data(), static_cast<size_t>(n));
    return n;
}

int recvPacketInto(int sock, char* buf, size_t capacity, std::vector<int>* fds, int flags) {
    struct iovec iov;
    iov.iov_base = buf;
    iov.iov_len = capacity;
    // Room for up to 8 descriptors in one SCM_RIGHTS message.
    char control[CMSG_SPACE(sizeof(int) * 8)];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec on received descriptors as they arrive, matching
        // SOCK_CLOEXEC on the sockets.
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length divided by int size gives the descriptor count; on 64-bit Linux,
        // cmsg_len 20 gives (20 - 16) / 4 = 1.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fds) {
                fds->push_back(fd);
            } else {
                // With no vector to receive them, descriptors are closed so they do not stay open
                // in this process.
                close(fd);
            }
        }
    }
    // Every descriptor now in the vector is closed and the vector is emptied.
    if (msg.msg_flags & MSG_TRUNC) {
        if (fds) {
            for (int fd : *fds) close(fd);
            fds->clear();
        }
        return -EMSGSIZE;
    }
    return static_cast<int>(n);
}

int setReceiveTimeout(int sock, int milliseconds) {
    struct timeval tv;
    // For example, 1500 ms becomes tv_sec 1 and tv_usec 500000; a zero timeval means a receive
    // waits without limit.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -errno;
}

std::string joinFields(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f;
        out.push_back('\0');
    }
    return out;
}

std::vector<std::string> splitFields(const std::string& packet) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < packet.size()) {
        // A packet without a trailing NUL still yields its last field, and two NULs in a row yield
        // an empty field.
        size_t end = packet.find('\0', start);
        if (end == std::string::npos) end = packet.size();
        out.push_back(packet.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace vdev
