// Implements the fingerprint HIDL interface by forwarding each request to the vek_hal functions on
// mHal and mapping their zero or non-zero results to RequestStatus values. The constructor places
// the static on_* functions in mCallbacks, and init hands that table to vek_hal_open with this
// adapter as context. When the HAL calls one of them, it casts the context back, takes the current
// client callback under mCallbackLock, and forwards the event with the adapter's address as device
// id. setNotify swaps that callback under the same lock, and init must run before any request
// because each request uses mHal.
#define LOG_TAG "vek_hidl"

#include "vek_hidl.h"

#include <android/frameworks/stats/1.0/IStats.h>
#include <android/log.h>
#include <unistd.h>

#include <vector>

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace vek {

using ::android::frameworks::stats::V1_0::HardwareErrorCode;
using ::android::frameworks::stats::V1_0::HardwareFailed;
using ::android::frameworks::stats::V1_0::HardwareType;
using ::android::frameworks::stats::V1_0::IStats;
using ::android::hardware::hidl_vec;
using ::android::hardware::biometrics::fingerprint::V2_1::FingerprintAcquiredInfo;
using ::android::hardware::biometrics::fingerprint::V2_1::FingerprintError;

namespace {

// HAL code -> (interface value, vendor code).
std::pair<int32_t, int32_t> split(int32_t code, int32_t vendorValue) {
    // Codes below 1000 pass unchanged with vendor code 0; any other code becomes vendorValue plus
    // code minus 1000, so 1005 gives (vendorValue, 5).
    return code < 1000 ? std::make_pair(code, 0) : std::make_pair(vendorValue, code - 1000);
}

}  // namespace

// The table is filled by position, so this order must match the field order of vek_hal_callbacks.
vek_hidl::vek_hidl()
    : mCallbacks{on_enroll_result, on_acquired, on_authenticated, on_error, on_removed,
                 on_enumerate} {}

vek_hidl::~vek_hidl() {
    // The HAL is closed before the client reference is dropped, and the drop is made under the
    // lock that callbacks use to read it.
    vek_hal_close(mHal);
    std::lock_guard<std::mutex> g(mCallbackLock);
    mClientCallback.clear();
}

int vek_hidl::init() {
    // Clearing mHal first keeps no stale handle; the open's status is returned to the caller
    // unchanged.
    mHal = nullptr;
    return vek_hal_open(&mHal, &mCallbacks, this);
}

void vek_hidl::dumpState() { vek_dumpstate(mHal); }

sp<IBiometricsFingerprintClientCallback> vek_hidl::clientCallback() {
    std::lock_guard<std::mutex> g(mCallbackLock);
    // Returning a strong copy keeps the callback alive after the lock is released, even if
    // setNotify replaces it meanwhile.
    return mClientCallback;
}

Return<uint64_t> vek_hidl::setNotify(const sp<IBiometricsFingerprintClientCallback>& callback) {
    sp<IBiometricsFingerprintClientCallback> old;
    {
        std::lock_guard<std::mutex> g(mCallbackLock);
        old = mClientCallback;  // released outside the lock
        mClientCallback = callback;
    }
    // The same id, the adapter's address, is sent with every callback.
    return deviceId();
}

Return<uint64_t> vek_hidl::preEnroll() { return vek_pre_enroll(mHal); }

Return<RequestStatus> vek_hidl::enroll(const hidl_array<uint8_t, 69>& hat, uint32_t gid,
                                       uint32_t timeoutSec) {
    // The token is always the fixed 69 bytes, and any non-zero HAL result is reported as
    // SYS_EINVAL.
    return vek_enroll(mHal, hat.data(), 69, gid, timeoutSec) == 0 ? RequestStatus::SYS_OK
                                                                 : RequestStatus::SYS_EINVAL;
}

Return<RequestStatus> vek_hidl::postEnroll() {
    return vek_post_enroll(mHal) == 0 ? RequestStatus::SYS_OK : RequestStatus::SYS_UNKNOWN;
}

Return<uint64_t> vek_hidl::getAuthenticatorId() { return vek_get_authenticator_id(mHal); }

Return<RequestStatus> vek_hidl::cancel() {
    // The HAL result is ignored, so cancel always reports SYS_OK.
    vek_cancel(mHal);
    return RequestStatus::SYS_OK;
}

Return<RequestStatus> vek_hidl::enumerate() {
    // Entries arrive later through on_enumerate, and this call always reports SYS_OK.
    vek_enumerate(mHal);
    return RequestStatus::SYS_OK;
}

Return<RequestStatus> vek_hidl::remove(uint32_t gid, uint32_t fid) {
    return vek_remove(mHal, gid, fid) == 0 ? RequestStatus::SYS_OK : RequestStatus::SYS_EINVAL;
}

Return<RequestStatus> vek_hidl::setActiveGroup(uint32_t gid, const hidl_string& storePath) {
    // The path must be 1 to 4095 bytes long; an empty path is refused before any HAL call.
    if (storePath.size() < 1 || storePath.size() > 4095) {
        LOGE("Bad path length: %zd", static_cast<ssize_t>(storePath.size()));
        return RequestStatus::SYS_EINVAL;
    }
    // The directory must be writable by this process, otherwise SYS_EINVAL is returned without a
    // log line.
    if (access(storePath.c_str(), W_OK) != 0) return RequestStatus::SYS_EINVAL;
    return vek_set_active_group(mHal, gid, storePath.c_str()) == 0 ? RequestStatus::SYS_OK
                                                                   : RequestStatus::SYS_UNKNOWN;
}

Return<RequestStatus> vek_hidl::authenticate(uint64_t operationId, uint32_t gid) {
    return vek_authenticate(mHal, operationId, gid) == 0 ? RequestStatus::SYS_OK
                                                         : RequestStatus::SYS_EINVAL;
}

// --- the callback bridge ---

void vek_hidl::on_enroll_result(void* context, uint32_t fid, uint32_t gid, uint32_t remaining) {
    auto* self = static_cast<vek_hidl*>(context);
    LOGD("onEnrollResult(fid=%d, gid=%d, rem=%d)", fid, gid, remaining);
    sp<IBiometricsFingerprintClientCallback> cb = self->clientCallback();
    // An event that arrives before any setNotify is logged and dropped.
    if (cb == nullptr) {
        LOGE("failed to invoke fingerprint callback");
        return;
    }
    if (!cb->onEnrollResult(self->deviceId(), fid, gid, remaining).isOk()) {
        LOGE("failed to invoke fingerprint onEnrollResult callback");
    }
}

void vek_hidl::on_acquired(void* context, int32_t code) {
    auto* self = static_cast<vek_hidl*>(context);
    // Codes of 1000 or more are sent as ACQUIRED_VENDOR with code minus 1000 as the vendor code.
    const auto [info, vendor] =
            split(code, static_cast<int32_t>(FingerprintAcquiredInfo::ACQUIRED_VENDOR));
    LOGD("onAcquired(code=%d, vendor=%d)", info, vendor);
    sp<IBiometricsFingerprintClientCallback> cb = self->clientCallback();
    if (cb == nullptr) {
        LOGE("failed to invoke fingerprint callback");
        return;
    }
    if (!cb->onAcquired(self->deviceId(), static_cast<FingerprintAcquiredInfo>(info), vendor)
                 .isOk()) {
        LOGE("failed to invoke fingerprint onAcquired callback");
    }
}

void vek_hidl::on_authenticated(void* context, uint32_t fid, uint32_t gid, const uint8_t* token,
                                uint32_t length) {
    auto* self = static_cast<vek_hidl*>(context);
    LOGD("onAuthenticated(fid=%d, gid=%d)", fid, gid);
    sp<IBiometricsFingerprintClientCallback> cb = self->clientCallback();
    if (cb == nullptr) {
        LOGE("failed to invoke fingerprint callback");
        return;
    }
    // A null token gives an empty vector; otherwise length bytes are copied, so token must hold at
    // least that many.
    const std::vector<uint8_t> bytes =
            token != nullptr ? std::vector<uint8_t>(token, token + length) : std::vector<uint8_t>();
    if (!cb->onAuthenticated(self->deviceId(), fid, gid, bytes).isOk()) {
        LOGE("failed to invoke fingerprint onAuthenticated callback");
    }
}

void vek_hidl::on_error(void* context, int32_t code) {
    auto* self = static_cast<vek_hidl*>(context);
    // The stats service is looked up again on every error, and when it is missing only a log line
    // results.
    sp<IStats> stats = IStats::tryGetService("default", false);
    if (stats == nullptr) LOGE("Unable to get stats service");
    // HAL codes 1002 to 1004 are hardware failures: 1003 maps to sensor broken, 1004 to too many
    // dead pixels, and 1002 to unknown.
    if (code == 1002 || code == 1003 || code == 1004) {
        if (stats != nullptr) {
            HardwareFailed failed;
            failed.hardwareType = HardwareType::FINGERPRINT;
            failed.hardwareLocation = 0;
            failed.errorCode = static_cast<int32_t>(
                    code == 1003   ? HardwareErrorCode::FINGERPRINT_SENSOR_BROKEN
                    : code == 1004 ? HardwareErrorCode::FINGERPRINT_TOO_MANY_DEAD_PIXELS
                                   : HardwareErrorCode::UNKNOWN);
            stats->reportHardwareFailed(failed);  // oneway: its status says nothing
        }
        // The client then sees error 1, ERROR_HW_UNAVAILABLE, with vendor code 0 instead of a
        // vendor error.
        code = 1;
    }
    // For example, 1010 becomes (ERROR_VENDOR, 10), and 1003 arrives here as 1 and becomes (1, 0).
    const auto [error, vendor] = split(code, static_cast<int32_t>(FingerprintError::ERROR_VENDOR));
    LOGD("onError(error=%d, vendor=%d)", error, vendor);
    sp<IBiometricsFingerprintClientCallback> cb = self->clientCallback();
    if (cb == nullptr) {
        LOGE("failed to invoke fingerprint callback");
    } else if (!cb->onError(self->deviceId(), static_cast<FingerprintError>(error), vendor)
                        .isOk()) {
        LOGE("failed to invoke fingerprint onError callback");
    }
    stats.clear();
}

void vek_hidl::on_removed(void* context, uint32_t fid, uint32_t gid, uint32_t remaining) {
    auto* self = static_cast<vek_hidl*>(context);
    LOGD("onRemoved(fid=%d, gid=%d, rem=%d)", fid, gid, remaining);
    sp<IBiometricsFingerprintClientCallback> cb = self->clientCallback();
    if (cb == nullptr) {
        LOGE("failed to invoke fingerprint callback");
        return;
    }
    // remaining is passed through unchanged; a failed transport status is only logged.
    if (!cb->onRemoved(self->deviceId(), fid, gid, remaining).isOk()) {
        LOGE("failed to invoke fingerprint onRemoved callback");
    }
}

void vek_hidl::on_enumerate(void* context, uint32_t fid, uint32_t gid, uint32_t remaining) {
    auto* self = static_cast<vek_hidl*>(context);
    LOGD("onEnumerate(fid=%d, gid=%d, rem=%d)", fid, gid, remaining);
    sp<IBiometricsFingerprintClientCallback> cb = self->clientCallback();
    if (cb == nullptr) {
        LOGE("failed to invoke fingerprint callback");
        return;
    }
    // As with removal, a failed delivery is logged and the HAL is not told.
    if (!cb->onEnumerate(self->deviceId(), fid, gid, remaining).isOk()) {
        LOGE("failed to invoke fingerprint onEnumerate callback");
    }
}

}  // namespace vek
