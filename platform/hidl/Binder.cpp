/*
 * BHwBinder is the local side: transact hands each call to onTransact, which by default answers
 * UNKNOWN_TRANSACTION for every code. BpHwBinder is a proxy for a remote node named by its
 * endpoint and node ids: while alive it forwards transactions through ProcessState, and it keeps
 * the registered death recipients under mLock. sendObituary marks the proxy dead and notifies
 * them; after that, transact, linkToDeath and unlinkToDeath all return DEAD_OBJECT.
 */
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>

namespace android {
namespace hardware {

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // A caller may pass no reply parcel, so onTransact always gets somewhere to write; whatever it
    // writes there is dropped.
    Parcel ignored;
    return onTransact(code, data, reply != nullptr ? reply : &ignored, flags);
}

status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) {
    return UNKNOWN_TRANSACTION;
}

BpHwBinder::BpHwBinder(uint64_t endpoint, uint64_t node) : mEndpoint(endpoint), mNode(node) {}

BpHwBinder::~BpHwBinder() {
    // Once the proxy is dead it hands back 0 owner references instead of mOwnerRefs.
    ProcessState::self().releaseProxy(mEndpoint, mNode, mDead ? 0 : mOwnerRefs);
}

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    if (!isAlive()) return DEAD_OBJECT;
    return ProcessState::self().transact(mEndpoint, mNode, code, data, reply, flags);
}

bool BpHwBinder::isAlive() const {
    std::lock_guard<std::mutex> g(mLock);
    return !mDead;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t) {
    if (recipient == nullptr) return BAD_VALUE;
    std::lock_guard<std::mutex> g(mLock);
    if (mDead) return DEAD_OBJECT;
    mObituaries.push_back({recipient, cookie});
    return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                                   wp<DeathRecipient>* outRecipient) {
    std::lock_guard<std::mutex> g(mLock);
    if (mDead) return DEAD_OBJECT;
    for (auto it = mObituaries.begin(); it != mObituaries.end(); ++it) {
        // A null cookie matches any entry for this recipient. Only the first match is removed, so
        // a recipient linked twice needs two unlinks.
        if (it->recipient == recipient && (cookie == nullptr || it->cookie == cookie)) {
            if (outRecipient != nullptr) *outRecipient = it->recipient;
            mObituaries.erase(it);
            return OK;
        }
    }
    return NAME_NOT_FOUND;
}

void BpHwBinder::sendObituary() {
    std::vector<Obituary> obituaries;
    {
        std::lock_guard<std::mutex> g(mLock);
        if (mDead) return;
        mDead = true;
        obituaries.swap(mObituaries);
    }
    const wp<IBinder> self(this);
    for (const Obituary& o : obituaries) {
        // Recipients are held weakly; one that has already been destroyed is skipped.
        sp<DeathRecipient> recipient = o.recipient.promote();
        if (recipient != nullptr) recipient->binderDied(self);
    }
}

}  // namespace hardware
}  // namespace android
