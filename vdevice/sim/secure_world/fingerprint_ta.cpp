// The fingerprint trusted application.
//
// Commands come in a shared buffer: u32 group, u32 command, i32 result (written here), then the
// payload. Everything the caller wrote is checked against the buffer's length before it is
// used: the application processor is not trusted here.
#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>

#include "hw_auth_token.h"
#include "trusted_app.h"
#include "unix_socket.h"

namespace sw {

namespace {

// Negative codes written to the result word; positive results such as 262, 271 and 274 come from
// sensor statuses or enrolment steps further down.
constexpr int kInput = -201, kTimedOut = -202, kNoSpace = -205, kIo = -206, kNoEntity = -208,
              kHardware = -209, kNotInitialized = -211, kCrypto = -216, kDb = -217,
              kCorrupted = -218;
constexpr size_t kMaxTemplates = kMaxFingerprintTemplates;
constexpr size_t kMaxLogLines = 64;
// Bytes per measurement record; recordKpi writes up to offset 83 and leaves the rest zero.
constexpr size_t kKpiRecord = 92;
constexpr size_t kMaxKpiRecords = 64;
// Eight-byte magic at the start of an encoded database, compared in full including its NUL.
constexpr char kDbMagic[8] = {'V', 'E', 'K', 'T', 'D', 'B', '1', '\0'};
constexpr uint32_t kDbVersion = 1;

// Loops until the value is non-zero, so zero stays free to mean "none" for challenges,
// authenticator ids and fids.
uint64_t random64() {
    uint64_t v = 0;
    while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v));
    return v;
}

uint64_t nowMs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    // Milliseconds of the given clock; the monotonic clock is used for token timestamps and
    // enrolment deadlines.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// A view of a command buffer whose every access is bounds-checked.
class Buffer {
  public:
    explicit Buffer(const SharedBuffer& b) : mB(b) {}
    // Checks offset against the length first so that length - offset cannot wrap; has(length, 0)
    // is true, has(length, 1) is false.
    bool has(size_t offset, size_t n) const { return offset <= mB.length && n <= mB.length - offset; }
    uint32_t u32(size_t at) const {
        uint32_t v = 0;
        // Reads outside the view yield 0 and writes outside it are dropped, so a short buffer
        // never fails a command by itself.
        if (has(at, 4)) memcpy(&v, mB.data + at, 4);
        return v;
    }
    uint64_t u64(size_t at) const {
        uint64_t v = 0;
        if (has(at, 8)) memcpy(&v, mB.data + at, 8);
        return v;
    }
    void put32(size_t at, uint32_t v) {
        if (has(at, 4)) memcpy(mB.data + at, &v, 4);
    }
    void put64(size_t at, uint64_t v) {
        if (has(at, 8)) memcpy(mB.data + at, &v, 8);
    }
    void put8(size_t at, uint8_t v) {
        if (has(at, 1)) mB.data[at] = v;
    }
    // Unchecked: every caller tests has() for the range it touches before using this pointer.
    uint8_t* at(size_t offset) { return mB.data + offset; }
    size_t length() const { return mB.length; }

  private:
    SharedBuffer mB;
};

using Template = FingerprintTemplate;

// Command handler whose state links the groups: a sensor capture (group 10, command 4) leaves one
// image that enrolment or identify consumes; identify sets mMatched, which the template update and
// the token from authentication support command 4 use; the key set by authentication support
// command 5 signs and verifies tokens; the database group saves and restores templates, ids and
// group.
class FingerprintTA : public TrustedApp {
  public:
    FingerprintTA(const AppConfig& config, Platform* platform)
        : mConfig(config), mPlatform(platform) {
        // atoi gives 0 for non-numeric text, so the sample count is always at least 1.
        mSamples = std::max(1, atoi(value("enrol_samples", "6").c_str()));
        int fd = open(platform->faultsFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            void* p = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
            // When the faults file is missing or cannot be mapped, mFaults stays null and fault
            // injection is off.
            if (p != MAP_FAILED) mFaults = static_cast<const std::atomic<uint32_t>*>(p);
            close(fd);
        }
        log("started " + value("build_info", "?"));
    }

