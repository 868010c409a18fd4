// The IMS radio package 1.1: wire layouts of its two new methods, round trips through proxy
// and stub, the stub's refusals, the base operations, casts, passthrough wrappers, traces and
// instrumentation, and the sample service across processes.
#include <com/zandor/orvi/ims/radio/1.0/IHwImsRadio.h>
#include <com/zandor/orvi/ims/radio/1.0/IHwImsRadioIndication.h>
#include <com/zandor/orvi/ims/radio/1.0/IHwImsRadioResponse.h>
#include <com/zandor/orvi/ims/radio/1.1/IHwImsRadio.h>
#include <com/zandor/orvi/ims/radio/1.1/IHwImsRadioIndication.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "ims_radio_impl.h"
#include "testing/recording_binder.h"
#include "testing/service_process.h"

namespace {

using namespace ims_sample;
using ::android::OK;
using ::android::hardware::binder_buffer_object;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using namespace std::chrono_literals;

// hangup_1_1 and onCallStateChanged_1_1 are oneway, so their transactions carry this flag, and the
// stub refuses either one without it.
constexpr uint32_t kOneway = ::android::hardware::IBinder::FLAG_ONEWAY;

// Every optional part is filled so that each child buffer appears on the wire with a known length:
// connUri is 27 characters plus NUL = 28, errorInfo 5 bytes, "486 Busy Here" 13 + 1 = 14, "Busy
// Here" 9 + 1 = 10.
V1_1::HangupRequestInfo sampleHangup() {
    V1_1::HangupRequestInfo h;
    h.connIndex = 2;
    h.hasMultiParty = true;
    h.multiParty = false;
    h.connUri = "sip:+4930123456@ims.example";
    h.conf_id = 77;
    h.hasFailCauseResponse = true;
    h.failCauseResponse.failCause = V1_0::CallFailCause::CALL_FAIL_BUSY;
    h.failCauseResponse.errorInfo = std::vector<uint8_t>{1, 2, 3, 4, 5};
    h.failCauseResponse.networkErrorString = "486 Busy Here";
    h.failCauseResponse.hasErrorDetails = true;
    h.failCauseResponse.errorDetails.errorCode = 486;
    h.failCauseResponse.errorDetails.errorString = "Busy Here";
    return h;
}

// One buffer object as the parcel holds it: its byte length, whether it is embedded in another,
// the index of that parent object and where in the parent its pointer lies.
struct Obj {
    uint64_t length;
    bool hasParent;
    uint64_t parent, offset;
};

// Objects that p.object cannot read as buffer objects are skipped, so the list holds only readable
// buffer objects, in parcel order; bit 1 of the flags marks one that has a parent.
std::vector<Obj> objectsOf(const Parcel& p) {
    std::vector<Obj> out;
    for (size_t i = 0; i < p.objectCount(); ++i) {
        binder_buffer_object o;
        if (!p.object(i, &o)) continue;
        out.push_back({o.length, (o.flags & 1) != 0, o.parent, o.parent_offset});
    }
    return out;
}

// The size is asserted first so that the loop never indexes past the shorter list; SCOPED_TRACE
// tags each mismatch with its object index.
void expectObjects(const std::vector<Obj>& expected, const std::vector<Obj>& got) {
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].length, got[i].length);
        EXPECT_EQ(expected[i].hasParent, got[i].hasParent);
        EXPECT_EQ(expected[i].parent, got[i].parent);
        EXPECT_EQ(expected[i].offset, got[i].offset);
    }
}

