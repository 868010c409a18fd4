// What the secure world runs: trusted applications loaded from verified images.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sw {

// A shared buffer of the caller, mapped into the secure world.
struct SharedBuffer {
    uint32_t phys;  // the address the platform gave it
    uint8_t* data;
    size_t length;
};

// Settings of an application, from its image ("key=value" lines).
using AppConfig = std::map<std::string, std::string>;

// The per-boot secrets of the secure world, shared by its applications.
struct Platform {
    std::vector<uint8_t> hwAuthKey;  // authenticates hardware authentication tokens
    std::string sensorSocket;        // the fingerprint sensor of the device
    std::string faultsFile;          // a page whose first word counts pending injected faults
};

class TrustedApp {
  public:
    virtual ~TrustedApp() = default;
    // One command: the command area as sent (shared-buffer addresses patched in), the caller's
    // buffers, and the response area to fill (`response` holds `responseLength` zero bytes).
    // Returns the delivery status (0: accepted).
    virtual int command(const std::vector<uint8_t>& area, const std::vector<SharedBuffer>& buffers,
                        std::vector<uint8_t>* response) = 0;
};

// Null when the image names no known application.
std::unique_ptr<TrustedApp> makeApp(const AppConfig& config, Platform* platform);

// The fingerprint application's template database file, a format of its own: magic
// "VEKTDB1\0", u32 version 1, u32 gid, u64 authenticator id, u64 user id, u32 count, count x
// (u32 fid, u32 finger, u32 matches), then the SHA-256 of everything before it.
struct FingerprintTemplate {
    uint32_t fid;
    uint32_t finger;
    uint32_t matches;
};
struct FingerprintDatabase {
    uint32_t gid = 0;
    uint64_t authenticatorId = 0;
    uint64_t userId = 0;
    std::vector<FingerprintTemplate> templates;
};
constexpr size_t kMaxFingerprintTemplates = 5;
std::string encodeDatabase(const FingerprintDatabase& db);
// 0; -218 when the checksum does not match (or the file is cut); -217 when it is not a
// database of this version or holds more than it may.
int32_t decodeDatabase(const std::string& in, FingerprintDatabase* db);

// Images: "key=value" lines, the last "digest=" and the SHA-256 (hex) of every byte before that
// line. 0 with the settings, -ENOENT when missing, -EACCES when it does not verify.
int loadImage(const std::string& path, AppConfig* config);
// The same for an image's bytes.
int parseImage(const std::string& content, AppConfig* config);

}  // namespace sw
