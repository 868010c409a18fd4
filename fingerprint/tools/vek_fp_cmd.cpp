// A fingerprint client for people and tests, as a platform's fingerprint shell command would
// be: one request to the service, every callback printed as it arrives.
//
// usage: vek_fp_cmd [-g GID -p PATH] [-t SECONDS] COMMAND [ARGS]
//   setActiveGroup GID PATH | preEnroll | postEnroll | getAuthenticatorId
//   enroll GID [TIMEOUT]   (pre-enrols, gets the token for the challenge, enrols, post-enrols)
//   authenticate GID [OPERATION] | cancel | remove GID FID | enumerate
// -g/-p: setActiveGroup first. -t: how long to wait for the flow's end (default 30 s).
//
// Exit status: 0 when the flow ended as asked (enrolled; a match; removed or enumerated to
// the end; cancelled), 2 for a rejected finger, 1 for an error callback or a refused request,
// 3 when nothing ended it in time.
#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h>
#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprintClientCallback.h>
#include <errno.h>
#include <hidl/HidlTransportSupport.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tools/vek_gatekeeper.h"

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::biometrics::fingerprint::V2_1::FingerprintAcquiredInfo;
using ::android::hardware::biometrics::fingerprint::V2_1::FingerprintError;
using ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint;
using ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback;
using ::android::hardware::biometrics::fingerprint::V2_1::RequestStatus;

namespace {

enum class Want { EnrollDone, Authenticated, Removed, Enumerated, Canceled };

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

class Callback : public IBiometricsFingerprintClientCallback {
  public:
    explicit Callback(Want want) : mWant(want) {}

    Return<void> onEnrollResult(uint64_t id, uint32_t fid, uint32_t gid, uint32_t rem) override {
        print("onEnrollResult(deviceId=%" PRIu64 ", fid=%u, gid=%u, remaining=%u)", id, fid, gid,
              rem);
        if (mWant == Want::EnrollDone && rem == 0 && fid != 0) finish(0);
        return Void();
    }
    Return<void> onAcquired(uint64_t id, FingerprintAcquiredInfo info, int32_t vendor) override {
        print("onAcquired(deviceId=%" PRIu64 ", acquiredInfo=%d, vendorCode=%d)", id,
              static_cast<int>(info), vendor);
        return Void();
    }
    Return<void> onAuthenticated(uint64_t id, uint32_t fid, uint32_t gid,
                                 const hidl_vec<uint8_t>& token) override {
        const int64_t arrived = nowNs();  // before the token's check, which takes a while
        std::string check = "";
        if (token.size() == vek_gatekeeper::kTokenSize) {
            check = " " + vek_gatekeeper::verify(token.data());
        }
        printAt(arrived, "onAuthenticated(deviceId=%" PRIu64 ", fid=%u, gid=%u, token=%zu bytes)%s",
                id, fid, gid, token.size(), check.c_str());
        if (mWant == Want::Authenticated) finish(fid != 0 ? 0 : 2);
        return Void();
    }
    Return<void> onError(uint64_t id, FingerprintError error, int32_t vendor) override {
        print("onError(deviceId=%" PRIu64 ", error=%d, vendorCode=%d)", id,
              static_cast<int>(error), vendor);
        finish(mWant == Want::Canceled && error == FingerprintError::ERROR_CANCELED ? 0 : 1);
        return Void();
    }
    Return<void> onRemoved(uint64_t id, uint32_t fid, uint32_t gid, uint32_t rem) override {
        print("onRemoved(deviceId=%" PRIu64 ", fid=%u, gid=%u, remaining=%u)", id, fid, gid, rem);
        if (mWant == Want::Removed && rem == 0) finish(0);
        return Void();
    }
    Return<void> onEnumerate(uint64_t id, uint32_t fid, uint32_t gid, uint32_t rem) override {
        print("onEnumerate(deviceId=%" PRIu64 ", fid=%u, gid=%u, remaining=%u)", id, fid, gid,
              rem);
        if (mWant == Want::Enumerated && rem == 0) finish(0);
        return Void();
    }

    // The flow's exit status, or 3 when it did not end within SECONDS.
    int wait(int seconds) {
        std::unique_lock<std::mutex> g(mLock);
        if (!mDone.wait_for(g, std::chrono::seconds(seconds), [this] { return mStatus >= 0; })) {
            return 3;
        }
        return mStatus;
    }

  private:
    // A line with the time the callback arrived.
    template <typename... Args>
    void printAt(int64_t arrived, const char* format, Args... args) {
        std::lock_guard<std::mutex> g(mLock);
        printf(format, args...);
        printf(" @%" PRId64 "\n", arrived);
        fflush(stdout);
    }
    template <typename... Args>
    void print(const char* format, Args... args) {
        printAt(nowNs(), format, args...);
    }
    void finish(int status) {
        std::lock_guard<std::mutex> g(mLock);
        if (mStatus < 0) mStatus = status;
        mDone.notify_all();
    }

