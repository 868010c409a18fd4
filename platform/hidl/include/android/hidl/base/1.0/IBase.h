// The base interface every HIDL interface extends, with the operations the runtime answers
// for any object.
#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <functional>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

class IBase;

struct DebugInfo {
    enum class Architecture : int32_t { UNKNOWN = 0, IS_64BIT = 1, IS_32BIT = 2 };
    int32_t pid;
    uint64_t ptr;
    Architecture arch;
};
static_assert(sizeof(DebugInfo) == 24, "DebugInfo is 24 bytes on the wire");
static_assert(offsetof(DebugInfo, ptr) == 8, "DebugInfo.ptr at 8");
static_assert(offsetof(DebugInfo, arch) == 16, "DebugInfo.arch at 16");

}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// Told when the process behind an interface object has gone.
struct hidl_death_recipient : public virtual RefBase {
    virtual void serviceDied(uint64_t cookie, const wp<hidl::base::V1_0::IBase>& who) = 0;
};

// A file descriptor handed to debug(); not carried across processes.
struct hidl_handle {
    int fd = -1;
};

}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

class IBase : virtual public RefBase {
  public:
    static const char* descriptor;

    using hidl_string = ::android::hardware::hidl_string;
    template <typename T>
    using hidl_vec = ::android::hardware::hidl_vec<T>;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    virtual bool isRemote() const { return false; }

    using interfaceChain_cb = std::function<void(const hidl_vec<hidl_string>& descriptors)>;
    virtual Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
    virtual Return<void> debug(const ::android::hardware::hidl_handle& fd,
                               const hidl_vec<hidl_string>& options);
    using interfaceDescriptor_cb = std::function<void(const hidl_string& descriptor)>;
    virtual Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
    using getHashChain_cb =
            std::function<void(const hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>&)>;
    virtual Return<void> getHashChain(getHashChain_cb _hidl_cb);
    virtual Return<void> setHALInstrumentation();
    virtual Return<bool> linkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient,
                                     uint64_t cookie);
    virtual Return<void> ping();
    using getDebugInfo_cb = std::function<void(const DebugInfo& info)>;
    virtual Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
    virtual Return<void> notifySyspropsChanged();
    virtual Return<bool> unlinkToDeath(
            const sp<::android::hardware::hidl_death_recipient>& recipient);

    static Return<sp<IBase>> castFrom(const sp<IBase>& parent, bool emitError = false);
};

// IBase's published hash.
extern const uint8_t kIBaseHash[32];

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
