/*
 * Simulates a sensor hub behind a seqpacket socket. One thread polls the listening socket, a wake
 * pipe and every client, turns each request packet into a response, and sends periodic report
 * indications built from a physical model. Sample values come from the model (gravity direction,
 * accelerometer scale and bias, gyroscope bias, noise, temperature) and are encoded in Q16. mLock
 * guards the clients, the sensor table, the model, the calibrations and the recorded lines.
 * command() changes them from other threads and then writes to the wake pipe, so the loop
 * recomputes its poll timeout. stop() joins the thread before closing any descriptor.
 */
#include "sensor_hub.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tesra/tesra_wire.h"
#include "unix_socket.h"

namespace vdev {

namespace {

constexpr double kGravity = 9.80665;
constexpr int32_t kQ16 = 65536;

// Monotonic time, so report deadlines do not move when the wall clock is set.
int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Clamps to ±32767 before scaling so the product fits an int32: 32767 * 65536 = 2147418112, below
// 2^31 - 1. For example, 1.5 becomes 98304.
int32_t q16(double v) {
    return static_cast<int32_t>(std::llround(std::max(-32767.0, std::min(32767.0, v)) * kQ16));
}

template <typename T>
void put(std::vector<uint8_t>* b, size_t at, T v) {
    if (b->size() < at + sizeof(T)) b->resize(at + sizeof(T));
    memcpy(b->data() + at, &v, sizeof(T));
}

template <typename T>
T get(const std::string& b, size_t at) {
    T v{};
    if (b.size() >= at + sizeof(T)) memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

}  // namespace

// Sensor ids are sparse, so find() searches the table. Each data type carries its fastest rate in
// Hz, which a rate-0 report uses.
SensorHub::SensorHub(DevicePaths paths) : mPaths(std::move(paths)) {
    mSensors = {
            {0, "accel", {{0, "ACCEL", 50}, {1, "ACCEL_TEMP", 10}}},
            {10, "gyro", {{0, "GYRO", 50}, {1, "GYRO_TEMP", 10}}},
            {20, "mag", {{0, "MAG", 25}}},
            {30, "pressure", {{0, "PRESSURE", 10}}},
            {40, "prox_light", {{0, "PROXIMITY", 10}, {1, "LIGHT", 10}}},
            {80, "hall", {{0, "HALL", 10}}},
    };
}

SensorHub::~SensorHub() { stop(); }

// On failure no thread is started, and the caller gets -1 and a message. The pipe is non-blocking
// so the loop can drain it and a writer never blocks.
int SensorHub::start(std::string* error) {
    mListen = listenSeqpacket(mPaths.root(Processor::AP) + "/socket/tesra");
    if (mListen < 0 || pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("cannot create the sensor hub's socket: ") + strerror(errno);
        return -1;
    }
    // The thread uses this object; the destructor's stop() joins it before the members go away.
    mThread = std::thread([this] { loop(); });
    return 0;
}

void SensorHub::stop() {
    // Without a running thread (start failed, or stop already ran) there is nothing to undo, so
    // stop() can be called twice.
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Set under the lock because the loop reads it under the lock at the top of each pass.
        mStopping = true;
    }
    (void)!write(mWake[1], "x", 1);
    // Joined before closing, so the loop never polls or serves a closed descriptor.
    mThread.join();
    for (auto& c : mClients) close(c.fd);
    mClients.clear();
    close(mListen);
    close(mWake[0]);
    close(mWake[1]);
}

// The pointer is into mSensors and stays valid only until a `remove` command erases entries;
// callers hold mLock.
const SensorHub::Sensor* SensorHub::find(uint8_t id) const {
    for (const auto& s : mSensors) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

void SensorHub::loop() {
    while (true) {
        // Rebuilt on every pass because clients come and go. Slot 0 is the wake pipe, slot 1 the
        // listening socket, and the clients follow.
        std::vector<struct pollfd> pfds = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}};
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (mStopping) return;
            if (mDrop) dropClients();
            const int64_t now = nowNs();
            for (const auto& c : mClients) {
                pfds.push_back({c.fd, POLLIN, 0});
                for (const auto& [id, r] : c.reports) {
                    // Rounds up so poll does not wake before the deadline: 1,500,000 ns left gives
                    // (1,500,000 + 999,999) / 1,000,000 = 2 ms. An overdue report gives 0, and
                    // with no reports the timeout stays -1 (wait until a packet or a wake).
                    const int64_t wait = std::max<int64_t>(0, (r.nextNs - now + 999999) / 1000000);
                    if (timeoutMs < 0 || wait < timeoutMs) timeoutMs = static_cast<int>(wait);
                }
            }
        }
        // Polls without the lock so command() can run meanwhile. An interrupted poll just starts
        // another pass; any other error ends the thread.
        if (poll(pfds.data(), pfds.size(), timeoutMs) < 0 && errno != EINTR) return;
        if (pfds[0].revents) {
            char buf[16];
            // Empties the non-blocking pipe until read fails, so one command's byte does not keep
            // waking the loop.
            while (read(mWake[0], buf, sizeof(buf)) > 0) {
            }
        }
        std::lock_guard<std::mutex> guard(mLock);
        // The clients polled are the first ones of mClients, in order: pfds[2 + i] is
        // mClients[i] (accepting only appends).
        const size_t polled = pfds.size() - 2;
        // The new client is appended after the polled ones, so the pfds indices below still match
        // mClients.
        if (pfds[1].revents) {
            int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && mClients.size() >= kMaxClients) {
                close(fd);  // a device's programs need a few; a flood gets none
                ++mTurnedAway;
            } else if (fd >= 0) {
                mClients.push_back({fd, {}});
            }
        }
        for (size_t i = 0; i < polled && i < mClients.size(); ++i) {
            // The descriptor comparison makes sure an event is served only on the client it was
            // polled for.
            if (pfds[2 + i].revents && mClients[i].fd == pfds[2 + i].fd) serve(mClients[i]);
        }
        // Removes clients that serve, respond or indicate closed (fd -1). This runs after the
        // serving loop so the indices stay aligned while serving.
        mClients.erase(std::remove_if(mClients.begin(), mClients.end(),
                                      [](const Client& c) { return c.fd < 0; }),
                       mClients.end());
        emitDueReports(nowNs());
    }
}

