// Finds the sensor's platform device by matching its modalias attribute, then keeps a directory
// descriptor to it and a pipe for cancelling. A wait opens the irq attribute again each round and
// returns as soon as the character read equals the requested level. Otherwise it polls the
// attribute for a change together with the pipe's read end. A byte written into the pipe by
// another thread ends any wait that reaches its poll, and the byte stays there until
// vek_irq_clear_cancel reads it.
#define LOG_TAG "vek_tac"

#include "vek_irq.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vek_error.h"
#include "vek_log.h"

int vek_sysfs_path_by_attr(const char* attribute, const char* text, const char* base, char* out,
                           size_t size) {
    const int n = snprintf(out, size, "%s/%s", base, attribute);
    // A negative or too-large snprintf result means the joined path was cut short, so a truncated
    // path is never opened.
    if (n < 0 || static_cast<size_t>(n) >= size) return 0;
    int fd = open(out, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VEK_LOGE("Unable to open '%s'", out);
        return 0;
    }
    char content[32];
    // One byte is kept back for the terminator written below.
    ssize_t got = read(fd, content, sizeof(content) - 1);
    close(fd);
    if (got < 0) {
        VEK_LOGE("Unable to read '%s'", out);
        return 0;
    }
    content[got] = '\0';
    if (strstr(content, text) == nullptr) return 0;
    // For example, base "/b" with attribute "modalias" first gives "/b/modalias", and cutting off
    // the attribute's 8 characters leaves "/b/".
    out[strlen(out) - strlen(attribute)] = '\0';  // keeps the "/" after the base
    return 1;
}

int vek_sysfs_node_write(int dir, const char* attribute, const char* value) {
    int fd = openat(dir, attribute, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        VEK_LOGE("%s openat: %s failed, %s", "vek_sysfs_node_write", attribute, strerror(errno));
        return VEK_ERROR_IO;
    }
    int result = 0;
    const size_t len = strlen(value);
    if (write(fd, value, len) != static_cast<ssize_t>(len)) {
        VEK_LOGE("%s write failed %i", "vek_sysfs_node_write", errno);
        result = VEK_ERROR_IO;
    }
    close(fd);
    return result;
}

struct vek_irq* vek_irq_init(void) {
    auto* irq = static_cast<struct vek_irq*>(malloc(sizeof(struct vek_irq)));
    if (irq == nullptr) return nullptr;
    // Every descriptor starts at -1, so the shared failure path closes only the ones that were
    // opened.
    irq->dev_dir = irq->cancel_read = irq->cancel_write = -1;
    char path[4096];
    int pipefd[2];
    if (!vek_sysfs_path_by_attr("modalias", "vek7100", VEK_SENSOR_DEVICE_DIR, path,
                                sizeof(path))) {
        VEK_LOGE("%s Error didn't find phys path device", "vek_irq_init");
        goto fail;
    }
    irq->dev_dir = open(path, O_RDONLY | O_CLOEXEC);
    if (irq->dev_dir < 0) {
        VEK_LOGE("%s open %s failed %i", "vek_irq_init", path, errno);
        goto fail;
    }
    if (pipe2(pipefd, O_CLOEXEC) != 0) goto fail;
    irq->cancel_read = pipefd[0];
    irq->cancel_write = pipefd[1];
    return irq;
fail:
    vek_irq_release(irq);
    return nullptr;
}

void vek_irq_release(struct vek_irq* irq) {
    if (irq == nullptr) return;
    if (irq->dev_dir >= 0) close(irq->dev_dir);
    if (irq->cancel_read >= 0) close(irq->cancel_read);
    if (irq->cancel_write >= 0) close(irq->cancel_write);
    free(irq);
}

int vek_irq_wait(struct vek_irq* irq, int level) {
    int result = 0;
    int fd = -1;
    for (;;) {
        // The attribute is opened afresh each round, so the read returns its current value from
        // the start.
        fd = openat(irq->dev_dir, "irq", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            VEK_LOGE("%s openat failed with error %i", "vek_irq_wait", -errno);
            result = VEK_ERROR_IO;
            break;
        }
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0) {
            VEK_LOGE("%s read failed with error %i", "vek_irq_wait", -errno);
            result = VEK_ERROR_IO;
            break;
        }
        if (got == 0) {
            result = VEK_ERROR_IO;
            break;
        }
        // Level 1 matches the character '1' and level 0 matches '0'; any other character means the
        // line has yet to change.
        if (c == '0' + level) {
            close(fd);
            return 0;
        }
        // A sysfs attribute signals a change through POLLPRI or POLLERR, and the pipe's read end
        // becomes readable while a cancel byte is pending.
        struct pollfd pfd[2] = {{fd, POLLPRI | POLLERR, 0}, {irq->cancel_read, POLLIN, 0}};
        int rc;
        do {
            // A signal meant for another part of the process is not a failure of the wait.
            rc = poll(pfd, 2, -1);
        } while (rc < 0 && errno == EINTR);
        // errno is saved before the attribute write below can overwrite it.
        const int pollErrno = errno;
        // This write happens after every poll, whether the poll succeeded, failed or was
        // cancelled.
        vek_sysfs_node_write(irq->dev_dir, "irq", "1");
        if (rc < 0) {
            VEK_LOGE("%s poll failed with error %i", "vek_irq_wait", -pollErrno);
            result = VEK_ERROR_IO;
            break;
        }
        // When both descriptors fire at once, the cancel wins over the change.
        if (pfd[1].revents) {
            VEK_LOGI("%s {{%d,%d,%x},{%d,%d,%x}}", "vek_irq_wait", pfd[0].fd, pfd[0].events,
                     pfd[0].revents, pfd[1].fd, pfd[1].events, pfd[1].revents);
            result = VEK_ERROR_CANCELLED;
            break;
        }
        // A change was signalled, so the attribute is closed and read again on the next round.
        close(fd);
        fd = -1;
    }
    if (fd >= 0) close(fd);
    VEK_LOGE("%s error %s", "vek_irq_wait", vek_error_str(result));
    return result;
}

int vek_irq_set_cancel(struct vek_irq* irq) {
    const char byte = 1;
    if (write(irq->cancel_write, &byte, 1) != 1) {
        VEK_LOGE("%s write failed %i", "vek_irq_set_cancel", errno);
        return VEK_ERROR_IO;
    }
    return 0;
}

// The pipe's read end is blocking, so a clear with no byte pending waits until a set writes one.
int vek_irq_clear_cancel(struct vek_irq* irq) {
    char byte;
    if (read(irq->cancel_read, &byte, 1) < 0) {
        VEK_LOGE("%s read failed %i", "vek_irq_clear_cancel", errno);
        return VEK_ERROR_IO;
    }
    return 0;
}

int vek_irq_wakeup_enable(struct vek_irq* irq) {
    return vek_sysfs_node_write(irq->dev_dir, "wakeup_enable", "enable");
}

int vek_irq_wakeup_disable(struct vek_irq* irq) {
    return vek_sysfs_node_write(irq->dev_dir, "wakeup_enable", "disable");
}
