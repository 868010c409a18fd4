/*
 * Serializes an HwAuthToken into its fixed 69-byte layout, appends an HMAC-SHA256 over the first
 * 37 bytes, and reads tokens back. makeToken writes the fields, then the MAC at offset 37.
 * verifyToken recomputes that MAC with the same key, compares it in constant time, and only then
 * hands the bytes to parseToken, which decodes the fields without looking at the MAC.
 */
#include "hw_auth_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

namespace sw {

namespace {

// Writes the low `bytes` bytes of v, most significant first: v=0x0102 with bytes=4 gives 00 00 01
// 02.
void putBe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t getBe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Always MACs exactly the 37 header bytes; an empty key gives false instead of a MAC.
bool mac(const uint8_t* data, const std::vector<uint8_t>& key, uint8_t out[32]) {
    unsigned int len = 32;
    return !key.empty() && HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, 37,
                                out, &len) != nullptr;
}

}  // namespace

std::array<uint8_t, kHwAuthTokenSize> makeToken(const HwAuthToken& t,
                                                const std::vector<uint8_t>& key) {
    std::array<uint8_t, kHwAuthTokenSize> b{};
    b[0] = t.version;
    memcpy(&b[1], &t.challenge, 8);
    memcpy(&b[9], &t.userId, 8);
    memcpy(&b[17], &t.authenticatorId, 8);
    putBe(&b[25], t.authenticatorType, 4);
    putBe(&b[29], t.timestampMs, 8);
    mac(b.data(), key, &b[37]);
    return b;
}

bool verifyToken(const uint8_t* bytes, size_t length, const std::vector<uint8_t>& key,
                 HwAuthToken* out) {
    if (length != kHwAuthTokenSize) return false;
    uint8_t expected[32];
    if (!mac(bytes, key, expected) || CRYPTO_memcmp(expected, bytes + 37, 32) != 0) return false;
    return parseToken(bytes, length, out);
}

bool parseToken(const uint8_t* bytes, size_t length, HwAuthToken* out) {
    if (length != kHwAuthTokenSize) return false;
    out->version = bytes[0];
    memcpy(&out->challenge, bytes + 1, 8);
    memcpy(&out->userId, bytes + 9, 8);
    memcpy(&out->authenticatorId, bytes + 17, 8);
    out->authenticatorType = static_cast<uint32_t>(getBe(bytes + 25, 4));
    out->timestampMs = getBe(bytes + 29, 8);
    return true;
}

}  // namespace sw
