// A sample IMS radio implementation: it records what it is asked, answers hangups with the
// calls as they then stand. Used by the sample service, the tests and the fuzz target.
#pragma once

#include <com/zandor/orvi/ims/radio/1.1/IImsRadio.h>
#include <com/zandor/orvi/ims/radio/1.1/IImsRadioIndication.h>
#include <com/zandor/orvi/ims/radio/1.0/IImsRadioResponse.h>

#include <mutex>
#include <vector>

namespace ims_sample {

namespace V1_0 = ::com::zandor::orvi::ims::radio::V1_0;
namespace V1_1 = ::com::zandor::orvi::ims::radio::V1_1;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

// The calls a hangup leaves: CALLS of them, the last ended with the hangup's failure cause.
inline std::vector<V1_1::CallInfo> callsAfter(const V1_1::HangupRequestInfo& hangup, int calls) {
    // Every call starts value-initialized, so a field not set below keeps its default; only the
    // last call can get a failure cause.
    std::vector<V1_1::CallInfo> out(calls);
    for (int i = 0; i < calls; ++i) {
        V1_1::CallInfo& c = out[i];
        // Only the last position ends: with calls = 3, indices 1 and 2 are active and index 3 is
        // ended.
        c.state = i + 1 == calls ? V1_0::CallState::CALL_END : V1_0::CallState::CALL_ACTIVE;
        // Indices are 1-based, so call i gets index i + 1.
        c.index = static_cast<uint32_t>(i + 1);
        c.toa = 145;
        c.hasIsMT = true;
        // Odd positions are mobile-terminated: with three calls, only the middle one (i = 1) has
        // isMT set.
        c.isMT = i % 2 == 1;
        // The appended position keeps each call's number distinct, e.g. call 0 gets "+49301234560"
        // and call 2 gets "+49301234562".
        c.number = "+4930123456" + std::to_string(i);
        c.name = "caller " + std::to_string(i);
        c.hasCallDetails = true;
        c.callDetails.callType = V1_0::CallType::CALL_TYPE_VOICE;
        c.callDetails.callDomain = V1_0::CallDomain::CALL_DOMAIN_PS;
        c.callDetails.extras = std::vector<hidl_string>{"codec=AMR-WB", "slot=" + std::to_string(i)};
        c.callDetails.sipAlternateUri = "sip:alt" + std::to_string(i) + "@ims.example";
        // The cause is copied only when the hangup carries one; otherwise hasFailCause stays at
        // its default and failCause stays empty, also on the last call.
        if (i + 1 == calls && hangup.hasFailCauseResponse) {
            c.failCause = hangup.failCauseResponse;
            c.hasFailCause = 1;
        }
        c.historyInfo = "history " + std::to_string(i);
        c.hasIsEncrypted = true;
        c.isEncrypted = true;
    }
    return out;
}

// The 1.0 requests: callbacks kept, hangups recorded, the rest taken and ignored. BASE is
// the 1.0 interface or one that extends it.
template <typename Base>
class Radio10 : public Base {
  public:
    // Both callbacks are replaced together under mLock, so hangup_1_1 never sees a new response
    // paired with an old indication; null callbacks are stored as given and later skipped.
    Return<void> setCallback(const sp<V1_0::IImsRadioResponse>& response,
                             const sp<V1_0::IImsRadioIndication>& indication) override {
        std::lock_guard<std::mutex> g(mLock);
        mResponse = response;
        mIndication = indication;
        return Void();
    }
    // A 1.0 hangup is only recorded by token: unlike hangup_1_1, it sends neither a response nor
    // an indication.
    Return<void> hangup(int32_t token, const V1_0::HangupRequestInfo&) override {
        std::lock_guard<std::mutex> g(mLock);
        mOldHangups.push_back(token);
        return Void();
    }
    // The remaining 1.0 requests are accepted and dropped without any response, so a caller
    // waiting on a response to one of them gets none.
    Return<void> dial(int32_t, const V1_0::DialRequest&) override { return Void(); }
    Return<void> getImsRegistrationState(int32_t) override { return Void(); }
    Return<void> answer(int32_t, V1_0::CallType, V1_0::IpPresentation) override { return Void(); }
    Return<void> requestRegistrationChange(int32_t, V1_0::RegState) override { return Void(); }
    Return<void> queryServiceStatus(int32_t) override { return Void(); }
    Return<void> setServiceStatus(int32_t, const V1_0::ServiceStatusInfo&) override { return Void(); }
    Return<void> hold(int32_t, uint32_t) override { return Void(); }
    Return<void> resume(int32_t, uint32_t) override { return Void(); }
    Return<void> setConfig(int32_t, const V1_0::ConfigInfo&) override { return Void(); }
    Return<void> getConfig(int32_t, const V1_0::ConfigInfo&) override { return Void(); }
    Return<void> conference(int32_t) override { return Void(); }
    Return<void> getClip(int32_t) override { return Void(); }
    Return<void> getClir(int32_t) override { return Void(); }
    Return<void> setClir(int32_t, const V1_0::ClirInfo&) override { return Void(); }
    Return<void> getColr(int32_t) override { return Void(); }
    Return<void> setColr(int32_t, const V1_0::ColrInfo&) override { return Void(); }
    Return<void> exitEmergencyCallbackMode(int32_t) override { return Void(); }
    Return<void> sendDtmf(int32_t, const V1_0::DtmfInfo&) override { return Void(); }
    Return<void> startDtmf(int32_t, const V1_0::DtmfInfo&) override { return Void(); }
    Return<void> stopDtmf(int32_t) override { return Void(); }
    Return<void> setUiTtyMode(int32_t, const V1_0::TtyInfo&) override { return Void(); }
    Return<void> modifyCallInitiate(int32_t, const V1_0::CallModifyInfo&) override { return Void(); }
    Return<void> modifyCallConfirm(int32_t, const V1_0::CallModifyInfo&) override { return Void(); }
    Return<void> queryCallForwardStatus(int32_t, const V1_0::CallForwardInfo&) override {
        return Void();
    }
    Return<void> setCallForwardStatus(int32_t, const V1_0::CallForwardInfo&) override {
        return Void();
    }
    Return<void> getCallWaiting(int32_t, uint32_t) override { return Void(); }
    Return<void> setCallWaiting(int32_t, V1_0::ServiceClassStatus, uint32_t) override {
        return Void();
    }
    Return<void> setSuppServiceNotification(int32_t, V1_0::ServiceClassStatus) override {
        return Void();
    }
    Return<void> suppServiceStatus(int32_t, int32_t, V1_0::FacilityType,
                                   const V1_0::CbNumListInfo&) override {
        return Void();
    }

