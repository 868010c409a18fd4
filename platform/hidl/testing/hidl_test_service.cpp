// A service of the test interface: hidl_test_service NAME [--retry]
// Registers as NAME and serves on one thread. Exits 3 when the registration is refused
// (with --retry it tries again for ten seconds first).
#include <hidl/HidlTransportSupport.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "test_service_impl.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hidl_test_service NAME [--retry]\n");
        return 2;
    }
    const bool retry = argc > 2 && strcmp(argv[2], "--retry") == 0;
    android::hardware::configureRpcThreadpool(1, true);
    android::sp<vp_hidltest::TestService> service = new vp_hidltest::TestService;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service->registerAsService(argv[1]) != android::OK) {
        if (!retry || std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "hidl_test_service: %s was refused\n", argv[1]);
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    printf("registered %s\n", argv[1]);
    fflush(stdout);
    android::hardware::joinRpcThreadpool();
    return 0;
}