TEST(ImsWire, Hangup11IsA104ByteBufferWithItsChildren) {
    sp<vp_hidltest::RecordingBinder> rec = new vp_hidltest::RecordingBinder;
    sp<V1_1::IImsRadio> proxy = new V1_1::BpHwImsRadio(rec);
    proxy->hangup_1_1(-5, sampleHangup());  // kept, not sent
    ASSERT_EQ(1u, rec->sent.size());
    // 32 is the transaction code hangup_1_1 travels with.
    EXPECT_EQ(32u, rec->sent[0].code);
    EXPECT_EQ(kOneway, rec->sent[0].flags);
    Parcel p;
    ASSERT_EQ(OK, p.setFromWire(rec->sent[0].wire.data(), rec->sent[0].wire.size()));
    EXPECT_TRUE(p.enforceInterface("com.zandor.orvi.ims.radio@1.1::IImsRadio"));
    int32_t token;
    ASSERT_EQ(OK, p.readInt32(&token));
    EXPECT_EQ(-5, token);
    // Object 0 is the struct itself; each child names parent 0 and its pointer's offset, found as
    // the enclosing field's offset plus the inner one, e.g. errorDetails.errorString at 32 + 48 +
    // 8 = 88.
    expectObjects({{104, false, 0, 0},
                   {28, true, 0, 8},          // connUri, with its NUL
                   {5, true, 0, 32 + 8},      // failCauseResponse.errorInfo
                   {14, true, 0, 32 + 24},    // failCauseResponse.networkErrorString
                   {10, true, 0, 32 + 48 + 8}},  // failCauseResponse.errorDetails.errorString
                  objectsOf(p));
    // The header as it travels: the scalars in place, the child addresses are the reader's.
    size_t handle;
    const void* b;
    // Reads object 0, the 104-byte struct, right after the token.
    ASSERT_EQ(OK, p.readBuffer(104, &handle, &b));
    // Only scalar fields are checked, since the pointers inside the header are fixed up by whoever
    // reads the parcel.
    const auto* h = static_cast<const V1_1::HangupRequestInfo*>(b);
    EXPECT_EQ(2, h->connIndex);
    EXPECT_EQ(77u, h->conf_id);
    EXPECT_EQ(V1_0::CallFailCause::CALL_FAIL_BUSY, h->failCauseResponse.failCause);
}

TEST(ImsWire, OnCallStateChanged11IsAVectorOf264ByteCalls) {
    sp<vp_hidltest::RecordingBinder> rec = new vp_hidltest::RecordingBinder;
    sp<V1_1::IImsRadioIndication> proxy = new V1_1::BpHwImsRadioIndication(rec);
    // With two calls, the second (index 1) is the last and so the one carrying the hangup's
    // failure cause.
    const std::vector<V1_1::CallInfo> calls = callsAfter(sampleHangup(), 2);
    proxy->onCallStateChanged_1_1(calls);  // kept, not sent
    ASSERT_EQ(1u, rec->sent.size());
    EXPECT_EQ(17u, rec->sent[0].code);
    EXPECT_EQ(kOneway, rec->sent[0].flags);
    Parcel p;
    ASSERT_EQ(OK, p.setFromWire(rec->sent[0].wire.data(), rec->sent[0].wire.size()));
    EXPECT_TRUE(p.enforceInterface("com.zandor.orvi.ims.radio@1.1::IImsRadioIndication"));
    // Object 0 is the 16-byte vector header; object 1 is its data, 2 × 264 bytes, whose pointer
    // lies at offset 0 of the header.
    std::vector<Obj> expected = {{16, false, 0, 0}, {2 * 264, true, 0, 0}};
    for (size_t i = 0; i < 2; ++i) {
        // Call i's fields are offset from the start of its slot in object 1, e.g. call 1 starts at
        // 264.
        const uint64_t base = i * 264;
        const auto& c = calls[i];
        // Strings carry their NUL, hence size + 1; parent 1 is the call data.
        expected.push_back({c.number.size() + 1, true, 1, base + 24});
        expected.push_back({c.name.size() + 1, true, 1, base + 48});
        // The index the extras vector's own object is about to get, so its strings can name it as
        // parent: for call 0 it is 4 (header, data, number, name come first).
        const uint64_t extras = expected.size();
        expected.push_back({2 * 16, true, 1, base + 72 + 16});  // callDetails.extras
        for (size_t e = 0; e < 2; ++e) {
            expected.push_back({c.callDetails.extras[e].size() + 1, true, extras, e * 16});
        }
        // Empty vectors still get a buffer object, of length 0.
        expected.push_back({0, true, 1, base + 72 + 32});  // localAbility (empty)
        expected.push_back({0, true, 1, base + 72 + 48});  // peerAbility (empty)
        expected.push_back({c.callDetails.sipAlternateUri.size() + 1, true, 1, base + 72 + 72});
        // errorInfo is bytes without a NUL, so no + 1; it is 0 for call 0, which has no cause, and
        // 5 for call 1.
        expected.push_back({c.failCause.errorInfo.size(), true, 1, base + 160 + 8});
        expected.push_back({c.failCause.networkErrorString.size() + 1, true, 1, base + 160 + 24});
        expected.push_back(
                {c.failCause.errorDetails.errorString.size() + 1, true, 1, base + 160 + 48 + 8});
        expected.push_back({c.historyInfo.size() + 1, true, 1, base + 240});
    }
    expectObjects(expected, objectsOf(p));
    // The first call keeps the default, empty cause, so only call 1's buffers carry data.
    EXPECT_EQ(5u, calls[1].failCause.errorInfo.size());  // the last call carries the cause
}