    // Disarms the sensor if connected, unmaps the faults page and wipes the key bytes.
    ~FingerprintTA() override {
        if (mSensor >= 0) {
            ask({"arm", "0"});
            close(mSensor);
        }
        if (mFaults) munmap(const_cast<std::atomic<uint32_t>*>(mFaults), 4096);
        OPENSSL_cleanse(mKey.data(), mKey.size());
    }

    int command(const std::vector<uint8_t>& area, const std::vector<SharedBuffer>& buffers,
                std::vector<uint8_t>* response) override {
        // The command area names its buffer by length (word 0) and address (word 1).
        if (area.size() < 8) return -EINVAL;
        uint32_t length, phys;
        memcpy(&length, area.data(), 4);
        memcpy(&phys, area.data() + 4, 4);
        const SharedBuffer* shared = nullptr;
        for (const auto& b : buffers) {
            if (b.phys == phys) shared = &b;
        }
        // Several buffers may share an address; the loop keeps the last match. The stated length
        // must fit that buffer and cover the 12-byte header.
        if (shared == nullptr || length > shared->length || length < 12) return -EINVAL;
        SharedBuffer view = *shared;
        // Narrowing the copied view to the stated length makes every later bounds check use the
        // caller's length, not the buffer's full size.
        view.length = length;
        Buffer buf(view);
        const uint32_t group = buf.u32(0), cmd = buf.u32(4);
        int32_t result = injected(group, cmd);
        // A non-zero injected code replaces the command entirely; a size answer only sets
        // mStopSize and the command still runs.
        if (result == 0) result = dispatch(group, cmd, buf);
        buf.put32(8, static_cast<uint32_t>(result));
        (void)response;
        // Transport status is 0 whenever the header parsed; the command's outcome is only in the
        // result word at offset 8.
        return 0;
    }

  private:
    std::string value(const std::string& key, const std::string& fallback) const {
        auto it = mConfig.find(key);
        return it == mConfig.end() ? fallback : it->second;
    }

    void log(const std::string& line) {
        mLog.push_back(line);
        // Keeps at most 64 lines, dropping the oldest.
        if (mLog.size() > kMaxLogLines) mLog.pop_front();
    }

    // The device's sensor; "" when it cannot be reached.
    std::string ask(const std::vector<std::string>& req) {
        // Connects on first use with a 5 s receive timeout; after any send or receive failure the
        // socket is closed and reset, so the next call reconnects.
        if (mSensor < 0) {
            mSensor = vdev::connectSeqpacket(mPlatform->sensorSocket);
            if (mSensor < 0) return "";
            vdev::setReceiveTimeout(mSensor, 5000);
        }
        std::string answer;
        if (vdev::sendPacket(mSensor, vdev::joinFields(req)) < 0 ||
            vdev::recvPacket(mSensor, &answer) <= 0) {
            close(mSensor);
            mSensor = -1;
            return "";
        }
        return answer;
    }

    // A code set from outside for this command, or 0.
    int32_t injected(uint32_t group, uint32_t cmd) {
        // Asks the sensor only while the first word of the mapped faults page is non-zero. Answers
        // "size N" or "code N" act; anything else, including no answer, gives 0.
        if (mFaults == nullptr || mFaults->load(std::memory_order_acquire) == 0) return 0;
        std::string a = ask({"answer", std::to_string(group), std::to_string(cmd)});
        if (a.rfind("size ", 0) == 0) {
            mStopSize = static_cast<int>(strtol(a.c_str() + 5, nullptr, 10));
            return 0;
        }
        if (a.rfind("code ", 0) != 0) return 0;
        const int32_t code = static_cast<int32_t>(strtol(a.c_str() + 5, nullptr, 10));
        log("injected " + std::to_string(code) + " for " + std::to_string(group) + ":" +
            std::to_string(cmd));
        return code;
    }

