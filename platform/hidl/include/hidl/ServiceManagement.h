// Finding and registering services: through the service manager for binderized services,
// in this process for passthrough implementations.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlTransportSupport.h>

#include <functional>
#include <string>

namespace android {
namespace hardware {

// The service manager, or null when it cannot be reached.
sp<hidl::manager::V1_0::IServiceManager> defaultServiceManager();

// Makes FACTORY this process's passthrough implementation of DESCRIPTOR as NAME.
using PassthroughFactory = std::function<sp<hidl::base::V1_0::IBase>()>;
void registerPassthroughServiceImplementation(const std::string& descriptor,
                                              const std::string& name, PassthroughFactory factory);

namespace details {

// The service, as an IBase. *PASSTHROUGH tells whether it is an implementation of this
// process (registered, or loaded from "<package>-impl.so" by its "HIDL_FETCH_<interface>").
// With RETRY it waits until the service manager has it.
sp<hidl::base::V1_0::IBase> getRawServiceInternal(const std::string& descriptor,
                                                  const std::string& name, bool retry,
                                                  bool getStub, bool* passthrough);

template <typename IType, typename BpType>
sp<IType> getServiceInternal(const std::string& descriptor, const std::string& name, bool retry,
                             bool getStub) {
    bool passthrough = false;
    sp<hidl::base::V1_0::IBase> base =
            getRawServiceInternal(descriptor, name, retry, getStub, &passthrough);
    if (base == nullptr) return nullptr;
    if (base->isRemote()) {
        Return<sp<IType>> cast =
                castInterface<IType, hidl::base::V1_0::IBase, BpType>(base, IType::descriptor, true);
        return cast.isOk() ? static_cast<sp<IType>>(cast) : nullptr;
    }
    if (!canCastInterface(base.get(), IType::descriptor, true)) return nullptr;
    sp<IType> local = static_cast<IType*>(base.get());
    if (passthrough && !getStub) return wrapPassthrough(local);
    return local;
}

status_t registerAsServiceInternal(const sp<hidl::base::V1_0::IBase>& service,
                                   const std::string& name);
bool registerForNotificationsInternal(
        const std::string& descriptor, const std::string& name,
        const sp<hidl::manager::V1_0::IServiceNotification>& notification);

}  // namespace details
}  // namespace hardware
}  // namespace android