// A binder that hands a proxy's transactions straight to a stub, as the transport would:
// flattened, then read back.
class Loopback : public ::android::hardware::BpHwBinder {
  public:
    explicit Loopback(const sp<::android::hardware::BHwBinder>& stub)
        : BpHwBinder(0, 0), mStub(stub) {}
    ::android::status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                                 uint32_t flags) override {
        // The parcel is flattened and re-read so that the stub sees what a transport would
        // deliver, with child pointers fixed up again, not the proxy's in-memory objects.
        const std::vector<uint8_t> wire = data.flatten();
        Parcel in;
        ::android::status_t s = in.setFromWire(wire.data(), wire.size());
        if (s != OK) return s;
        Parcel out;
        s = mStub->transact(code, in, &out, flags);
        // Oneway transactions get no reply even when a reply parcel is passed; the stub's status
        // is returned either way.
        if (reply != nullptr && !(flags & kOneway)) {
            const std::vector<uint8_t> back = out.flatten();
            reply->setFromWire(back.data(), back.size());
        }
        return s;
    }

  private:
    sp<::android::hardware::BHwBinder> mStub;
};

TEST(ImsWire, ARoundTripThroughProxyAndStubKeepsEveryField) {
    sp<ImsRadio> impl = new ImsRadio;
    sp<V1_1::IImsRadio> proxy =
            new V1_1::BpHwImsRadio(new Loopback(new V1_1::BnHwImsRadio(impl)));
    const V1_1::HangupRequestInfo sent = sampleHangup();
    // The loopback runs the stub synchronously, so the hangup is already recorded when the call
    // returns.
    ASSERT_TRUE(proxy->hangup_1_1(9, sent).isOk());
    ASSERT_EQ(1u, impl->hangups().size());
    EXPECT_EQ(9, impl->hangups()[0].token);
    // The equality compares every field, children included, so a string, vector or nested struct
    // lost on the wire fails here.
    EXPECT_EQ(sent, impl->hangups()[0].info);

}

// The framework's side: responses and indications of version 1.1, recorded.
class Indication : public V1_1::IImsRadioIndication {
  public:
    // Each call list is kept whole, and waiters are woken to recheck their count.
    Return<void> onCallStateChanged_1_1(const hidl_vec<V1_1::CallInfo>& calls) override {
        std::lock_guard<std::mutex> g(lock);
        received.push_back(calls);
        changed.notify_all();
        return Void();
    }
    Return<void> onCallStateChanged(const hidl_vec<V1_0::CallInfo>&) override { return Void(); }
    Return<void> onRing() override { return Void(); }
    Return<void> onRingbackTone(V1_0::ToneOperation) override { return Void(); }
    Return<void> onRegistrationChanged(const V1_0::RegistrationInfo&) override { return Void(); }
    Return<void> onHandover(const V1_0::HandoverInfo&) override { return Void(); }
    Return<void> onServiceStatusChanged(const hidl_vec<V1_0::ServiceStatusInfo>&) override {
        return Void();
    }
    Return<void> onRadioStateChanged(V1_0::RadioState) override { return Void(); }
    Return<void> onEnterEmergencyCallBackMode() override { return Void(); }
    Return<void> onExitEmergencyCallBackMode() override { return Void(); }
    Return<void> onTtyNotification(const V1_0::TtyInfo&) override { return Void(); }
    Return<void> onRefreshConferenceInfo(const V1_0::ConferenceInfo&) override { return Void(); }
    Return<void> onRefreshViceInfo(const V1_0::ViceInfo&) override { return Void(); }
    Return<void> onModifyCall(const V1_0::CallModifyInfo&) override { return Void(); }
    Return<void> onSuppServiceNotification(const V1_0::SuppServiceNotification&) override {
        return Void();
    }
    Return<void> onMessageWaiting(const V1_0::MessageWaitingIndication&) override { return Void(); }
    Return<void> onRegistrationBlockStatus(bool, const V1_0::BlockStatus&, bool,
                                           const V1_0::BlockStatus&) override {
        return Void();
    }
    // Waits at most 20 seconds for n lists and returns whatever has arrived, so a missing
    // indication shows up as a size mismatch in the caller rather than a hang.
    std::vector<std::vector<V1_1::CallInfo>> waitFor(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, 20s, [&] { return received.size() >= n; });
        return received;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<V1_1::CallInfo>> received;
};

