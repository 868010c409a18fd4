// Lists the registered services: interface, instance, transport and the serving process.
#include <hidl/ServiceManagement.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

using android::sp;
using android::hardware::hidl_vec;
using android::hidl::manager::V1_0::IServiceManager;
using android::hidl::manager::V1_0::InstanceDebugInfo;

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--help") == 0) {
        printf("usage: lshal\nLists the services the service manager knows.\n");
        return 0;
    }
    // Null when the service manager cannot be obtained; the tool then exits with 1.
    sp<IServiceManager> sm = android::hardware::defaultServiceManager();
    if (sm == nullptr) {
        fprintf(stderr, "lshal: the service manager cannot be reached\n");
        return 1;
    }
    std::vector<InstanceDebugInfo> infos;
    // debugDump calls the lambda before it returns, so infos is filled once the call succeeds; a
    // transport failure is printed with its description.
    auto r = sm->debugDump([&](const hidl_vec<InstanceDebugInfo>& v) { infos = v; });
    if (!r.isOk()) {
        fprintf(stderr, "lshal: %s\n", r.description().c_str());
        return 1;
    }
    // Sorted by the interface/instance string, the form the manager keys on, so the instances of
    // one interface sit together.
    std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
        return std::string(a.interfaceName) + "/" + std::string(a.instanceName) <
               std::string(b.interfaceName) + "/" + std::string(b.instanceName);
    });
    printf("%-9s %-7s %s\n", "Transport", "Server", "Interface");
    for (const auto& i : infos) {
        // The transport column is always hwbinder, as debugDump reports no other.
        printf("%-9s %-7d %s/%s\n", "hwbinder", i.pid, i.interfaceName.c_str(),
               i.instanceName.c_str());
    }
    return 0;
}
