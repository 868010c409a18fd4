// Powers the co-processor and watches it for failures. powerOn opens the control service, and
// resume wakes the co-processor and, when given a listener, starts one watcher thread that polls a
// watch descriptor together with a wake pipe, passing shutdowns and a lost control service to that
// listener. stopWatching, called from suspend and the destructor, writes to the wake pipe, joins
// the thread and closes the descriptors, so the thread never outlives the object it captures.
// openHalvoClient builds a HalvoClient and opens its pipeline channel, waiting up to ten seconds.
#define LOG_TAG "CorvelManagerClient"

#include "halvo/CorvelManagerClient.h"

#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace android {

namespace {
// How long openHalvoClient waits for the pipeline service of a co-processor that just booted.
constexpr long kOpenTimeoutMs = 10000;
}  // namespace

std::unique_ptr<CorvelManagerClient> CorvelManagerClient::create() {
    return std::unique_ptr<CorvelManagerClient>(new CorvelManagerClient());
}

// The watcher thread captures this, so it has to be joined before any member is destroyed.
CorvelManagerClient::~CorvelManagerClient() { stopWatching(); }

int CorvelManagerClient::powerOn() {
    if (!isCorvelPresent()) {
        ALOGE("%s: This device has no co-processor.", __FUNCTION__);
        return -ENODEV;
    }
    if (mControl.open(CORVEL_SERVICE_CONTROL) != 0) {
        // errno is saved at once because the logging call below may overwrite it.
        int err = errno;
        ALOGE("%s: Opening the control service failed: %s (%d)", __FUNCTION__, strerror(err), -err);
        return -err;
    }
    return 0;
}

int CorvelManagerClient::resume(CorvelManagerClientListener* listener) {
    if (mControl.resume() != 0) {
        int err = errno;
        ALOGE("%s: Resuming failed: %s (%d)", __FUNCTION__, strerror(err), -err);
        return -err;
    }
    // Without a listener, or with a watcher already running, only the resume is done, so at most
    // one watcher exists and it keeps the listener it was first given.
    if (listener == nullptr || mWatcher.joinable()) return 0;
    if (mWatch.open() != 0 || pipe2(mWakeFds, O_CLOEXEC) != 0) {
        int err = errno;
        ALOGE("%s: Watching the co-processor failed: %s (%d)", __FUNCTION__, strerror(err), -err);
        // The watch is closed whichever of the two steps failed; the wake descriptors are left as
        // they were.
        mWatch.close();
        return -err;
    }
    mWatcher = std::thread([this, listener] {
        while (true) {
            // The wake pipe's read end is the only way to end this poll, which has no timeout.
            struct pollfd pfds[2] = {{mWatch.fd(), POLLIN, 0}, {mWakeFds[0], POLLIN, 0}};
            if (poll(pfds, 2, -1) < 0) {
                // An interrupted poll is retried; any other poll error ends the thread without
                // telling the listener.
                if (errno == EINTR) continue;
                return;
            }
            if (pfds[1].revents) return;  // stopWatching()
            // A result of 1 is reported as a shutdown and watching goes on; any other result is
            // reported as a lost control service and the thread ends.
            if (mWatch.readEvent() == 1) {
                listener->onCorvelFatalError("Corvel was shut down while in use.");
            } else {
                listener->onCorvelFatalError("Corvel's control service went away.");
                return;
            }
        }
    });
    return 0;
}

void CorvelManagerClient::stopWatching() {
    if (mWatcher.joinable()) {
        (void)!write(mWakeFds[1], "x", 1);
        mWatcher.join();
    }
    for (int& fd : mWakeFds) {
        // Only non-negative descriptors are closed, and each is set to -1, so calling this again
        // closes nothing twice.
        if (fd >= 0) close(fd);
        fd = -1;
    }
    mWatch.close();
}

int CorvelManagerClient::suspend() {
    // The watcher is stopped first so that the shutdown this suspend causes never reaches the
    // listener.
    stopWatching();  // our own suspend is no fault
    if (mControl.suspend() != 0) {
        int err = errno;
        ALOGE("%s: Suspending failed: %s (%d)", __FUNCTION__, strerror(err), -err);
        return -err;
    }
    return 0;
}

int CorvelManagerClient::openHalvoClient(HalvoClientListener* listener,
                                         std::unique_ptr<HalvoClient>* client) {
    if (listener == nullptr || client == nullptr) return -EINVAL;
    std::unique_ptr<HalvoClient> c(new HalvoClient(listener));
    // On failure the new client is destroyed here and *client is left untouched.
    int res = c->open(kOpenTimeoutMs);
    if (res != 0) return res;
    *client = std::move(c);
    return 0;
}

// Resetting the client closes its channel and stops its receiving thread.
void CorvelManagerClient::closeHalvoClient(std::unique_ptr<HalvoClient> client) { client.reset(); }

}  // namespace android