    int32_t dispatch(uint32_t group, uint32_t cmd, Buffer& b) {
        switch (group) {
            case 2:
                return database(cmd, b);
            case 3:
                return authSupport(cmd, b);
            case 8:
                return navigation(cmd, b);
            case 9:
                return measurement(cmd, b);
            case 10:
                return sensor(cmd);
            case 11:
                return biometric(cmd, b);
            case 12:
                return diagnostics(cmd, b);
            default:
                // Unknown groups, like unknown commands inside every group, give kInput.
                return kInput;
        }
    }

    // --- sensor (group 10) ---

    int32_t sensor(uint32_t cmd) {
        switch (cmd) {
            case 0:  // init: the sensor must answer
                // Callers treat only the exact answer "ok" as success, so an unreachable sensor
                // (empty answer) gives kHardware.
                return ask({"arm", "0"}) == "ok" ? 0 : kHardware;
            case 1:
                return 0;
            case 2:
            case 3:  // detect the finger
                return ask({"arm", "1"}) == "ok" ? 0 : kHardware;
            case 4: {
                const std::string a = ask({"capture"});
                int status = 0;
                unsigned finger = 0;
                // Every capture whose answer parses is recorded as a measurement, whatever its
                // status.
                if (sscanf(a.c_str(), "status %d finger %u", &status, &finger) != 2) return kHardware;
                recordKpi(status, finger);
                // Statuses 0 and 262 both leave an image for the next enrolment sample or
                // identify, with 262 marking it insufficient; any other status is returned as the
                // result.
                if (status == 0 || status == 262) {
                    mImage = true;
                    mImageFinger = finger;
                    mImageInsufficient = status == 262;
                    return 0;
                }
                return status;
            }
            case 5:
                return ask({"arm", "0"}) == "ok" ? 0 : kHardware;
            default:
                return kInput;
        }
    }

    // --- biometric (group 11) ---

    int32_t biometric(uint32_t cmd, Buffer& b) {
        switch (cmd) {
            case 0:  // begin enrolment
                // Refuses a new enrolment once the template limit is reached, before any state
                // changes.
                if (mTemplates.size() >= kMaxTemplates) return kNoSpace;
                mEnrolling = true;
                mRemaining = mSamples;
                mEnrolFinger = 0;
                mImage = false;
                log("enrol begin");
                return 0;
            case 1: {  // one sample
                if (!mEnrolling) return kNotInitialized;
                if (!takeImage()) return kInput;
                int32_t r;
                // With six samples: the first good one fixes the finger and returns 271 with 5
                // remaining; the sixth returns 0. An insufficient image or another finger returns
                // 274 without counting. The remaining count is written at 12 in every case.
                if (mImageInsufficient || (mEnrolFinger != 0 && mImageFinger != mEnrolFinger)) {
                    r = 274;  // not usable: partial, or not the finger being enrolled
                } else {
                    mEnrolFinger = mImageFinger;
                    --mRemaining;
                    r = mRemaining == 0 ? 0 : 271;
                }
                b.put32(12, static_cast<uint32_t>(mRemaining));
                return r;
            }
            case 2: {  // end: the new template
                // Only a completed enrolment may end; the fid is non-zero and unique, and each new
                // template gets a fresh authenticator id.
                if (!mEnrolling || mRemaining != 0) return kNotInitialized;
                mEnrolling = false;
                uint32_t fid;
                do {
                    fid = static_cast<uint32_t>(random64());
                } while (fid == 0 || find(fid) != nullptr);
                mTemplates.push_back({fid, mEnrolFinger, 0});
                mAuthenticatorId = random64();
                b.put32(12, fid);
                log("enrolled fid " + std::to_string(fid));
                return 0;
            }
            case 3: {  // identify
                if (!takeImage()) return kInput;
                if (mImageInsufficient) return 262;
                mMatched = 0;
                // Every template of the same finger counts the match, but mMatched keeps the last
                // of them; it stays 0 when none matches.
                for (auto& t : mTemplates) {
                    if (t.finger == mImageFinger) {
                        mMatched = t.fid;
                        ++t.matches;
                    }
                }
                b.put32(12, mMatched);
                log(mMatched ? "identified fid " + std::to_string(mMatched) : "no match");
                return 0;
            }
            case 4: {  // update: a template learns from every third match
                Template* t = find(mMatched);
                // Reports 1 when the matched template's count is a multiple of three: 3 gives 1, 4
                // gives 0. With no match, find returns null and the answer is 0.
                b.put32(12, t != nullptr && t->matches % 3 == 0 ? 1 : 0);
                return 0;
            }
            case 6:
                // Removing all templates also clears the authenticator id and any enrolment in
                // progress; group and user id stay.
                mTemplates.clear();
                mAuthenticatorId = 0;
                mEnrolling = false;
                return 0;
            case 7: {
                const uint32_t capacity = b.u32(12);
                // Capacity comes from offset 12 and fids are written from 16; the count actually
                // written goes back to 12.
                if (!b.has(16, 4ull * std::min<size_t>(capacity, mTemplates.size()))) return kInput;
                uint32_t n = 0;
                for (const auto& t : mTemplates) {
                    if (n == capacity) break;
                    b.put32(16 + 4 * n++, t.fid);
                }
                b.put32(12, n);
                return 0;
            }
            case 8: {
                const uint32_t fid = b.u32(12);
                for (auto it = mTemplates.begin(); it != mTemplates.end(); ++it) {
                    if (it->fid == fid) {
                        mTemplates.erase(it);
                        log("deleted fid " + std::to_string(fid));
                        return 0;
                    }
                }
                // An unknown fid, including 0, gives kNoEntity.
                return kNoEntity;
            }
            case 9:
                mGid = b.u32(12);
                return 0;
            case 10:
                b.put64(16, mAuthenticatorId);
                return 0;
            default:
                return kInput;
        }
    }

