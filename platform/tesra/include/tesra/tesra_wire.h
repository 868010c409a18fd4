// Packets between libtesra and the sensor hub: a fixed header, then the body.
#pragma once

#include <stdint.h>

namespace tesra_wire {

struct Header {
    uint32_t service;
    int32_t msgId;
    uint16_t size;
    uint8_t txn;
    uint8_t type;  // tesra_msg_type_e, or one of the kinds below
};
static_assert(sizeof(Header) == 12, "packed as laid out");

// The first packet of a connection and the hub's answer (body: one byte, 1 when ready).
constexpr uint8_t kHello = 100;
constexpr uint8_t kHelloAnswer = 101;

}  // namespace tesra_wire
