// The 1.1 package enters both interfaces in both constructor maps when it is loaded and takes
// them out when it is unloaded. This program does not link the package: it loads it itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>

namespace {

TEST(ImsPackage, LoadRegistersAndUnloadRemoves) {
    const char* descriptors[] = {"com.zandor.orvi.ims.radio@1.1::IImsRadio",
                                 "com.zandor.orvi.ims.radio@1.1::IImsRadioIndication"};
    auto& bn = android::hardware::details::gBnConstructorMap();
    auto& bs = android::hardware::details::gBsConstructorMap();
    for (const char* d : descriptors) {
        EXPECT_FALSE(bn.contains(d)) << d;
        EXPECT_FALSE(bs.contains(d)) << d;
    }
    void* lib = dlopen(IMS_PACKAGE_1_1, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    for (const char* d : descriptors) {
        EXPECT_TRUE(bn.contains(d)) << d;
        EXPECT_TRUE(bs.contains(d)) << d;
    }
    // The 1.0 package came with it.
    EXPECT_TRUE(bn.contains("com.zandor.orvi.ims.radio@1.0::IImsRadio"));
    ASSERT_EQ(0, dlclose(lib));
    for (const char* d : descriptors) {
        EXPECT_FALSE(bn.contains(d)) << d;
        EXPECT_FALSE(bs.contains(d)) << d;
    }
}

}  // namespace
