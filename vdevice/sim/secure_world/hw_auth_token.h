// Hardware authentication tokens: 69 bytes, authenticated with HMAC-SHA256.
//   u8 version (0) | u64 challenge | u64 user id | u64 authenticator id |
//   u32 authenticator type (big-endian) | u64 timestamp in ms (big-endian) | 32-byte HMAC
// The HMAC covers the 37 bytes before it. Challenge and ids are in host order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

namespace sw {

constexpr size_t kHwAuthTokenSize = 69;
constexpr uint32_t kAuthenticatorPassword = 1;
constexpr uint32_t kAuthenticatorFingerprint = 2;

struct HwAuthToken {
    uint8_t version = 0;
    uint64_t challenge = 0;
    uint64_t userId = 0;
    uint64_t authenticatorId = 0;
    uint32_t authenticatorType = 0;
    uint64_t timestampMs = 0;
};

std::array<uint8_t, kHwAuthTokenSize> makeToken(const HwAuthToken& t,
                                                const std::vector<uint8_t>& key);
// The fields of a token, whether or not it verifies. False when it is not 69 bytes.
bool parseToken(const uint8_t* bytes, size_t length, HwAuthToken* out);
// True when the HMAC verifies with `key`; the fields are parsed into `out`.
bool verifyToken(const uint8_t* bytes, size_t length, const std::vector<uint8_t>& key,
                 HwAuthToken* out);

}  // namespace sw