    // Consumes the captured image once, so a second sample or identify without a new capture gets
    // kInput.
    bool takeImage() {
        if (!mImage) return false;
        mImage = false;
        return true;
    }

    // fid 0 never matches, which makes find(mMatched) null when nothing was identified.
    Template* find(uint32_t fid) {
        for (auto& t : mTemplates) {
            if (fid != 0 && t.fid == fid) return &t;
        }
        return nullptr;
    }

    // --- authentication support (group 3) ---

    int32_t authSupport(uint32_t cmd, Buffer& b) {
        switch (cmd) {
            case 1:
                // The stored operation id becomes the challenge of the next token made by command
                // 4.
                mOperationId = b.u64(16);
                return 0;
            case 2:
                mEnrolChallenge = random64();
                b.put64(16, mEnrolChallenge);
                return 0;
            // The token must be exactly kHwAuthTokenSize bytes and verify under mKey, be version
            // 0, answer the outstanding enrol challenge and include the password authenticator
            // bit. Success clears the challenge so the same token cannot be used again; a refusal
            // keeps it.
            case 3: {  // enrolment authorised only by a fresh token for our challenge
                const uint32_t len = b.u32(12);
                if (len != kHwAuthTokenSize || !b.has(16, len)) return kInput;
                if (mKey.empty()) return kNotInitialized;
                HwAuthToken t;
                if (!verifyToken(b.at(16), len, mKey, &t) || t.version != 0 ||
                    mEnrolChallenge == 0 || t.challenge != mEnrolChallenge ||
                    !(t.authenticatorType & kAuthenticatorPassword)) {
                    log("enrolment token refused");
                    return kCrypto;
                }
                mEnrolChallenge = 0;  // used once
                mUserId = t.userId;
                return 0;
            }
            case 4: {
                const uint32_t len = b.u32(12);
                // The stated length may exceed the token size, but only kHwAuthTokenSize bytes are
                // checked for room and written at 16; without a prior match the command fails.
                if (len < kHwAuthTokenSize || !b.has(16, kHwAuthTokenSize)) return kInput;
                if (mKey.empty()) return kNotInitialized;
                if (mMatched == 0) return kInput;
                HwAuthToken t;
                t.challenge = mOperationId;
                t.userId = mUserId;
                t.authenticatorId = mAuthenticatorId;
                t.authenticatorType = kAuthenticatorFingerprint;
                t.timestampMs = nowMs(CLOCK_MONOTONIC);
                auto token = makeToken(t, mKey);
                memcpy(b.at(16), token.data(), token.size());
                return 0;
            }
            case 5: {
                const uint32_t len = b.u32(12);
                // Keys of 1 to 64 bytes are accepted; the old key is wiped before being replaced.
                if (len == 0 || len > 64 || !b.has(16, len)) return kInput;
                OPENSSL_cleanse(mKey.data(), mKey.size());
                mKey.assign(b.at(16), b.at(16) + len);
                return 0;
            }
            case 6: {
                const uint32_t seconds = b.u32(12);
                if (!b.has(20, 4)) return kInput;
                const uint64_t now = nowMs(CLOCK_MONOTONIC);
                // Flag byte 1 at 16 arms a deadline from the seconds at 12: 30 gives now + 30000
                // ms. Otherwise the word at 20 reports kTimedOut once that deadline has passed; a
                // deadline of 0 means none was armed.
                if (b.at(16)[0] == 1) {
                    mEnrolDeadline = now + 1000ull * seconds;
                    b.put32(20, 0);
                    return 0;
                }
                b.put32(20, static_cast<uint32_t>(mEnrolDeadline != 0 && now >= mEnrolDeadline
                                                          ? kTimedOut
                                                          : 0));
                return 0;
            }
            default:
                return kInput;
        }
    }