// With kMaxRecorded lines held, the next line drops the oldest and counts it in mForgotten, which
// `status` reports.
void SensorHub::record(const std::string& line) {
    // The newest lines only: a client that writes for ever cannot grow the hub without bound.
    if (mReceived.size() == kMaxRecorded) {
        mReceived.pop_front();
        ++mForgotten;
    }
    mReceived.push_back(line);
}

// Runs in the loop at the top of a pass rather than in command(), so no descriptor is closed while
// the loop is polling it.
void SensorHub::dropClients() {
    for (auto& c : mClients) close(c.fd);
    mClients.clear();
    mDrop = false;
}

void SensorHub::serve(Client& c) {
    std::string packet;
    // A result of zero or less closes the client and marks it for removal by the loop.
    if (recvPacket(c.fd, &packet) <= 0) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    tesra_wire::Header h;
    // A packet shorter than a header gets no answer.
    if (packet.size() < sizeof(h)) return;
    memcpy(&h, packet.data(), sizeof(h));
    if (h.type == tesra_wire::kHello) {
        std::vector<uint8_t> answer(sizeof(h) + 1);
        // The fields are service, message id, body length (one status byte), transaction and
        // packet type.
        tesra_wire::Header a = {0, 0, 1, 0, tesra_wire::kHelloAnswer};
        memcpy(answer.data(), &a, sizeof(a));
        // The status byte is 0 while the hub is held and 1 otherwise. A held client still gets the
        // answer before it is closed, so it learns why.
        answer[sizeof(a)] = mHeld ? 0 : 1;
        send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (mHeld) {
            ++mRefused;
            close(c.fd);
            c.fd = -1;
        }
        return;
    }
    // Only requests (type 0) are handled. respond() answers with type 1 and indicate() sends type
    // 2; other types are ignored.
    if (h.type != 0) return;
    const std::string body = packet.substr(sizeof(h));
    bool selfTestFollows = false;
    std::vector<uint8_t> response = handle(c, h.service, h.msgId, body, &selfTestFollows);
    respond(c, h.service, h.msgId, h.txn, response);
    // The self-test indication (message 13, 14 bytes) goes after the response, so the client sees
    // "under way" first. It holds the sensor id at 0 and the request's uint32 from offset 4 echoed
    // at 4. A failure sets 1 at offsets 8 and 12 and 7 at offset 13; a pass leaves them zero.
    if (selfTestFollows) {
        const Sensor* s = find(get<uint8_t>(body, 0));
        std::vector<uint8_t> ind(14, 0);
        put<uint8_t>(&ind, 0, get<uint8_t>(body, 0));
        put<uint32_t>(&ind, 4, get<uint32_t>(body, 4));
        const bool fail = s != nullptr && s->selfTest == "fail";
        put<uint32_t>(&ind, 8, fail ? 1 : 0);
        put<uint8_t>(&ind, 12, fail ? 1 : 0);
        put<uint8_t>(&ind, 13, fail ? 7 : 0);
        indicate(c, 13, ind);
    }
}

