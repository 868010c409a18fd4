// The keymaster application: hands out the per-boot key that authenticates hardware
// authentication tokens, and (as a gatekeeper would after a password check) issues tokens for
// a challenge and a user.
#include <string.h>
#include <time.h>

#include "hw_auth_token.h"
#include "trusted_app.h"

namespace sw {

namespace {

constexpr uint32_t kGetAuthTokenKey = 0x205;
constexpr uint32_t kIssuePasswordToken = 0x206;  // gatekeeper-like: u64 challenge, u64 user
constexpr int32_t kUnsupported = -38;
constexpr int32_t kInvalidArgument = -22;

class KeymasterTA : public TrustedApp {
  public:
    explicit KeymasterTA(Platform* platform) : mPlatform(platform) {}

    int command(const std::vector<uint8_t>& area, const std::vector<SharedBuffer>&,
                std::vector<uint8_t>* response) override {
        if (area.size() < 8 || response->size() < 12) return -EINVAL;
        uint32_t cmd, arg;
        memcpy(&cmd, area.data(), 4);
        memcpy(&arg, area.data() + 4, 4);
        int32_t status = 0;
        if (cmd == kGetAuthTokenKey) {
            // i32 status, u32 key offset (from the start of the reply), u32 key length, key.
            const std::vector<uint8_t>& key = mPlatform->hwAuthKey;
            if (arg != kAuthenticatorFingerprint) {
                status = kInvalidArgument;
            } else if (response->size() < 12 + key.size()) {
                status = kInvalidArgument;
            } else {
                const uint32_t offset = 12, length = static_cast<uint32_t>(key.size());
                memcpy(response->data() + 4, &offset, 4);
                memcpy(response->data() + 8, &length, 4);
                memcpy(response->data() + offset, key.data(), key.size());
            }
        } else if (cmd == kIssuePasswordToken) {
            // i32 status, u32 token length, token.
            if (area.size() < 24 || response->size() < 8 + kHwAuthTokenSize) {
                status = kInvalidArgument;
            } else {
                HwAuthToken t;
                memcpy(&t.challenge, area.data() + 8, 8);
                memcpy(&t.userId, area.data() + 16, 8);
                t.authenticatorType = kAuthenticatorPassword;
                struct timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                t.timestampMs = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
                auto token = makeToken(t, mPlatform->hwAuthKey);
                const uint32_t length = kHwAuthTokenSize;
                memcpy(response->data() + 4, &length, 4);
                memcpy(response->data() + 8, token.data(), token.size());
            }
        } else {
            status = kUnsupported;
        }
        memcpy(response->data(), &status, 4);
        return 0;
    }

  private:
    Platform* mPlatform;
};

}  // namespace

std::unique_ptr<TrustedApp> makeKeymasterApp(Platform* platform) {
    return std::make_unique<KeymasterTA>(platform);
}

}  // namespace sw