    // --- navigation (group 8) ---

    int32_t navigation(uint32_t cmd, Buffer& b) {
        static const std::map<std::string, uint32_t> kEvents = {
                {"up", 3}, {"down", 4}, {"left", 5}, {"right", 6}};
        switch (cmd) {
            case 1:
                return ask({"arm", "1"}) == "ok" ? 0 : kHardware;
            case 2:
                return ask({"arm", "0"}) == "ok" ? 0 : kHardware;
            case 3: {
                if (!b.has(12, 16)) return kInput;
                const std::string g = ask({"gesture"});
                // Fills 16 bytes from 12: event, two zero words, wait flag. Wait is 1 with nothing
                // sensed, 2 for a resting finger, 0 after a swipe; an unknown swipe direction
                // gives event 0 with wait 0.
                uint32_t event = 0, wait = 1;  // nothing yet: wait for a finger
                if (g == "resting") wait = 2;   // a finger that does not move: wait for its lift
                if (g.rfind("swipe ", 0) == 0) {
                    auto it = kEvents.find(g.substr(6));
                    if (it != kEvents.end()) event = it->second;
                    wait = 0;
                }
                b.put32(12, event);
                b.put32(16, 0);
                b.put32(20, 0);
                b.put32(24, wait);
                return 0;
            }
            case 4:
                // The 48 configuration bytes are stored and returned verbatim, never interpreted.
                if (!b.has(12, sizeof(mNavConfig))) return kInput;
                memcpy(mNavConfig, b.at(12), sizeof(mNavConfig));
                return 0;
            case 5:
                if (!b.has(12, sizeof(mNavConfig))) return kInput;
                memcpy(b.at(12), mNavConfig, sizeof(mNavConfig));
                return 0;
            default:
                return kInput;
        }
    }

    // --- measurement and build information (group 9) ---