// Responses: only the hangups' are looked at.
class Response : public V1_0::IImsRadioResponse {
  public:
// Declares an ignored override for each response whose only arguments are token and error.
#define IGNORE1(name) \
    Return<void> name(int32_t, uint32_t) override { return Void(); }
    IGNORE1(dialResponse)
    IGNORE1(answerResponse)
    IGNORE1(requestRegistrationChangeResponse)
    IGNORE1(setServiceStatusResponse)
    IGNORE1(setClirResponse)
    IGNORE1(setColrResponse)
    IGNORE1(exitEmergencyCallbackModeResponse)
    IGNORE1(sendDtmfResponse)
    IGNORE1(startDtmfResponse)
    IGNORE1(stopDtmfResponse)
    IGNORE1(setUiTTYModeResponse)
    IGNORE1(modifyCallInitiateResponse)
    IGNORE1(modifyCallConfirmResponse)
    IGNORE1(setCallForwardStatusResponse)
    IGNORE1(setCallWaitingResponse)
#undef IGNORE1
    Return<void> hangupResponse(int32_t token, uint32_t error) override {
        // Each hangup response is kept as a (token, error) pair in arrival order.
        std::lock_guard<std::mutex> g(lock);
        hangups.push_back({token, static_cast<int32_t>(error)});
        changed.notify_all();
        return Void();
    }
    Return<void> getRegistrationResponse(int32_t, uint32_t, const V1_0::RegistrationInfo&) override {
        return Void();
    }
    Return<void> queryServiceStatusResponse(int32_t, uint32_t,
                                            const hidl_vec<V1_0::ServiceStatusInfo>&) override {
        return Void();
    }
    Return<void> holdResponse(int32_t, uint32_t, const V1_0::SipErrorInfo&) override { return Void(); }
    Return<void> resumeResponse(int32_t, uint32_t, const V1_0::SipErrorInfo&) override {
        return Void();
    }
    Return<void> setConfigResponse(int32_t, uint32_t, const V1_0::ConfigInfo&) override {
        return Void();
    }
    Return<void> getConfigResponse(int32_t, uint32_t, const V1_0::ConfigInfo&) override {
        return Void();
    }
    Return<void> conferenceResponse(int32_t, uint32_t, const V1_0::SipErrorInfo&) override {
        return Void();
    }
    Return<void> getClipResponse(int32_t, uint32_t, uint32_t) override { return Void(); }
    Return<void> getClirResponse(int32_t, uint32_t, const V1_0::ClirInfo&) override { return Void(); }
    Return<void> getColrResponse(int32_t, uint32_t, const V1_0::ColrInfo&) override { return Void(); }
    Return<void> queryCallForwardStatusResponse(int32_t, uint32_t,
                                                const hidl_vec<V1_0::CallForwardInfo>&) override {
        return Void();
    }
    Return<void> getCallWaitingResponse(int32_t, uint32_t, V1_0::ServiceClassStatus,
                                        uint32_t) override {
        return Void();
    }
    Return<void> setSuppServiceNotificationResponse(int32_t, uint32_t,
                                                    V1_0::ServiceClassStatus) override {
        return Void();
    }
    Return<void> suppServiceStatusResponse(int32_t, uint32_t, const V1_0::CbNumListInfo&) override {
        return Void();
    }
    // Same bounded wait as the indication's: returns after 20 seconds at most, with whatever
    // hangup responses have arrived.
    std::vector<std::pair<int32_t, int32_t>> waitFor(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, 20s, [&] { return hangups.size() >= n; });
        return hangups;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int32_t, int32_t>> hangups;
};

