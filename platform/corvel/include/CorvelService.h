// Identifiers of the services of the camera co-processor platform.
#pragma once

namespace android {

enum CorvelService {
    // Power and boot state of the co-processor.
    CORVEL_SERVICE_CONTROL = 0,
    // Burst camera pipeline channel.
    CORVEL_SERVICE_HALVO = 1,
    // Test infrastructure channel.
    CORVEL_SERVICE_QOTI = 2,
};

// Where the device keeps the platform's sockets.
constexpr const char* kCorvelControlSocket = "/dev/socket/corvel_control";
constexpr const char* kCorvelCommDir = "/dev/corvelcomm";

}  // namespace android