    // One measurement record as the service lays it out: quality and timings of a capture.
    void recordKpi(int status, uint32_t finger) {
        // Records only between measurement start (command 1) and stop (command 0), and at most 64
        // records.
        if (!mKpiRunning || mKpi.size() >= kMaxKpiRecords) return;
        std::vector<uint8_t> r(kKpiRecord, 0);
        auto put16 = [&](size_t at, int16_t v) { memcpy(&r[at], &v, 2); };
        auto put32 = [&](size_t at, uint32_t v) { memcpy(&r[at], &v, 4); };
        const int16_t seq = static_cast<int16_t>(mKpi.size() + 1);
        put16(0, static_cast<int16_t>(40 + seq));  // fq
        put16(2, 0);                               // fallback
        const int16_t fsd[] = {12, 7, -1}, sub[] = {-1};
        for (size_t i = 0; i < 10; ++i) put16(4 + 2 * i, i < 3 ? fsd[i] : -1);
        for (size_t i = 0; i < 10; ++i) put16(24 + 2 * i, i < 1 ? sub[i] : -1);
        put16(44, 31);  // capture
        put16(46, 18);  // enrol_identify
        put16(48, 0);   // identify_at_enrol
        put16(50, 49);  // total
        r[52] = mEnrolling ? 'E' : 'A';
        r[53] = finger != 0 ? 'Y' : 'N';
        // Enrolment progress in percent: six samples with two remaining gives 4 * 100 / 6 = 66.
        r[54] = static_cast<uint8_t>(mEnrolling ? (mSamples - mRemaining) * 100 / mSamples : 0);
        r[55] = static_cast<uint8_t>(status == 0 && finger != 0);  // decision
        r[56] = 80;                                                // coverage
        r[57] = 60;                                                // quality
        r[58] = static_cast<uint8_t>(std::min<size_t>(mTemplates.size(), 5));
        r[59] = static_cast<uint8_t>(finger);
        const uint32_t t = static_cast<uint32_t>(nowMs(CLOCK_MONOTONIC));
        put32(64, t);
        put32(68, t + 30);
        put32(80, t + 80);
        mKpi.push_back(std::move(r));
    }

    int32_t measurement(uint32_t cmd, Buffer& b) {
        switch (cmd) {
            case 0: {  // stop: hardware id and whole records
                const uint32_t capacity = b.u32(12);
                // Capacity at 12 limits the output area starting at 16, which is also cut to the
                // bytes the view holds.
                if (!b.has(16, std::min<size_t>(capacity, b.length()))) return kInput;
                const size_t room = std::min<size_t>(capacity, b.length() - 16);
                if (room < 2) return kNoSpace;
                // Base 0 lets the configured id be decimal or 0x-prefixed hex; it fills the first
                // two output bytes.
                const uint16_t hw = static_cast<uint16_t>(strtoul(value("hw_id", "0x7100").c_str(),
                                                                  nullptr, 0));
                memcpy(b.at(16), &hw, 2);
                size_t n = 0;
                for (const auto& r : mKpi) {
                    // Only whole records are copied: with room 200, two records fit (2 + 184
                    // bytes), a third would need 278.
                    if (2 + (n + 1) * kKpiRecord > room) break;
                    memcpy(b.at(18 + n * kKpiRecord), r.data(), kKpiRecord);
                    ++n;
                }
                b.put32(12, static_cast<uint32_t>(2 + n * kKpiRecord));
                if (mStopSize >= 0) {  // a size set from outside, for the service's checks
                    // An injected size replaces the real one, clamped to the room, and applies to
                    // one stop only.
                    b.put32(12, static_cast<uint32_t>(std::min<size_t>(mStopSize, room)));
                    mStopSize = -1;
                }
                // Records that did not fit are dropped too, and collection stops until the next
                // start.
                mKpi.clear();
                mKpiRunning = false;
                return 0;
            }
            case 1:
                mKpi.clear();
                mKpiRunning = true;
                return 0;
            case 2:
                return text(b, value("build_info", "") + "\n" + value("build_type", "") +
                                       "\nManifesttag=" + value("manifest_tag", "") + ":");
            default:
                return kInput;
        }
    }

