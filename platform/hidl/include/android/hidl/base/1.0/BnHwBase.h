// The stub of IBase: answers the base operations for any implementation.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

// Transaction codes of the base operations, above every interface's own.
enum : uint32_t {
    HIDL_PING_TRANSACTION = 0x0f504e47,             // '_PNG'
    HIDL_DESCRIPTOR_CHAIN_TRANSACTION = 0x0f434854,  // '_CHT'
    HIDL_GET_DESCRIPTOR_TRANSACTION = 0x0f445343,    // '_DSC'
    HIDL_HASH_CHAIN_TRANSACTION = 0x0f485348,        // '_HSH'
    HIDL_GET_REF_INFO_TRANSACTION = 0x0f524546,      // '_REF' (debug info)
    HIDL_SET_INSTRUMENTATION_TRANSACTION = 0x0f494e54,  // '_INT'
    HIDL_SYSPROPS_CHANGED_TRANSACTION = 0x0f535953,  // '_SYS'
};

// The stub side of IBase. Transactions arrive in onTransact, which serves them from the
// implementation it holds. HidlInstrumentor supplies the instrumentation hooks.
class BnHwBase : public ::android::hardware::BHwBinder,
                 public ::android::hardware::details::HidlInstrumentor {
  public:
    explicit BnHwBase(const sp<IBase>& impl);
    // Takes the package and interface names explicitly, where the single-argument form takes only
    // the implementation.
    BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interface);
    ~BnHwBase() override;

    // Returns a strong pointer, so the implementation stays alive while the caller holds it.
    sp<IBase> getImpl() const { return _hidl_mImpl; }

  protected:
    ::android::status_t onTransact(uint32_t code, const ::android::hardware::Parcel& data,
                                   ::android::hardware::Parcel* reply, uint32_t flags) override;

  private:
    // A strong reference: the implementation lives at least as long as this stub.
    sp<IBase> _hidl_mImpl;
};

// The proxy of IBase: base operations of an object in another process. Generated proxies
// answer the base operations with the same static functions.
class BpHwBase : public IBase, public ::android::hardware::details::BpHwRefBase,
                 public ::android::hardware::details::HidlInstrumentor {
  public:
    // Wraps the remote binder; every call below goes through it.
    explicit BpHwBase(const sp<::android::hardware::IBinder>& remote);

    // Proxies report true; local implementations keep IBase's default of false.
    bool isRemote() const override { return true; }
    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override {
        return _hidl_interfaceChain(this, _hidl_cb);
    }
    Return<void> debug(const ::android::hardware::hidl_handle& fd,
                       const hidl_vec<hidl_string>& options) override {
        return _hidl_debug(this, fd, options);
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
        return _hidl_interfaceDescriptor(this, _hidl_cb);
    }
    Return<void> getHashChain(getHashChain_cb _hidl_cb) override {
        return _hidl_getHashChain(this, _hidl_cb);
    }
    Return<void> setHALInstrumentation() override { return _hidl_setHALInstrumentation(this); }
    Return<bool> linkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient,
                             uint64_t cookie) override {
        // Passes this twice: once as the holder of the remote binder and once as the IBase object.
        // Unlinking needs only the former.
        return _hidl_linkToDeath(this, this, recipient, cookie);
    }
    Return<void> ping() override { return _hidl_ping(this); }
    Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override {
        return _hidl_getDebugInfo(this, _hidl_cb);
    }
    Return<void> notifySyspropsChanged() override { return _hidl_notifySyspropsChanged(this); }
    Return<bool> unlinkToDeath(
            const sp<::android::hardware::hidl_death_recipient>& recipient) override {
        return _hidl_unlinkToDeath(this, recipient);
    }

    using Ref = ::android::hardware::details::BpHwRefBase;
    static Return<void> _hidl_interfaceChain(Ref* self, interfaceChain_cb cb);
    static Return<void> _hidl_debug(Ref* self, const ::android::hardware::hidl_handle& fd,
                                    const hidl_vec<hidl_string>& options);
    static Return<void> _hidl_interfaceDescriptor(Ref* self, interfaceDescriptor_cb cb);
    static Return<void> _hidl_getHashChain(Ref* self, getHashChain_cb cb);
    static Return<void> _hidl_setHALInstrumentation(Ref* self);
    static Return<bool> _hidl_linkToDeath(Ref* self, IBase* base,
                                          const sp<::android::hardware::hidl_death_recipient>& r,
                                          uint64_t cookie);
    static Return<void> _hidl_ping(Ref* self);
    static Return<void> _hidl_getDebugInfo(Ref* self, getDebugInfo_cb cb);
    static Return<void> _hidl_notifySyspropsChanged(Ref* self);
    static Return<bool> _hidl_unlinkToDeath(Ref* self,
                                            const sp<::android::hardware::hidl_death_recipient>& r);
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
