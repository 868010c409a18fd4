// vek_fingerprint_service: serves IBiometricsFingerprint 2.1 as "default" on one RPC thread,
// and writes the dump-state to the log on SIGHUP.
#define LOG_TAG "vek_hidl"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <hidl/HidlTransportSupport.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vek_hidl.h"

namespace {

// The registered adapter, for the dump on SIGHUP.
std::atomic<vek::vek_hidl*> gAdapter{nullptr};
int gHangupPipe[2] = {-1, -1};

// Only records the request: the signal may come on a thread that holds the HAL's lock.
void onHangup(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(gHangupPipe[1], &byte, 1);
    errno = saved;
}

// A normal thread does the dump the handler asked for.
void hangupThread() {
    char byte;
    for (;;) {
        const ssize_t n = read(gHangupPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (vek::vek_hidl* adapter = gAdapter.load()) adapter->dumpState();
    }
}

}  // namespace

int main() {
    // The callback bridge's debug lines belong in the device log.
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "vek fingerprint hwbinder service starting");
    android::sp<vek::vek_hidl> adapter = new vek::vek_hidl;
    if (adapter->init() != 0) return -1;
    android::hardware::configureRpcThreadpool(1, true);
    if (adapter->registerAsService("default") != android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Could not register service.");
        return -1;
    }
    gAdapter = adapter.get();
    if (pipe2(gHangupPipe, O_CLOEXEC) != 0 || signal(SIGHUP, onHangup) == SIG_ERR) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Can't catch SIGHUP");
    } else {
        std::thread(hangupThread).detach();
    }
    android::hardware::joinRpcThreadpool();
    gAdapter = nullptr;
    return 0;
}