    // A NUL-terminated text from offset 16, within the capacity at 12.
    int32_t text(Buffer& b, const std::string& s) {
        // Copies at most capacity - 1 bytes and always terminates, so a capacity of 1 yields an
        // empty string; the copied length is not reported.
        const uint32_t capacity = b.u32(12);
        if (!b.has(16, capacity) || capacity == 0) return kInput;
        const size_t n = std::min<size_t>(s.size(), capacity - 1);
        memcpy(b.at(16), s.data(), n);
        b.at(16)[n] = '\0';
        return 0;
    }

    // --- diagnostics (group 12) ---

    int32_t diagnostics(uint32_t cmd, Buffer& b) {
        switch (cmd) {
            case 0: {
                std::string all;
                for (const auto& l : mLog) all += l + "\n";
                const uint32_t capacity = b.u32(12);
                if (!b.has(16, capacity)) return kInput;
                // The log is joined line by line and truncated to capacity with no terminator; the
                // copied length goes back to offset 12.
                const size_t n = std::min<size_t>(all.size(), capacity);
                memcpy(b.at(16), all.data(), n);
                b.put32(12, static_cast<uint32_t>(n));
                return 0;
            }
            case 1: {
                if (!b.has(12, 192)) return kInput;
                // Zeroing first terminates both fields: the build id gets at most 39 of bytes
                // 12..51 and the type at most 151 of bytes 52..203.
                memset(b.at(12), 0, 192);
                const std::string id = value("build_id", ""), type = value("build_type", "");
                memcpy(b.at(12), id.data(), std::min<size_t>(id.size(), 39));
                memcpy(b.at(52), type.data(), std::min<size_t>(type.size(), 151));
                return 0;
            }
            case 2: {
                // Ten bytes from 12: dead pixel count, two flag bytes at 16 and 17, then four zone
                // bytes at 18..21.
                if (!b.has(12, 10)) return kInput;
                b.put32(12, static_cast<uint32_t>(atoi(value("dead_pixels", "0").c_str())));
                b.put8(16, value("use_afd", "1") == "1");
                b.put8(17, value("afd_broken", "0") == "1");
                for (int z = 0; z < 4; ++z) {
                    b.put8(18 + z, static_cast<uint8_t>(
                                           atoi(value("afd_zone" + std::to_string(z), "0").c_str())));
                }
                return 0;
            }
            default:
                return kInput;
        }
    }

    // --- template database (group 2) ---

    int32_t database(uint32_t cmd, Buffer& b) {
        const uint32_t len = b.u32(12);
        // The path must end with a NUL at exactly len - 1, and its string length must equal len -
        // 1 so no earlier NUL cuts it short; it must start with "/data/" and contain no "/../" or
        // "/./".
        if (len < 2 || len > 4096 || !b.has(16, len) || b.at(16)[len - 1] != '\0') return kInput;
        const std::string path(reinterpret_cast<const char*>(b.at(16)));
        if (path.size() != len - 1 || path.rfind("/data/", 0) != 0 ||
            path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) {
            return kInput;
        }
        if (cmd == 11) return load(path);
        if (cmd == 12) return store(path);
        return kInput;
    }

    int32_t store(const std::string& path) {
        FingerprintDatabase db;
        db.gid = mGid;
        db.authenticatorId = mAuthenticatorId;
        db.userId = mUserId;
        db.templates = mTemplates;
        const std::string out = encodeDatabase(db);
        // The owner alone may read or change the templates.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return kIo;
        // The open mode applies only when the file is created, so fchmod resets an existing file
        // to 0600 as well.
        fchmod(fd, 0600);
        // The store succeeds only when the whole encoding was written and flushed by fsync.
        const bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                        fsync(fd) == 0;
        close(fd);
        return ok ? 0 : kIo;
    }