  protected:
    // Guards the two callbacks, mOldHangups and ImsRadio's mHangups.
    std::mutex mLock;
    sp<V1_0::IImsRadioResponse> mResponse;
    sp<V1_0::IImsRadioIndication> mIndication;
    // Tokens of 1.0 hangups, in arrival order.
    std::vector<int32_t> mOldHangups;
};

// A radio of version 1.0 only.
class LegacyRadio : public Radio10<V1_0::IImsRadio> {};

// The 1.1 radio: a hangup of 1.1 is answered, and the calls it leaves are indicated.
class ImsRadio : public Radio10<V1_1::IImsRadio> {
  public:
    // The request is recorded and the callbacks copied under mLock, and both are called after the
    // lock is released, so a callback that calls back into this radio does not block on mLock.
    Return<void> hangup_1_1(int32_t token, const V1_1::HangupRequestInfo& hangup) override {
        sp<V1_0::IImsRadioResponse> response;
        sp<V1_0::IImsRadioIndication> indication;
        {
            std::lock_guard<std::mutex> g(mLock);
            mHangups.push_back({token, hangup});
            response = mResponse;
            indication = mIndication;
        }
        if (indication != nullptr) {
            // A 1.0 indication gets nothing of 1.1.
            sp<V1_1::IImsRadioIndication> v11 = V1_1::IImsRadioIndication::castFrom(indication);
            // The indication goes out before the response, always with three calls, the third
            // carrying the hangup's failure cause.
            if (v11 != nullptr) v11->onCallStateChanged_1_1(callsAfter(hangup, 3));
        }
        // Error 0 is sent whatever the request holds.
        if (response != nullptr) response->hangupResponse(token, 0);
        return Void();
    }

    // One recorded 1.1 hangup: its token and a copy of the request.
    struct Hangup {
        int32_t token;
        V1_1::HangupRequestInfo info;
    };
    // Returns a copy taken under mLock, so a caller can read it while other threads keep adding
    // hangups.
    std::vector<Hangup> hangups() {
        std::lock_guard<std::mutex> g(mLock);
        return mHangups;
    }

  private:
    std::vector<Hangup> mHangups;
};

}  // namespace ims_sample
