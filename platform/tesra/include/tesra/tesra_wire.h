// Packets between libtesra and the sensor hub: a fixed header, then the body.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

// Splits a received packet into its header and body. False for a packet shorter than the
// header or whose body is not the size the header gives.
inline bool parsePacket(const uint8_t* packet, size_t size, Header* header, const uint8_t** body,
                        size_t* bodySize) {
    if (size < sizeof(Header)) return false;
    memcpy(header, packet, sizeof(Header));
    *bodySize = size - sizeof(Header);
    *body = packet + sizeof(Header);
    return *bodySize == header->size;
}

}  // namespace tesra_wire