std::vector<uint8_t> SensorHub::handle(Client& c, uint32_t service, int32_t msgId,
                                       const std::string& body, bool* selfTestFollows) {
    // Every answer starts with 4 bytes. The all-zero ok means success, while a first byte of 1
    // marks failure, with the second byte differing between malformed requests and unknown
    // sensors.
    std::vector<uint8_t> ok(4, 0), bad = {1, 22, 0, 0};
    if (service == 15) {
        if (msgId != 3 || body.size() < 9) return bad;
        const uint16_t item = get<uint16_t>(body, 0);
        const uint32_t len = get<uint32_t>(body, 4);
        // A register write holds the item (uint16) at 0, the length (uint32) at 4 and the value at
        // 8. A length of 1 reads one byte, so 0xff gives 255; any other length reads an int32, so
        // ff ff ff ff gives -1. A length of 4 in a 9-byte body reads 0 through get().
        const int64_t value = len == 1 ? get<uint8_t>(body, 8) : get<int32_t>(body, 8);
        record("register " + std::to_string(item) + " " + std::to_string(len) + " " +
               std::to_string(value));
        return ok;
    }
    if (service != 0) return bad;
    switch (msgId) {
        case 0:  // cancel
            // Cancels every report of this client only; other clients keep theirs.
            c.reports.clear();
            return ok;
        case 2: {  // report add or delete
            // The body holds the report id at 0, the action at 1 (2 deletes), the rate at 2, the
            // item count at 8 (capped at 10) and 20-byte items from 12, each with the sensor at +0
            // and the type at +1.
            if (body.size() < 12) return bad;
            const uint8_t id = get<uint8_t>(body, 0);
            if (get<uint8_t>(body, 1) == 2) {
                c.reports.erase(id);
                return ok;
            }
            Report r;
            r.rate = get<uint16_t>(body, 2);
            const uint32_t count = std::min<uint32_t>(get<uint32_t>(body, 8), 10);
            uint16_t fastest = 0;
            // Stops at the first item whose two bytes are not both present. An unknown sensor
            // rejects the whole request, while an unknown type of a known sensor is kept but does
            // not raise the fastest rate.
            for (uint32_t k = 0; k < count && 12 + 20 * k + 2 <= body.size(); ++k) {
                const uint8_t sensor = get<uint8_t>(body, 12 + 20 * k);
                const uint8_t type = get<uint8_t>(body, 13 + 20 * k);
                const Sensor* s = find(sensor);
                if (s == nullptr) return {1, 2, 0, 0};
                for (const auto& t : s->types) {
                    if (t.type == type) fastest = std::max(fastest, t.maxRate);
                }
                r.items.push_back({sensor, type});
            }
            if (r.items.empty()) return bad;
            // Rate 0: as fast as the items go.
            const uint16_t rate = r.rate > 0 ? r.rate : std::max<uint16_t>(fastest, 1);
            // Accel type 0 (50 Hz) plus gyro type 1 (10 Hz) at rate 0 gives 50 Hz, so the period
            // is 20,000,000 ns. The first report is due one period after adding, and the same id
            // replaces an existing report.
            r.periodNs = 1000000000LL / rate;
            r.nextNs = nowNs() + r.periodNs;
            c.reports[id] = r;
            return ok;
        }
        case 4: {  // calibration
            // The body holds the sensor at byte 1 and three Q16 biases at 8, 12 and 16, so 32768
            // becomes 0.5. For the accelerometer only, a uint32 of 3 at offset 20 adds three Q16
            // scales at 24, 28 and 32.
            if (body.size() < 20) return bad;
            const uint8_t sensor = get<uint8_t>(body, 1);
            if (sensor != 0 && sensor != 10) return bad;  // only these two are calibrated
            std::string line = "calibration " + std::to_string(sensor) + " bias";
            double bias[3];
            for (int i = 0; i < 3; ++i) {
                const int32_t v = get<int32_t>(body, 8 + 4 * i);
                bias[i] = static_cast<double>(v) / kQ16;
                line += " " + std::to_string(v);
            }
            if (sensor == 0 && body.size() >= 36 && get<uint32_t>(body, 20) == 3) {
                line += " scale";
                for (int i = 0; i < 3; ++i) {
                    const int32_t v = get<int32_t>(body, 24 + 4 * i);
                    mCalScale[i] = static_cast<double>(v) / kQ16;
                    line += " " + std::to_string(v);
                }
            }
            // The biases are stored after the scale, and both take effect on the next corrected
            // sample. The recorded line keeps the raw integers.
            for (int i = 0; i < 3; ++i) (sensor == 0 ? mCalBias : mCalGyroBias)[i] = bias[i];
            record(line);
            return ok;
        }
        case 5: {  // all sensor info
            // Entries are 24 bytes from offset 8, after the count at 4: id at +0, name length at
            // +4 and up to 16 name bytes at +8. Six sensors give 8 + 144 = 152 bytes.
            std::vector<uint8_t> r(8 + 24 * mSensors.size(), 0);
            put<uint32_t>(&r, 4, static_cast<uint32_t>(mSensors.size()));
            for (size_t k = 0; k < mSensors.size(); ++k) {
                const auto& s = mSensors[k];
                put<uint8_t>(&r, 8 + 24 * k, s.id);
                const size_t n = std::min<size_t>(16, s.shortName.size());
                put<uint32_t>(&r, 12 + 24 * k, static_cast<uint32_t>(n));
                memcpy(r.data() + 16 + 24 * k, s.shortName.data(), n);
            }
            return r;
        }
        case 6: {  // single sensor info
            const Sensor* s = body.empty() ? nullptr : find(get<uint8_t>(body, 0));
            if (s == nullptr) return {1, 2, 0, 0};
            // Each data type has a 132-byte entry: sensor id, type, name length at +4 and name at
            // +8 (at most 80 bytes), vendor length at +88 and vendor at +92, and the fastest rate
            // at +116.
            std::vector<uint8_t> r(8 + 132 * s->types.size(), 0);
            put<uint32_t>(&r, 4, static_cast<uint32_t>(s->types.size()));
            for (size_t k = 0; k < s->types.size(); ++k) {
                const auto& t = s->types[k];
                const size_t at = 8 + 132 * k;
                put<uint8_t>(&r, at, s->id);
                put<uint8_t>(&r, at + 1, t.type);
                put<uint32_t>(&r, at + 4, static_cast<uint32_t>(t.name.size()));
                memcpy(r.data() + at + 8, t.name.data(), std::min<size_t>(80, t.name.size()));
                const std::string vendor = "Vphone";
                put<uint32_t>(&r, at + 88, static_cast<uint32_t>(vendor.size()));
                memcpy(r.data() + at + 92, vendor.data(), vendor.size());
                put<uint16_t>(&r, at + 116, t.maxRate);
            }
            return r;
        }
        case 13: {  // self-test
            const Sensor* s = body.empty() ? nullptr : find(get<uint8_t>(body, 0));
            if (s == nullptr || body.size() < 12) return {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            std::vector<uint8_t> r(12, 0);
            // For pass or fail the status is 1 and the result comes in an indication. Otherwise
            // the stored number is the final status and no indication follows. stoul always parses
            // here because command() stores only "pass", "fail" or a decimal from to_string.
            if (s->selfTest == "pass" || s->selfTest == "fail") {
                put<uint32_t>(&r, 8, 1);  // under way; the result follows
                *selfTestFollows = true;
            } else {
                put<uint32_t>(&r, 8, static_cast<uint32_t>(std::stoul(s->selfTest)));
            }
            return r;
        }
    }
    return bad;
}

void SensorHub::respond(Client& c, uint32_t service, int32_t msgId, uint8_t txn,
                        const std::vector<uint8_t>& body) {
    // The transaction number is echoed so the client can match the response to its request. The
    // uint16 length holds every body built here; the largest, for a two-type sensor, is 8 + 2 *
    // 132 = 272 bytes.
    tesra_wire::Header h = {service, msgId, static_cast<uint16_t>(body.size()), txn, 1};
    std::string packet(reinterpret_cast<const char*>(&h), sizeof(h));
    packet.append(body.begin(), body.end());
    // MSG_DONTWAIT keeps a slow client from blocking the loop: a full buffer (EAGAIN) just loses
    // this packet. Any other error closes the client. MSG_NOSIGNAL avoids SIGPIPE on a closed
    // peer.
    if (send(c.fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN) {
        close(c.fd);
        c.fd = -1;
    }
}

void SensorHub::indicate(Client& c, int32_t msgId, const std::vector<uint8_t>& body) {
    tesra_wire::Header h = {0, msgId, static_cast<uint16_t>(body.size()), 0, 2};
    std::string packet(reinterpret_cast<const char*>(&h), sizeof(h));
    packet.append(body.begin(), body.end());
    // Checks the descriptor first because a respond() just before, or an earlier report, may
    // already have closed it.
    if (c.fd >= 0 && send(c.fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN) {
        close(c.fd);
        c.fd = -1;
    }
}

std::array<int32_t, 3> SensorHub::sample(uint8_t sensor, uint8_t type, bool corrected) {
    // All draws share mRandom, so the noise sequence depends on the order of sample() calls across
    // clients and reports.
    std::normal_distribution<double> unit(0.0, 1.0);
    switch (sensor) {
        case 0:
            // Type 1 is the temperature, in the X field only; the gyroscope's reads 0.5 above the
            // model.
            if (type == 1) return {q16(mTemperature), 0, 0};
            {
                // The specific force is -g * gravity in the phone's frame; the part's Z axis
                // points the other way.
                const double force[3] = {-kGravity * mGravity[0], -kGravity * mGravity[1],
                                         kGravity * mGravity[2]};
                // With pose 0 0 -1, scale 1 and no bias or noise, force is {0, 0, -9.80665}. The
                // part's frame points Z into the screen, so a flat phone reports Z -9.81, which
                // imutool prints as +9.81.
                std::array<int32_t, 3> v;
                for (int i = 0; i < 3; ++i) {
                    const double raw =
                            mAccScale[i] * force[i] + mAccBias[i] + mAccNoise * unit(mRandom);
                    // Corrected values apply the received calibration as bias + scale * raw; the
                    // gyroscope instead adds its calibration bias to the raw value.
                    v[i] = q16(corrected ? mCalBias[i] + mCalScale[i] * raw : raw);
                }
                return v;
            }
        case 10:
            if (type == 1) return {q16(mTemperature + 0.5), 0, 0};
            {
                std::array<int32_t, 3> v;
                for (int i = 0; i < 3; ++i) {
                    const double raw = mGyroBias[i] + mGyroNoise * unit(mRandom);
                    v[i] = q16(corrected ? raw + mCalGyroBias[i] : raw);
                }
                return v;
            }
        case 20:
            return {q16(0.2), q16(0.05), q16(-0.4)};
        case 30:
            return {q16(1013.25), 0, 0};
        case 40:
            return type == 0 ? std::array<int32_t, 3>{q16(5.0), 0, 0}
                             : std::array<int32_t, 3>{q16(300.0), 0, 0};
        case 80:
            return {q16(1.0), q16(0.0), 0};
    }
    // An unknown sensor yields zeros.
    return {0, 0, 0};
}

void SensorHub::emitDueReports(int64_t now) {
    for (auto& c : mClients) {
        for (auto& [id, r] : c.reports) {
            // Catches up on missed periods. If the loop wakes three periods late, three
            // indications go out, each with fresh samples, and nextNs advances by whole periods so
            // the schedule does not drift. Stops once the client is closed.
            while (r.nextNs <= now && c.fd >= 0) {
                // After the items: when the hub sent it (monotonic ns), for latency checks.
                std::vector<uint8_t> body(8 + 24 * r.items.size() + 8, 0);
                put<uint8_t>(&body, 0, id);
                put<uint32_t>(&body, 4, static_cast<uint32_t>(r.items.size()));
                for (size_t k = 0; k < r.items.size(); ++k) {
                    const size_t at = 8 + 24 * k;
                    put<uint8_t>(&body, at, r.items[k].first);
                    put<uint8_t>(&body, at + 1, r.items[k].second);
                    // Report ids 1 to 3 carry uncorrected samples so a new calibration is fitted
                    // to what the sensor measures.
                    const bool calibrationStream = id >= 1 && id <= 3;
                    const auto v = sample(r.items[k].first, r.items[k].second, !calibrationStream);
                    for (int i = 0; i < 3; ++i) put<int32_t>(&body, at + 4 + 4 * i, v[i]);
                }
                put<int64_t>(&body, 8 + 24 * r.items.size(), nowNs());
                indicate(c, 3, body);
                r.nextNs += r.periodNs;
            }
        }
    }
}

std::string SensorHub::command(const std::vector<std::string>& a) {
    // The whole string must parse to a finite number, so "1.5x", "", "inf" and "nan" are refused.
    auto number = [](const std::string& s, double* v) {
        char* end = nullptr;
        *v = strtod(s.c_str(), &end);
        return end != s.c_str() && *end == '\0' && std::isfinite(*v);
    };
    // Also requires exactly n arguments after `from`, so extra arguments fail the verb.
    auto numbers = [&](size_t from, size_t n, double* out) {
        if (a.size() != from + n) return false;
        for (size_t i = 0; i < n; ++i) {
            if (!number(a[from + i], &out[i])) return false;
        }
        return true;
    };
    std::string answer = "ok";
    {
        std::lock_guard<std::mutex> guard(mLock);
        const std::string verb = a.empty() ? "" : a[0];
        // Holds up to six parsed numbers, the most any verb takes (accel-error).
        double v[6];
        if (verb == "status") {
            answer = "held " + std::string(mHeld ? "1" : "0") + "\nrefused " +
                     std::to_string(mRefused) + "\nclients " + std::to_string(mClients.size()) +
                     "\nturned away " + std::to_string(mTurnedAway) + "\n";
            if (mForgotten > 0) answer += "forgotten " + std::to_string(mForgotten) + "\n";
            for (const auto& line : mReceived) answer += line + "\n";
        } else if (verb == "pose" && numbers(1, 3, v)) {
            const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (norm == 0) return "error: the pose needs a direction";
            // Normalized so only the direction counts: `pose 0 0 -2` stores 0 0 -1.
            for (int i = 0; i < 3; ++i) mGravity[i] = v[i] / norm;
        } else if (verb == "accel-error" && numbers(1, 6, v)) {
            for (int i = 0; i < 3; ++i) mAccScale[i] = v[i], mAccBias[i] = v[3 + i];
        } else if (verb == "gyro-bias" && numbers(1, 3, v)) {
            for (int i = 0; i < 3; ++i) mGyroBias[i] = v[i];
        } else if (verb == "noise" && numbers(1, 2, v) && v[0] >= 0 && v[1] >= 0) {
            mAccNoise = v[0];
            mGyroNoise = v[1];
        } else if (verb == "temperature" && numbers(1, 1, v)) {
            mTemperature = v[0];
        } else if (verb == "remove" && numbers(1, 1, v)) {
            // Reports that already name the removed sensor keep it; sample() still answers by id.
            auto it = std::remove_if(mSensors.begin(), mSensors.end(),
                                     [&](const Sensor& s) { return s.id == v[0]; });
            if (it == mSensors.end()) return "error: no sensor " + a[1];
            mSensors.erase(it, mSensors.end());
        } else if (verb == "rate" && numbers(1, 3, v) && v[2] >= 0 && v[2] <= 65535) {
            bool found = false;
            for (auto& s : mSensors) {
                for (auto& t : s.types) {
                    if (s.id == v[0] && t.type == v[1]) {
                        // Only rate-0 reports added later see the new rate, since a report's
                        // period is fixed when it is added.
                        t.maxRate = static_cast<uint16_t>(v[2]);
                        found = true;
                    }
                }
            }
            if (!found) return "error: no such sensor data type";
        } else if (verb == "selftest" && a.size() >= 3 && number(a[1], &v[0])) {
            Sensor* target = nullptr;
            for (auto& s : mSensors) {
                // The last sensor with that id is taken.
                if (s.id == v[0]) target = &s;
            }
            if (target == nullptr) return "error: no sensor " + a[1];
            if (a.size() == 3 && (a[2] == "pass" || a[2] == "fail")) {
                target->selfTest = a[2];
            } else if (a.size() == 4 && a[2] == "status" && number(a[3], &v[1]) && v[1] >= 0) {
                // Truncated to an integer: 3.9 is stored as "3".
                target->selfTest = std::to_string(static_cast<uint32_t>(v[1]));
            } else {
                return "error: selftest SENSOR pass|fail|status N";
            }
        } else if (verb == "hold") {
            // Only later hellos are refused; clients already connected stay.
            mHeld = true;
        } else if (verb == "release") {
            mHeld = false;
        } else if (verb == "drop") {
            // Deferred to the loop, which closes the clients at the start of its next pass.
            mDrop = true;
        } else {
            return "error: hub status|pose X Y Z|accel-error SX SY SZ BX BY BZ|gyro-bias X Y Z|"
                   "noise ACCEL GYRO|temperature C|remove SENSOR|rate SENSOR TYPE HZ|"
                   "selftest SENSOR pass|fail|status N|hold|release|drop";
        }
    }
    (void)!write(mWake[1], "x", 1);
    return answer;
}

}  // namespace vdev