    int32_t load(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return kIo;
        struct stat st;
        std::string in;
        // A non-regular, empty or over-64 KiB file, or a short read, leaves the input empty and
        // gives kIo.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 65536) {
            in.resize(static_cast<size_t>(st.st_size));
            if (read(fd, &in[0], in.size()) != static_cast<ssize_t>(in.size())) in.clear();
        }
        close(fd);
        if (in.empty()) return kIo;
        FingerprintDatabase db;
        // Decode errors pass through unchanged, and the in-memory state is replaced only after a
        // successful decode.
        if (int32_t r = decodeDatabase(in, &db)) return r;
        mGid = db.gid;  // the database names its group; a set-group command follows
        mTemplates = db.templates;
        mAuthenticatorId = db.authenticatorId;
        mUserId = db.userId;
        log("loaded " + std::to_string(mTemplates.size()) + " templates");
        return 0;
    }

    AppConfig mConfig;
    // Size injected for the next measurement stop; -1 means none.
    int mStopSize = -1;
    Platform* mPlatform;
    int mSensor = -1;
    const std::atomic<uint32_t>* mFaults = nullptr;
    std::deque<std::string> mLog;
    // Token key; empty until authentication support command 5, and every token command refuses to
    // run without it.
    std::vector<uint8_t> mKey;

    int mSamples = 6;
    uint32_t mGid = 0;
    std::vector<Template> mTemplates;
    uint64_t mAuthenticatorId = 0;
    uint64_t mUserId = 0;

    bool mImage = false;
    uint32_t mImageFinger = 0;
    bool mImageInsufficient = false;
    bool mEnrolling = false;
    int mRemaining = 0;
    uint32_t mEnrolFinger = 0;
    uint32_t mMatched = 0;

    uint64_t mOperationId = 0;
    uint64_t mEnrolChallenge = 0;
    uint64_t mEnrolDeadline = 0;

    uint8_t mNavConfig[48] = {};

    bool mKpiRunning = false;
    std::vector<std::vector<uint8_t>> mKpi;
};

}  // namespace

// Layout in host byte order: magic (8), version (4), gid (4), authenticator id (8), user id (8),
// count (4), the raw template structs, then the SHA-256 of everything before it.
std::string encodeDatabase(const FingerprintDatabase& db) {
    std::string out(kDbMagic, sizeof(kDbMagic));
    auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    const uint32_t count = static_cast<uint32_t>(db.templates.size());
    put(&kDbVersion, 4);
    put(&db.gid, 4);
    put(&db.authenticatorId, 8);
    put(&db.userId, 8);
    put(&count, 4);
    for (const auto& t : db.templates) put(&t, sizeof(t));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
    put(digest, sizeof(digest));
    return out;
}

int32_t decodeDatabase(const std::string& in, FingerprintDatabase* db) {
    // 36 header bytes, matching the offsets written by encodeDatabase.
    const size_t header = 8 + 4 + 4 + 8 + 8 + 4;
    if (in.size() < header + SHA256_DIGEST_LENGTH) return kCorrupted;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const size_t body = in.size() - SHA256_DIGEST_LENGTH;
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), body, digest);
    // The digest is checked before any field is read, so a damaged file gives kCorrupted rather
    // than kDb.
    if (memcmp(digest, in.data() + body, sizeof(digest)) != 0) return kCorrupted;
    uint32_t version, count;
    memcpy(&version, in.data() + 8, 4);
    memcpy(&db->gid, in.data() + 12, 4);
    memcpy(&db->authenticatorId, in.data() + 16, 8);
    memcpy(&db->userId, in.data() + 24, 8);
    memcpy(&count, in.data() + 32, 4);
    if (memcmp(in.data(), kDbMagic, sizeof(kDbMagic)) != 0 || version != kDbVersion ||
        count > kMaxFingerprintTemplates || header + count * sizeof(FingerprintTemplate) != body) {
        return kDb;
    }
    db->templates.resize(count);
    memcpy(db->templates.data(), in.data() + header, count * sizeof(FingerprintTemplate));
    return 0;
}

std::unique_ptr<TrustedApp> makeFingerprintApp(const AppConfig& config, Platform* platform) {
    return std::make_unique<FingerprintTA>(config, platform);
}

}  // namespace sw
