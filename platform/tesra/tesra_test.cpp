// libtesra against a hub of the test's own at the hub's path, so that every message the
// library may meet can be sent: the largest one, and a client that closes from its callback.
#include "tesra/tesra.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tesra/tesra_wire.h"
#include "unix_socket.h"

namespace {

constexpr char kAside[] = TESRA_SOCKET_PATH ".device";

// Answers the hello, then one response of `bodySize` bytes to each request.
class FakeHub {
  public:
    explicit FakeHub(size_t bodySize) : mBodySize(bodySize) {
        // The device's hub steps aside for the test and comes back after it.
        rename(TESRA_SOCKET_PATH, kAside);
        mListen = vdev::listenSeqpacket(TESRA_SOCKET_PATH);
        mThread = std::thread([this] { serve(); });
    }
    ~FakeHub() {
        shutdown(mListen, SHUT_RDWR);
        mThread.join();
        close(mListen);
        rename(kAside, TESRA_SOCKET_PATH);
    }
    bool ok() const { return mListen >= 0; }

  private:
    void serve() {
        while (true) {
            int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) return;
            std::thread([this, fd] { client(fd); }).detach();
        }
    }
    void client(int fd) {
        std::string packet;
        while (vdev::recvPacket(fd, &packet) > 0) {
            tesra_wire::Header h;
            memcpy(&h, packet.data(), sizeof(h));
            if (h.type == tesra_wire::kHello) {
                h.type = tesra_wire::kHelloAnswer;
                h.size = 1;
                vdev::sendPacket(fd, std::string(reinterpret_cast<char*>(&h), sizeof(h)) + '\1');
                continue;
            }
            h.type = TESRA_MSG_TYPE_RESP;
            h.size = static_cast<uint16_t>(mBodySize);
            vdev::sendPacket(fd, std::string(reinterpret_cast<char*>(&h), sizeof(h)) +
                                         std::string(mBodySize, '\7'));
        }
        close(fd);
    }
    size_t mBodySize;
    int mListen = -1;
    std::thread mThread;
};

struct Received {
    std::mutex lock;
    std::condition_variable cond;
    int responses = 0;
    int brokenPipes = 0;
    size_t lastSize = 0;
    std::vector<uint8_t> lastBody;
    bool lastBodyIntact = false;
    tesra_handle_s* handle = nullptr;
    bool closeInCallback = false;
    int closeResult = -1;
};

void onMessage(intptr_t context, tesra_msg_header_s* hdr, tesra_msg_type_e type, void* body) {
    auto* r = reinterpret_cast<Received*>(context);
    std::lock_guard<std::mutex> guard(r->lock);
    if (type == TESRA_MSG_TYPE_RESP && hdr != nullptr) {
        r->lastSize = hdr->msg_size;
        const auto* b = static_cast<const uint8_t*>(body);
        r->lastBodyIntact = b != nullptr && b[0] == 7 && b[hdr->msg_size - 1] == 7;
        r->lastBody.assign(b, b + (b != nullptr ? hdr->msg_size : 0));
        ++r->responses;
        tesra_free_msg_buf(r->handle, body);
        if (r->closeInCallback) r->closeResult = tesra_close(r->handle);
    } else if (type == TESRA_MSG_TYPE_BROKEN_PIPE) {
        ++r->brokenPipes;
    }
    r->cond.notify_all();
}

bool request(tesra_handle_s* handle) {
    tesra_msg_header_s hdr = {0, 1, 0, 5};
    return tesra_write(handle, &hdr, nullptr) == TESRA_NO_ERR;
}

bool waitFor(Received* r, int responses) {
    std::unique_lock<std::mutex> lock(r->lock);
    return r->cond.wait_for(lock, std::chrono::seconds(20),
                            [&] { return r->responses >= responses; });
}

// The device's simulated hub calibrates the accelerometer and the gyroscope, and refuses a
// calibration for any other sensor.
TEST(TesraTest, HubCalibratesOnlyItsImu) {
    Received r;
    ASSERT_EQ(TESRA_NO_ERR, tesra_open(&r.handle, onMessage, reinterpret_cast<intptr_t>(&r)));
    int sent = 0;
    for (uint8_t sensor : {20, 0, 10, 80}) {
        SCOPED_TRACE(static_cast<int>(sensor));
        void* body = nullptr;
        ASSERT_EQ(TESRA_NO_ERR, tesra_alloc_msg_buf(r.handle, 88, &body));
        auto* b = static_cast<uint8_t*>(body);
        b[0] = 2;
        b[1] = sensor;
        b[4] = 3;
        tesra_msg_header_s hdr = {0, 4, 88, 9};
        ASSERT_EQ(TESRA_NO_ERR, tesra_write(r.handle, &hdr, body));
        ASSERT_TRUE(waitFor(&r, ++sent));
        std::lock_guard<std::mutex> guard(r.lock);
        ASSERT_GE(r.lastBody.size(), 2u);
        const bool imu = sensor == 0 || sensor == 10;
        EXPECT_EQ(imu ? 0 : 1, r.lastBody[0]);
        EXPECT_EQ(imu ? 0 : 22, r.lastBody[1]);
    }
    EXPECT_EQ(TESRA_NO_ERR, tesra_close(r.handle));
}

TEST(TesraTest, TheLargestMessageArrivesWhole) {
    FakeHub hub(UINT16_MAX);
    ASSERT_TRUE(hub.ok());
    Received r;
    ASSERT_EQ(TESRA_NO_ERR, tesra_open(&r.handle, onMessage, reinterpret_cast<intptr_t>(&r)));
    ASSERT_TRUE(request(r.handle));
    ASSERT_TRUE(waitFor(&r, 1));
    EXPECT_EQ(size_t{UINT16_MAX}, r.lastSize);
    EXPECT_TRUE(r.lastBodyIntact);
    EXPECT_EQ(0, r.brokenPipes);
    EXPECT_EQ(TESRA_NO_ERR, tesra_close(r.handle));
}

TEST(TesraTest, CloseFromItsOwnCallback) {
    FakeHub hub(4);
    ASSERT_TRUE(hub.ok());
    for (int i = 0; i < 20; ++i) {
        Received r;
        r.closeInCallback = true;
        ASSERT_EQ(TESRA_NO_ERR, tesra_open(&r.handle, onMessage, reinterpret_cast<intptr_t>(&r)));
        ASSERT_TRUE(request(r.handle));
        ASSERT_TRUE(waitFor(&r, 1));
        std::lock_guard<std::mutex> guard(r.lock);
        EXPECT_EQ(TESRA_NO_ERR, r.closeResult);
        // Closed: the handle is refused from now on, and nothing more is delivered.
        EXPECT_EQ(TESRA_EBAD_PARAM, tesra_close(r.handle));
    }
    // The reader threads freed their handles after returning from the callbacks; a new
    // connection works (a use after free would have stopped the sanitizer run by now).
    Received last;
    ASSERT_EQ(TESRA_NO_ERR, tesra_open(&last.handle, onMessage, reinterpret_cast<intptr_t>(&last)));
    ASSERT_TRUE(request(last.handle));
    EXPECT_TRUE(waitFor(&last, 1));
    EXPECT_EQ(TESRA_NO_ERR, tesra_close(last.handle));
}

}  // namespace
