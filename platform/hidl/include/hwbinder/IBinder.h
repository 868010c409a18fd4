// Binder objects of the HIDL transport. A BHwBinder lives in the process that implements an
// interface (its stub derives from it); a BpHwBinder stands for one in another process and
// sends its transactions over the transport.
#pragma once

#include <stdint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <functional>
#include <mutex>
#include <vector>

namespace android {
namespace hardware {

class Parcel;
class BHwBinder;
class BpHwBinder;

class IBinder : public virtual RefBase {
  public:
    enum : uint32_t {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x0effffff,
        FLAG_ONEWAY = 0x00000001,
    };

    class DeathRecipient : public virtual RefBase {
      public:
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Two-way calls fill REPLY with what the other side wrote; oneway calls return once sent.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) = 0;
    // OK, or DEAD_OBJECT when the object is already gone (the recipient is then not kept).
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0) = 0;
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) = 0;

    virtual BHwBinder* localBinder() { return nullptr; }
    virtual BpHwBinder* remoteBinder() { return nullptr; }
};

// The object in its own process. Stubs override onTransact.
class BHwBinder : public IBinder {
  public:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) final;
    status_t linkToDeath(const sp<DeathRecipient>&, void* = nullptr, uint32_t = 0) override {
        return INVALID_OPERATION;  // a local object never dies under its own process
    }
    status_t unlinkToDeath(const wp<DeathRecipient>&, void* = nullptr, uint32_t = 0,
                           wp<DeathRecipient>* = nullptr) override {
        return INVALID_OPERATION;
    }
    BHwBinder* localBinder() override { return this; }

  protected:
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags);
};

// An object of another process: its endpoint (that process) and its node there.
class BpHwBinder : public IBinder {
  public:
    BpHwBinder(uint64_t endpoint, uint64_t node);
    ~BpHwBinder() override;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
    BpHwBinder* remoteBinder() override { return this; }

    uint64_t endpoint() const { return mEndpoint; }
    uint64_t node() const { return mNode; }
    bool isAlive() const;

    // Transport bookkeeping: references of the owner this proxy holds, and its death.
    void addOwnerReference() { std::lock_guard<std::mutex> g(mLock); ++mOwnerRefs; }
    void sendObituary();

  private:
    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
    };
    const uint64_t mEndpoint;
    const uint64_t mNode;
    mutable std::mutex mLock;
    bool mDead = false;
    uint32_t mOwnerRefs = 0;
    std::vector<Obituary> mObituaries;
};

}  // namespace hardware
}  // namespace android
