// The wire between libKelvComAPI and the secure world: one SOCK_SEQPACKET connection per
// started application, one request and one answer at a time, little-endian.
#pragma once

#include <stdint.h>

namespace kelvcom {

// Where the application processor reaches the secure world.
constexpr const char* kSocketPath = "/dev/kelvcom/secure";

enum Op : uint32_t {
    kStart = 1,     // body: u32 sbuf size, u32 dir length, dir, u32 name length, name
    kSend = 2,      // body: u32 response length, u32 count, count x u32 offset, command area
                    // (count descriptors of shared buffers travel with the packet)
    kShutdown = 3,  // no body
};

struct Header {
    uint32_t op;
    uint32_t length;  // of the body
};

// Answer: i32 status (0 or -errno), then for kSend: u32 count, count x (u32 offset, u32
// physical address), the response area.
constexpr uint32_t kMaxArea = 1 << 20;
constexpr uint32_t kMaxName = 255;
constexpr int kAnswerTimeoutMs = 30000;

}  // namespace kelvcom
