// What interface code needs of the transport: the thread pool, turning interface objects into
// binders and back, casts along the interface chain, passthrough wrapping, and the maps of
// stub and wrapper constructors that each interface package fills when it is loaded.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlInstrumentor.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace android {
namespace hardware {

// MAXTHREADS threads serve incoming calls; CALLERWILLJOIN: the caller is one of them, once it
// calls joinRpcThreadpool().
status_t configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
void joinRpcThreadpool();

// A status first in every reply.
status_t writeStatus(Parcel* parcel, const Status& status);
status_t readStatus(const Parcel& parcel, Status* status);

namespace details {

template <typename Value>
class ConcurrentMap {
  public:
    void set(const std::string& key, Value value) {
        std::lock_guard<std::mutex> g(mLock);
        mMap[key] = std::move(value);
    }
    bool get(const std::string& key, Value* value) const {
        std::lock_guard<std::mutex> g(mLock);
        auto it = mMap.find(key);
        if (it == mMap.end()) return false;
        *value = it->second;
        return true;
    }
    size_t erase(const std::string& key) {
        std::lock_guard<std::mutex> g(mLock);
        return mMap.erase(key);
    }
    bool contains(const std::string& key) const {
        std::lock_guard<std::mutex> g(mLock);
        return mMap.count(key) != 0;
    }

  private:
    mutable std::mutex mLock;
    std::map<std::string, Value> mMap;
};

using BnConstructor = std::function<sp<IBinder>(void*)>;
using BsConstructor = std::function<sp<hidl::base::V1_0::IBase>(void*)>;
// Descriptor -> stub of an implementation; descriptor -> its passthrough wrapper.
ConcurrentMap<BnConstructor>& gBnConstructorMap();
ConcurrentMap<BsConstructor>& gBsConstructorMap();

// The binder of an interface object: a proxy's remote, or the stub of a local implementation
// (one stub per object, made from the constructor map of its most derived descriptor).
sp<IBinder> getOrCreateStub(const sp<hidl::base::V1_0::IBase>& iface);
// The implementation behind a local stub, or null for anything else.
sp<hidl::base::V1_0::IBase> implOfLocalStub(const sp<IBinder>& binder);

// True when IFACE's interface chain holds DESCRIPTOR.
bool canCastInterface(hidl::base::V1_0::IBase* iface, const char* descriptor,
                      bool emitError = false);
// The descriptor of IFACE (empty when it cannot be asked).
std::string getDescriptor(hidl::base::V1_0::IBase* iface);

// Passthrough wrappers carry this mark.
struct PassthroughWrapperTag {
    virtual ~PassthroughWrapperTag() = default;
};

// A passthrough wrapper for a local implementation: itself when it is remote or already
// wrapped, null when its package has no wrapper.
sp<hidl::base::V1_0::IBase> wrapPassthroughInternal(sp<hidl::base::V1_0::IBase> iface);
bool isPassthroughWrapper(hidl::base::V1_0::IBase* iface);

// Death recipients of an interface proxy, as binder death recipients.
class hidl_binder_death_recipient : public IBinder::DeathRecipient {
  public:
    hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                const sp<hidl::base::V1_0::IBase>& base)
        : mRecipient(recipient), mCookie(cookie), mBase(base) {}
    void binderDied(const wp<IBinder>&) override {
        sp<hidl_death_recipient> recipient = mRecipient.promote();
        if (recipient != nullptr) recipient->serviceDied(mCookie, mBase);
    }
    wp<hidl_death_recipient> getRecipient() const { return mRecipient; }

  private:
    wp<hidl_death_recipient> mRecipient;
    uint64_t mCookie;
    wp<hidl::base::V1_0::IBase> mBase;
};

// Proxies hold their remote, and the death recipients linked through them.
class BpHwRefBase : public virtual RefBase {
  public:
    explicit BpHwRefBase(const sp<IBinder>& remote) : mRemote(remote) {}
    IBinder* remote() const { return mRemote.get(); }
    sp<IBinder> remoteBinder() const { return mRemote; }

    bool linkToDeathImpl(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                         hidl::base::V1_0::IBase* self);
    bool unlinkToDeathImpl(const sp<hidl_death_recipient>& recipient);

  private:
    sp<IBinder> mRemote;
    std::mutex mDeathLock;
    std::vector<sp<hidl_binder_death_recipient>> mDeathRecipients;
};

}  // namespace details

template <typename IType>
sp<IBinder> toBinder(const sp<IType>& iface) {
    return details::getOrCreateStub(iface);
}

// The interface object for a binder: the implementation for a local stub, a new proxy
// otherwise (the caller's types say what it is).
template <typename IType, typename ProxyType>
sp<IType> fromBinder(const sp<IBinder>& binder) {
    if (binder == nullptr) return nullptr;
    if (binder->localBinder() != nullptr) {
        sp<hidl::base::V1_0::IBase> impl = details::implOfLocalStub(binder);
        if (impl == nullptr || !details::canCastInterface(impl.get(), IType::descriptor)) {
            return nullptr;
        }
        return static_cast<IType*>(impl.get());
    }
    return new ProxyType(binder);
}

template <typename IType>
sp<IType> wrapPassthrough(const sp<IType>& iface) {
    sp<hidl::base::V1_0::IBase> wrapped = details::wrapPassthroughInternal(iface);
    return static_cast<IType*>(wrapped.get());
}

namespace details {

// A cast down the interface chain: the object itself when it is local and its chain holds
// the child, a new proxy of the child's type when it is remote and its chain holds it.
template <typename IChild, typename IParent, typename BpChild>
Return<sp<IChild>> castInterface(sp<IParent> parent, const char* childDescriptor,
                                 bool emitError) {
    if (parent.get() == nullptr) return sp<IChild>(nullptr);
    if (!canCastInterface(parent.get(), childDescriptor, emitError)) return sp<IChild>(nullptr);
    if (parent->isRemote()) {
        sp<IBinder> binder = getOrCreateStub(parent);
        return sp<IChild>(new BpChild(binder));
    }
    return sp<IChild>(static_cast<IChild*>(parent.get()));
}

}  // namespace details
}  // namespace hardware
}  // namespace android