// A method whose oneway flag does not match gives UNKNOWN_ERROR, a wrong interface token gives
// BAD_TYPE, a code past the interface's last method gives UNKNOWN_TRANSACTION, and IBase codes
// still reach IBase.
TEST(ImsStub, RefusesMismatchedOnewayWrongTokenAndPassesHigherCodesToIBase) {
    sp<V1_1::BnHwImsRadio> radio = new V1_1::BnHwImsRadio(new ImsRadio);
    sp<V1_1::BnHwImsRadioIndication> indication = new V1_1::BnHwImsRadioIndication(new Indication);
    struct Case {
        const char* what;
        ::android::hardware::BHwBinder* stub;
        uint32_t code;
        uint32_t flags;
        const char* token;
        ::android::status_t expected;
    } cases[] = {
            {"hangup_1_1 sent two-way", radio.get(), 32, 0, V1_1::IImsRadio::descriptor,
             ::android::UNKNOWN_ERROR},
            {"setCallback sent oneway", radio.get(), 1, kOneway, V1_0::IImsRadio::descriptor,
             ::android::UNKNOWN_ERROR},
            {"onCallStateChanged_1_1 sent two-way", indication.get(), 17, 0,
             V1_1::IImsRadioIndication::descriptor, ::android::UNKNOWN_ERROR},
            {"hangup_1_1 with the 1.0 token", radio.get(), 32, kOneway,
             V1_0::IImsRadio::descriptor, ::android::BAD_TYPE},
            {"onCallStateChanged_1_1 with another token", indication.get(), 17, kOneway,
             V1_1::IImsRadio::descriptor, ::android::BAD_TYPE},
            {"a 1.0 code with the 1.1 token", radio.get(), 5, kOneway, V1_1::IImsRadio::descriptor,
             ::android::BAD_TYPE},
            {"past the table", radio.get(), 33, kOneway, V1_1::IImsRadio::descriptor,
             ::android::UNKNOWN_TRANSACTION},
            {"past the indications", indication.get(), 18, kOneway,
             V1_1::IImsRadioIndication::descriptor, ::android::UNKNOWN_TRANSACTION},
            {"IBase's ping", radio.get(), ::android::hidl::base::V1_0::HIDL_PING_TRANSACTION, 0,
             ::android::hidl::base::V1_0::IBase::descriptor, OK},
    };
    // These pin the numbers behind the two errors: UNKNOWN_ERROR is the most negative int32,
    // written as -2147483647 - 1 because 2147483648 does not fit an int literal, and BAD_TYPE is
    // one above it.
    EXPECT_EQ(-2147483647 - 1, ::android::UNKNOWN_ERROR);
    EXPECT_EQ(-2147483647, ::android::BAD_TYPE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel data, reply, wire;
        // Each case sends only its token and one int32 through a flatten and re-read, so the
        // outcome depends on code, flags and token alone.
        data.writeInterfaceToken(c.token);
        data.writeInt32(1);
        const auto bytes = data.flatten();
        ASSERT_EQ(OK, wire.setFromWire(bytes.data(), bytes.size()));
        EXPECT_EQ(c.expected, c.stub->transact(c.code, wire, &reply, c.flags));
    }
}

// The SHA-256 of an installed definition.
std::vector<uint8_t> halHash(const std::string& path) {
    // The whole file is read as text and hashed as-is, so any byte change to the installed
    // definition changes the expected 1.0 hash.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    uint8_t d[32];
    SHA256(reinterpret_cast<const uint8_t*>(text.str().data()), text.str().size(), d);
    return std::vector<uint8_t>(d, d + 32);
}

