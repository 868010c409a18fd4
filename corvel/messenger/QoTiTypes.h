// The protocol between the test client on the application processor and the test service on
// the co-processor. Every message starts with its type, written as an unsigned 32-bit value.
#pragma once

#include <stdint.h>

#include <string>

namespace qoti {

enum QoTiMessageType : uint32_t {
    // AP -> co-processor, synchronous, no payload; reply: the service's connect() result.
    CONNECT_TO_SERVICE = 0,
    // AP -> co-processor, synchronous, no payload; reply 0.
    DISCONNECT_FROM_SERVICE = 1,
    // AP -> co-processor, synchronous: uint32 timeoutSeconds, string logPath, string command.
    SUBMIT_QOTI_TEST_REQUEST = 2,
    // co-processor -> AP, asynchronous: string result (the test's log path).
    NOTIFY_QOTI_TEST_RESULT = 0x10000,
};

struct QoTiTestRequest {
    uint32_t timeoutSeconds = 0;
    std::string logPath;  // test log file on the co-processor; may be empty
    std::string command;  // shell command line run on the co-processor
};

}  // namespace qoti