    const Want mWant;
    std::mutex mLock;
    std::condition_variable mDone;
    int mStatus = -1;
};

int usage() {
    fprintf(stderr,
            "usage: vek_fp_cmd [-g GID -p PATH] [-t SECONDS] COMMAND [ARGS]\n"
            "  setActiveGroup GID PATH | preEnroll | postEnroll | getAuthenticatorId\n"
            "  enroll GID [TIMEOUT] | authenticate GID [OPERATION] | cancel\n"
            "  remove GID FID | enumerate\n");
    return 2;
}

bool number(const char* s, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    *out = strtoull(s, &end, 0);
    return s[0] != '\0' && s[0] != '-' && *end == '\0' && errno == 0;
}

int status(const char* what, RequestStatus s) {
    printf("%s -> %d\n", what, static_cast<int>(s));
    fflush(stdout);
    return s == RequestStatus::SYS_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int opt;
    uint64_t groupId = 0, seconds = 30;
    const char* groupPath = nullptr;
    bool group = false;
    while ((opt = getopt(argc, argv, "+g:p:t:")) != -1) {
        if (opt == 'g' && number(optarg, &groupId)) {
            group = true;
        } else if (opt == 'p') {
            groupPath = optarg;
        } else if (!(opt == 't' && number(optarg, &seconds))) {
            return usage();
        }
    }
    if (optind >= argc || group != (groupPath != nullptr)) return usage();
    const std::string cmd = argv[optind];
    const int nargs = argc - optind - 1;
    char** args = argv + optind + 1;
    uint64_t a = 0, b = 0;

    sp<IBiometricsFingerprint> hal = IBiometricsFingerprint::getService();
    if (hal == nullptr) {
        fprintf(stderr, "vek_fp_cmd: no fingerprint service\n");
        return 1;
    }
    Want want = Want::Enumerated;
    if (cmd == "enroll") want = Want::EnrollDone;
    if (cmd == "authenticate") want = Want::Authenticated;
    if (cmd == "remove") want = Want::Removed;
    if (cmd == "cancel") want = Want::Canceled;
    sp<Callback> callback = new Callback(want);
    Return<uint64_t> deviceId = hal->setNotify(callback);
    if (!deviceId.isOk()) {
        fprintf(stderr, "vek_fp_cmd: %s\n", deviceId.description().c_str());
        return 1;
    }
    printf("deviceId %" PRIu64 "\n", static_cast<uint64_t>(deviceId));
    if (group && status("setActiveGroup", hal->setActiveGroup(groupId, groupPath)) != 0) return 1;

    if (cmd == "setActiveGroup" && nargs == 2 && number(args[0], &a)) {
        return status("setActiveGroup", hal->setActiveGroup(a, args[1]));
    }
    if (cmd == "preEnroll" && nargs == 0) {
        printf("preEnroll -> %" PRIu64 "\n", static_cast<uint64_t>(hal->preEnroll()));
        return 0;
    }
    if (cmd == "postEnroll" && nargs == 0) return status("postEnroll", hal->postEnroll());
    if (cmd == "getAuthenticatorId" && nargs == 0) {
        printf("getAuthenticatorId -> %" PRIu64 "\n",
               static_cast<uint64_t>(hal->getAuthenticatorId()));
        return 0;
    }
    if (cmd == "enroll" && (nargs == 1 || nargs == 2) && number(args[0], &a) &&
        (nargs == 1 || number(args[1], &b))) {
        const uint64_t challenge = hal->preEnroll();
        printf("preEnroll -> %" PRIu64 "\n", challenge);
        hidl_array<uint8_t, 69> hat;
        if (!vek_gatekeeper::passwordToken(challenge, 1, hat.data())) {
            fprintf(stderr, "vek_fp_cmd: the gatekeeper gave no token\n");
            return 1;
        }
        if (status("enroll", hal->enroll(hat, a, nargs == 2 ? b : 60)) != 0) return 1;
        const int result = callback->wait(static_cast<int>(seconds));
        status("postEnroll", hal->postEnroll());
        return result;
    }
    if (cmd == "authenticate" && (nargs == 1 || nargs == 2) && number(args[0], &a) &&
        (nargs == 1 || number(args[1], &b))) {
        if (status("authenticate", hal->authenticate(nargs == 2 ? b : 0, a)) != 0) return 1;
        const int result = callback->wait(static_cast<int>(seconds));
        if (result != 0) hal->cancel();  // the request goes no further than this client
        return result;
    }
    if (cmd == "cancel" && nargs == 0) {
        if (status("cancel", hal->cancel()) != 0) return 1;
        return callback->wait(static_cast<int>(seconds));
    }
    if (cmd == "remove" && nargs == 2 && number(args[0], &a) && number(args[1], &b)) {
        if (status("remove", hal->remove(a, b)) != 0) return 1;
        return callback->wait(static_cast<int>(seconds));
    }
    if (cmd == "enumerate" && nargs == 0) {
        if (status("enumerate", hal->enumerate()) != 0) return 1;
        return callback->wait(static_cast<int>(seconds));
    }
    return usage();
}