// Checks the chain of interface names, most derived first, the hash of each link and the
// descriptor of the most derived.
template <typename I>
void expectChains(const sp<I>& object, const std::string& name) {
    std::vector<std::string> chain;
    object->interfaceChain([&](const auto& c) {
        for (const auto& d : c) chain.push_back(d);
    });
    EXPECT_EQ((std::vector<std::string>{"com.zandor.orvi.ims.radio@1.1::" + name,
                                        "com.zandor.orvi.ims.radio@1.0::" + name,
                                        "android.hidl.base@1.0::IBase"}),
              chain);
    std::vector<std::vector<uint8_t>> hashes;
    object->getHashChain([&](const auto& c) {
        for (const auto& h : c) hashes.emplace_back(h.data(), h.data() + 32);
    });
    ASSERT_EQ(3u, hashes.size());
    // The 1.1 link is expected to carry an all-zero hash, while the 1.0 link carries the hash of
    // its installed definition.
    EXPECT_EQ(std::vector<uint8_t>(32, 0), hashes[0]);
    EXPECT_EQ(halHash("/vendor/etc/ims/1.0/" + name + ".hal"), hashes[1]);
    EXPECT_EQ(std::vector<uint8_t>(::android::hidl::base::V1_0::kIBaseHash,
                                   ::android::hidl::base::V1_0::kIBaseHash + 32),
              hashes[2]);
    std::string descriptor;
    object->interfaceDescriptor([&](const auto& d) { descriptor = d; });
    EXPECT_EQ("com.zandor.orvi.ims.radio@1.1::" + name, descriptor);
}

TEST(ImsBase, ChainsHashesAndCasts) {
    sp<V1_1::IImsRadio> radio = new ImsRadio;
    expectChains(radio, "IImsRadio");
    expectChains(sp<V1_1::IImsRadioIndication>(new Indication), "IImsRadioIndication");
    // Through a proxy too.
    expectChains(sp<V1_1::IImsRadio>(new V1_1::BpHwImsRadio(
                         new Loopback(new V1_1::BnHwImsRadio(radio)))),
                 "IImsRadio");

    sp<V1_0::IImsRadio> legacy = new LegacyRadio;
    // A local object of version 1.0 only does not cast up to 1.1.
    EXPECT_EQ(nullptr, static_cast<sp<V1_1::IImsRadio>>(V1_1::IImsRadio::castFrom(legacy)));
    sp<V1_0::IImsRadio> asOld = radio;
    // Casting a 1.1 object held as 1.0 or as IBase gives back the very same object, not a wrapper.
    EXPECT_EQ(radio, static_cast<sp<V1_1::IImsRadio>>(V1_1::IImsRadio::castFrom(asOld)));
    sp<::android::hidl::base::V1_0::IBase> asBase = radio;
    EXPECT_EQ(radio, static_cast<sp<V1_1::IImsRadio>>(V1_1::IImsRadio::castFrom(asBase)));
    // A proxy of a 1.0-only object casts to nothing; one of a 1.1 object to a 1.1 proxy.
    sp<V1_0::IImsRadio> legacyProxy =
            new V1_0::BpHwImsRadio(new Loopback(new V1_0::BnHwImsRadio(legacy)));
    EXPECT_EQ(nullptr, static_cast<sp<V1_1::IImsRadio>>(V1_1::IImsRadio::castFrom(legacyProxy)));
    sp<V1_0::IImsRadio> proxy =
            new V1_0::BpHwImsRadio(new Loopback(new V1_1::BnHwImsRadio(radio)));
    sp<V1_1::IImsRadio> cast = V1_1::IImsRadio::castFrom(proxy);
    ASSERT_NE(nullptr, cast);
    // The cast of a proxy is itself a proxy, not the local radio.
    EXPECT_TRUE(cast->isRemote());
}

