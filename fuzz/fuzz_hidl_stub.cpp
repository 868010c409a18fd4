// Transactions from a peer as a generated stub takes them: the first byte picks the method
// (or a base operation), the second the oneway flag, the rest is the parcel.
#include <hwbinder/Parcel.h>
#include <stddef.h>
#include <stdint.h>
#include <vendor/vp/hidltest/1.0/IHwTestService.h>

#include "testing/test_service_impl.h"

using android::OK;
using android::hardware::Parcel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static android::sp<vendor::vp::hidltest::V1_0::BnHwTestService> stub =
            new vendor::vp::hidltest::V1_0::BnHwTestService(new vp_hidltest::TestService);
    if (size < 2) return 0;
    static const uint32_t kBase[] = {android::hidl::base::V1_0::HIDL_PING_TRANSACTION,
                                     android::hidl::base::V1_0::HIDL_DESCRIPTOR_CHAIN_TRANSACTION,
                                     android::hidl::base::V1_0::HIDL_GET_DESCRIPTOR_TRANSACTION,
                                     android::hidl::base::V1_0::HIDL_HASH_CHAIN_TRANSACTION,
                                     android::hidl::base::V1_0::HIDL_GET_REF_INFO_TRANSACTION};
    const uint32_t code = data[0] < 16 ? data[0] : kBase[data[0] % 5];
    const uint32_t flags = data[1] & 1;
    Parcel p, reply;
    if (p.setFromWire(data + 2, size - 2) != OK) return 0;
    stub->transact(code, p, &reply, flags);
    (void)reply.flatten();
    return 0;
}
