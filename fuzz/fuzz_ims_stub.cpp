// Transactions from a peer to the IMS 1.1 stubs: byte 0 picks the stub (even: IImsRadio, odd:
// IImsRadioIndication) and the code (hangup_1_1 or onCallStateChanged_1_1 when below 128,
// else any code of the table), byte 1 the oneway flag; the rest is the parcel.
#include <com/zandor/orvi/ims/radio/1.1/IHwImsRadio.h>
#include <com/zandor/orvi/ims/radio/1.1/IHwImsRadioIndication.h>
#include <stddef.h>
#include <stdint.h>

#include "ims_radio_impl.h"

namespace {

// The indication side the stub dispatches into. Only onCallStateChanged_1_1 reads its input: it
// reads the byte at index size of each call number, which stays inside the string only if the
// decoded number is terminated in bounds. Every other method ignores its arguments.
class Indication : public ims_sample::V1_1::IImsRadioIndication {
  public:
    using Return = ::android::hardware::Return<void>;
    Return onCallStateChanged_1_1(const ims_sample::hidl_vec<ims_sample::V1_1::CallInfo>& calls) override {
        for (const auto& c : calls) (void)c.number.c_str()[c.number.size()];
        return ::android::hardware::Void();
    }
    Return onCallStateChanged(const ims_sample::hidl_vec<ims_sample::V1_0::CallInfo>&) override { return {}; }
    Return onRing() override { return {}; }
    Return onRingbackTone(ims_sample::V1_0::ToneOperation) override { return {}; }
    Return onRegistrationChanged(const ims_sample::V1_0::RegistrationInfo&) override { return {}; }
    Return onHandover(const ims_sample::V1_0::HandoverInfo&) override { return {}; }
    Return onServiceStatusChanged(const ims_sample::hidl_vec<ims_sample::V1_0::ServiceStatusInfo>&) override { return {}; }
    Return onRadioStateChanged(ims_sample::V1_0::RadioState) override { return {}; }
    Return onEnterEmergencyCallBackMode() override { return {}; }
    Return onExitEmergencyCallBackMode() override { return {}; }
    Return onTtyNotification(const ims_sample::V1_0::TtyInfo&) override { return {}; }
    Return onRefreshConferenceInfo(const ims_sample::V1_0::ConferenceInfo&) override { return {}; }
    Return onRefreshViceInfo(const ims_sample::V1_0::ViceInfo&) override { return {}; }
    Return onModifyCall(const ims_sample::V1_0::CallModifyInfo&) override { return {}; }
    Return onSuppServiceNotification(const ims_sample::V1_0::SuppServiceNotification&) override { return {}; }
    Return onMessageWaiting(const ims_sample::V1_0::MessageWaitingIndication&) override { return {}; }
    Return onRegistrationBlockStatus(bool, const ims_sample::V1_0::BlockStatus&, bool,
                                     const ims_sample::V1_0::BlockStatus&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both stubs and the implementations they wrap are built once, on the first input, and reused
    // by every later one.
    static android::sp<android::hardware::BHwBinder> radio =
            new ims_sample::V1_1::BnHwImsRadio(new ims_sample::ImsRadio);
    static android::sp<android::hardware::BHwBinder> indication =
            new ims_sample::V1_1::BnHwImsRadioIndication(new Indication);
    if (size < 2) return 0;
    const bool toRadio = (data[0] & 1) == 0;
    uint32_t code = toRadio ? 32 : 17;
    // Below 128 the code is fixed: 32 for the radio and 17 for the indication. From 128 up, bits 1
    // to 7 choose among codes 1 to 33 or 1 to 18. For example, 200 is even, so it goes to the
    // radio with code 1 + 100 % 33 = 2, while 201 goes to the indication with 1 + 100 % 18 = 11.
    if (data[0] >= 128) code = 1 + (data[0] >> 1) % (toRadio ? 33 : 18);
    android::hardware::Parcel p, reply;
    // Bytes the wire check rejects never reach a stub.
    if (p.setFromWire(data + 2, size - 2) != android::OK) return 0;
    (toRadio ? radio : indication)->transact(code, p, &reply, data[1] & 1);
    return 0;
}