TEST(ImsPassthrough, QueueLimitNullCallbackAndWrappedCallbacks) {
    sp<ImsRadio> impl = new ImsRadio;
    sp<V1_1::IImsRadio> wrapped = ::android::hardware::wrapPassthrough<V1_1::IImsRadio>(impl);
    ASSERT_NE(nullptr, wrapped);
    // Every synchronous IBase call with a null callback is refused with EX_ILLEGAL_ARGUMENT and
    // this fixed message.
    for (Return<void> r : {wrapped->interfaceChain(nullptr), wrapped->getHashChain(nullptr),
                           wrapped->getDebugInfo(nullptr), wrapped->interfaceDescriptor(nullptr)}) {
        EXPECT_EQ(Status::EX_ILLEGAL_ARGUMENT, r.status().exceptionCode());
        EXPECT_EQ("Null synchronous callback passed.", r.status().exceptionMessage());
    }
    // setCallback wraps the callbacks; then a hangup runs on the task thread and is answered.
    sp<Indication> indication = new Indication;
    sp<Response> response = new Response;
    ASSERT_TRUE(wrapped->setCallback(response, indication).isOk());
    // A oneway call through the wrapper is queued for the task thread, so the response and
    // indication are awaited rather than checked at once.
    ASSERT_TRUE(wrapped->hangup_1_1(3, sampleHangup()).isOk());
    EXPECT_EQ(1u, response->waitFor(1).size());
    auto received = indication->waitFor(1);
    ASSERT_EQ(1u, received.size());
    // Three calls, the last (index 2) carrying the hangup's failure cause.
    EXPECT_EQ(3u, received[0].size());
    EXPECT_EQ(sampleHangup().failCauseResponse, received[0][2].failCause);
}

TEST(ImsPassthrough, AFullQueueGivesTheMessage) {
    // An implementation whose first oneway call blocks the task thread.
    class Blocking : public ImsRadio {
      public:
        // The first call holds the task thread until open is set; once it is, every later call
        // passes straight through.
        Return<void> hangup_1_1(int32_t token, const V1_1::HangupRequestInfo& h) override {
            std::unique_lock<std::mutex> g(gate);
            ++entered;
            changed.notify_all();
            changed.wait(g, [this] { return open; });
            return ImsRadio::hangup_1_1(token, h);
        }
        std::mutex gate;
        std::condition_variable changed;
        int entered = 0;
        bool open = false;
    };
    sp<Blocking> impl = new Blocking;
    sp<V1_1::IImsRadio> wrapped = ::android::hardware::wrapPassthrough<V1_1::IImsRadio>(impl);
    ASSERT_TRUE(wrapped->hangup_1_1(0, {}).isOk());
    {
        std::unique_lock<std::mutex> g(impl->gate);
        // Waits until the task thread has taken the first call, so the queue is empty when filling
        // starts.
        ASSERT_TRUE(impl->changed.wait_for(g, 20s, [&] { return impl->entered == 1; }));
    }
    // With one call running, 1000 more fit in the queue.
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(wrapped->hangup_1_1(i, {}).isOk()) << i;
    // The 1001st queued call is refused with EX_TRANSACTION_FAILED instead of blocking.
    Return<void> refused = wrapped->hangup_1_1(1001, {});
    EXPECT_EQ(Status::EX_TRANSACTION_FAILED, refused.status().exceptionCode());
    EXPECT_EQ("Passthrough oneway function queue exceeds maximum size.",
              refused.status().exceptionMessage());
    {
        std::lock_guard<std::mutex> g(impl->gate);
        // Opening the gate lets the task thread run the 1000 queued hangups, so it does not stay
        // blocked after the test ends.
        impl->open = true;
        impl->changed.notify_all();
    }
}

// --- across processes ---

// The sample service in a process of its own.
class Service : public vp_hidltest::ServiceProcess {
  public:
    // The service binary comes first in argv, then the given arguments.
    explicit Service(const std::vector<std::string>& args)
        : ServiceProcess([&] {
              std::vector<std::string> argv = {"/vendor/bin/ims_radio_service"};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }()) {}
};

