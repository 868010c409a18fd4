// The service's adapter: IBiometricsFingerprint 2.1 on top of the HAL core, and the bridge that
// turns the HAL's callbacks into the client's.
#pragma once

#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h>
#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprintClientCallback.h>

#include <mutex>

#include "vek_hal.h"

namespace vek {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint;
using ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback;
using ::android::hardware::biometrics::fingerprint::V2_1::RequestStatus;

class vek_hidl : public IBiometricsFingerprint {
  public:
    vek_hidl();
    ~vek_hidl() override;

    // Opens the HAL core with this adapter as the callbacks' context; its result.
    int init();
    // Schedules the dump-state task.
    void dumpState();

    Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& clientCallback) override;
    Return<uint64_t> preEnroll() override;
    Return<RequestStatus> enroll(const hidl_array<uint8_t, 69>& hat, uint32_t gid,
                                 uint32_t timeoutSec) override;
    Return<RequestStatus> postEnroll() override;
    Return<uint64_t> getAuthenticatorId() override;
    Return<RequestStatus> cancel() override;
    Return<RequestStatus> enumerate() override;
    Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override;
    Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& storePath) override;
    Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) override;

    // The callback bridge: CONTEXT is the adapter, and its address the device id.
    static void on_enroll_result(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    static void on_acquired(void* context, int32_t code);
    static void on_authenticated(void* context, uint32_t fid, uint32_t gid, const uint8_t* token,
                                 uint32_t length);
    static void on_error(void* context, int32_t code);
    static void on_removed(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    static void on_enumerate(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);

  private:
    // The client callback as it stands now: a reference that outlives a concurrent setNotify.
    sp<IBiometricsFingerprintClientCallback> clientCallback();
    uint64_t deviceId() const { return reinterpret_cast<uintptr_t>(this); }

    std::mutex mCallbackLock;
    sp<IBiometricsFingerprintClientCallback> mClientCallback;
    vek_hal_callbacks mCallbacks;
    vek_hal_context* mHal = nullptr;
};

}  // namespace vek
