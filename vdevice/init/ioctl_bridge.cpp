/*
 * Traps the uinput set-bit ioctls, whose argument is a value rather than a pointer, and performs
 * them again with the value placed in memory. startIoctlBridge forks a helper, installs a seccomp
 * filter on init that sends those ioctls to a notification listener, and passes the listener to
 * the helper over a socket pair. In serve, the helper takes the caller's descriptor for each
 * notification. When that descriptor is /dev/uinput, the helper repeats the ioctl itself and
 * answers with the result; any other call continues unchanged.
 */
#include "ioctl_bridge.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/uinput.h>
#include <log/log.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "unix_socket.h"
#include <vector>

#ifndef LOG_TAG
#define LOG_TAG "init"
#endif

namespace vdev {

namespace {

// The requests passed by value that the fake kernel serves.
constexpr unsigned int kByValue[] = {UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_RELBIT,
                                     UI_SET_ABSBIT, UI_SET_MSCBIT, UI_SET_LEDBIT,
                                     UI_SET_SNDBIT, UI_SET_FFBIT,  UI_SET_SWBIT,
                                     UI_SET_PROPBIT};
constexpr const char* kBridgedPath = "/dev/uinput";

int installFilter() {
    // Each jump offset is a uint8_t, so the table can hold at most 255 requests.
    constexpr size_t n = sizeof(kByValue) / sizeof(kByValue[0]);
    // Anything that is not an x86_64 ioctl is allowed: a failed arch or number test falls through
    // to the RET ALLOW after it, and a match skips that one instruction.
    std::vector<sock_filter> f = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            // The request's low 32 bits (little-endian).
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
    };
    // Comparison i jumps n - i: past the n - 1 - i comparisons after it and the RET ALLOW, onto
    // RET USER_NOTIF. With the ten requests here, i = 0 jumps 10 and i = 9 jumps 1.
    for (size_t i = 0; i < n; ++i) {
        // Match: jump to the notify at the end; no match: next comparison.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kByValue[i],
                             static_cast<uint8_t>(n - i), 0));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    struct sock_fprog prog = {static_cast<unsigned short>(f.size()), f.data()};
    // Without CAP_SYS_ADMIN the kernel installs a filter only once no_new_privs is set, and
    // children inherit the flag.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
    long fd = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                      &prog);
    return fd < 0 ? -errno : static_cast<int>(fd);
}

bool isBridged(int fd) {
    char link[64], target[256];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // The descriptor was copied into this process, so this link names the caller's open file. A
    // target longer than the buffer is cut and never matches.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return strcmp(target, kBridgedPath) == 0;
}

[[noreturn]] void serve(int listener) {
    struct seccomp_notif_sizes sizes = {};
    syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    // The buffers take the larger of the kernel's and this build's struct sizes. If the query
    // fails, the zeroed sizes leave the build's own.
    std::string reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), '\0');
    std::string respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)),
                        '\0');
    for (;;) {
        auto* req = reinterpret_cast<seccomp_notif*>(reqBuf.data());
        memset(req, 0, reqBuf.size());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            // ENOENT means the notification is no longer valid, for instance because its caller
            // died; only that notification is lost.
            if (errno == EINTR || errno == ENOENT) continue;
            _exit(1);
        }
        auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBuf.data());
        memset(resp, 0, respBuf.size());
        resp->id = req->id;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;  // unless it is ours, as it was made
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, req->pid, 0));
        int fd = pidfd < 0 ? -1
                           : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd,
                                                      static_cast<int>(req->data.args[0]), 0));
        if (fd >= 0 && isBridged(fd)) {
            // The value is copied into a local int and its address is passed, so the file receives
            // the pointer it can handle.
            int value = static_cast<int>(req->data.args[2]);
            const int r = ioctl(fd, static_cast<unsigned int>(req->data.args[1]), &value);
            // With flags 0 the kernel does not run the call and hands val and error (negative
            // errno) to the caller.
            resp->flags = 0;
            resp->val = r;
            resp->error = r < 0 ? -errno : 0;
        }
        if (fd >= 0) close(fd);
        if (pidfd >= 0) close(pidfd);
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // the caller may have gone: ignored
    }
}

}  // namespace

bool startIoctlBridge() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // The fork comes before installFilter, so the helper stays outside the filter and its own
    // ioctls are not trapped again.
    pid_t helper = fork();
    if (helper < 0) return false;
    if (helper == 0) {
        close(sv[0]);
        std::string packet;
        std::vector<int> fds;
        // Nothing comes when init went without a filter.
        if (recvPacket(sv[1], &packet, &fds) <= 0 || fds.size() != 1) _exit(0);
        prctl(PR_SET_NAME, "ioctl_bridge");
        serve(fds[0]);
    }
    // The helper now holds the only sv[1]. If init closes sv[0] without sending, nothing arrives
    // and the helper exits.
    close(sv[1]);
    int listener = installFilter();
    if (listener < 0) {
        ALOGE("startIoctlBridge: the kernel refused the filter: %s", strerror(-listener));
        close(sv[0]);
        return false;
    }
    const bool sent = sendPacket(sv[0], "listener", {listener}) == 0;
    close(listener);
    close(sv[0]);
    return sent;
}

}  // namespace vdev