TEST(ImsAcrossProcesses, Hangup11AndTheCallsItLeaves) {
    Service service({"ims-test"});
    ASSERT_TRUE(service.registered());
    sp<V1_1::IImsRadio> radio = V1_1::IImsRadio::getService("ims-test");
    ASSERT_NE(nullptr, radio);
    EXPECT_TRUE(radio->isRemote());

    std::mutex lock;
    std::vector<std::string> traces;
    ::android::hardware::details::setTraceObserver([&](bool begin, const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        if (begin) traces.push_back(name);
    });
    // Instrumentation is switched on, and its callback registered, before the second proxy below
    // is obtained.
    ASSERT_EQ(0, property_set("hal.instrumentation.enable", "true"));
    std::vector<std::string> events;
    ::android::hardware::details::registerInstrumentationCallback(
            [&](auto, const char* package, const char* version, const char* iface,
                const char* method, std::vector<void*>*) {
                std::lock_guard<std::mutex> g(lock);
                events.push_back(std::string(package) + "@" + version + "::" + iface + "::" +
                                 method);
            });
    // A second proxy, obtained after instrumentation is switched on, carries the calls below.
    sp<V1_1::IImsRadio> instrumented = V1_1::IImsRadio::getService("ims-test");
    sp<Indication> indication = new Indication;
    sp<Response> response = new Response;
    ASSERT_TRUE(instrumented->setCallback(response, indication).isOk());
    const V1_1::HangupRequestInfo sent = sampleHangup();
    ASSERT_TRUE(instrumented->hangup_1_1(11, sent).isOk());
    // The service answers with the request's token, 11.
    auto answered = response->waitFor(1);
    ASSERT_EQ(1u, answered.size());
    EXPECT_EQ(11, answered[0].first);
    auto received = indication->waitFor(1);
    ASSERT_EQ(1u, received.size());
    // The same function the service uses builds the expected list, so comparing whole structs
    // checks that every field crossed the process boundary.
    const std::vector<V1_1::CallInfo> expected = callsAfter(sent, 3);
    ASSERT_EQ(expected.size(), received[0].size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], received[0][i]) << i;
    ::android::hardware::details::setTraceObserver(nullptr);
    ::android::hardware::details::clearInstrumentationCallbacks();
    // Switches instrumentation back off so that later tests are not instrumented.
    property_set("hal.instrumentation.enable", "false");
    auto has = [&](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // The client side traces the hangup sent from here, and the server side traces the indication
    // received back in this process.
    EXPECT_TRUE(has(traces, "HIDL::IImsRadio::hangup_1_1::client"));
    EXPECT_TRUE(has(traces, "HIDL::IImsRadioIndication::onCallStateChanged_1_1::server"));
    EXPECT_TRUE(has(events, "com.zandor.orvi.ims.radio@1.1::IImsRadio::hangup_1_1"));
    EXPECT_TRUE(has(events,
                    "com.zandor.orvi.ims.radio@1.1::IImsRadioIndication::onCallStateChanged_1_1"));
}

TEST(ImsAcrossProcesses, AOneZeroServiceIsNoOneOne) {
    Service legacy({"--1.0-only", "ims-legacy"});
    ASSERT_TRUE(legacy.registered());
    // tryGetService finds no 1.1 interface under a name registered by a radio of version 1.0 only.
    EXPECT_EQ(nullptr, V1_1::IImsRadio::tryGetService("ims-legacy"));
    sp<V1_0::IImsRadio> old = V1_0::IImsRadio::getService("ims-legacy");
    ASSERT_NE(nullptr, old);
    // Even fetched as 1.0, the 1.0-only service does not cast to 1.1.
    EXPECT_EQ(nullptr, static_cast<sp<V1_1::IImsRadio>>(V1_1::IImsRadio::castFrom(old)));
    // A 1.1 service is found as 1.0 too, and casts back.
    Service current({"ims-current"});
    ASSERT_TRUE(current.registered());
    sp<V1_0::IImsRadio> asOld = V1_0::IImsRadio::getService("ims-current");
    ASSERT_NE(nullptr, asOld);
    // A 1.1 service is also listed under its 1.0 interface, and the proxy found there casts back
    // up to 1.1.
    EXPECT_NE(nullptr, static_cast<sp<V1_1::IImsRadio>>(V1_1::IImsRadio::castFrom(asOld)));
}

TEST(ImsRegistration, BothConstructorMapsHoldBothInterfaces) {
    for (const char* d : {V1_1::IImsRadio::descriptor, V1_1::IImsRadioIndication::descriptor}) {
        SCOPED_TRACE(d);
        // Each 1.1 descriptor must be in both constructor maps, the one for binder stubs and the
        // one for passthrough wrappers.
        EXPECT_TRUE(::android::hardware::details::gBnConstructorMap().contains(d));
        EXPECT_TRUE(::android::hardware::details::gBsConstructorMap().contains(d));
    }
}

}  // namespace
