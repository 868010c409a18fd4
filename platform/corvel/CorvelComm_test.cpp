// The channel between the processors, both ends in one process of the device.
#include "CorvelComm.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace {

// Every test uses this one service, so every server binds the same socket path; openServer unlinks
// a stale file first, and each test's objects close their channel when they go out of scope, so
// the next test can bind again.
constexpr CorvelService kService = CORVEL_SERVICE_QOTI;

// The message points into `bytes` without copying it, so the string must outlive the send; the
// send only reads through the cast-away const.
CorvelCommMessage outgoing(const std::string& bytes, void* dma = nullptr, uint32_t dmaSize = 0) {
    CorvelCommMessage m;
    m.message = const_cast<char*>(bytes.data());
    m.messageSize = static_cast<uint32_t>(bytes.size());
    m.dmaBuffer = dma;
    m.dmaSize = dmaSize;
    return m;
}

// A received payload is a malloc'd buffer handed to the caller, at least one byte even when empty,
// so it is copied out here and freed. Any reply or DMA call for the message must come first: the
// channel finds a delivered message by this address.
std::string take(CorvelCommMessage* m) {
    std::string s(static_cast<char*>(m->message), m->messageSize);
    free(m->message);
    return s;
}

// These values come from the descriptor's own constructor; the tests below rely on them when they
// build a message without setting every field.
TEST(CorvelCommTest, DescriptorDefaults) {
    CorvelCommMessage m;
    EXPECT_EQ(nullptr, m.message);
    EXPECT_EQ(0u, m.messageSize);
    EXPECT_EQ(-1, m.reserved0);
    EXPECT_EQ(1, m.reserved1);
    EXPECT_EQ(0u, m.reserved2);
    EXPECT_FALSE(m.needsReply);
    EXPECT_EQ(-1, m.reserved3);
}

// With no server listening, connect fails with ENOENT or ECONNREFUSED. Both are retried every 20
// ms until the 100 ms deadline passes, then fail() returns -ETIMEDOUT and sets errno to ETIMEDOUT.
TEST(CorvelCommTest, ClientWaitsForTheServerThenTimesOut) {
    CorvelCommClient client;
    EXPECT_EQ(-ETIMEDOUT, client.open(kService, 100));
    EXPECT_EQ(ETIMEDOUT, errno);
}

TEST(CorvelCommTest, SyncAndOneWayKeepBoundaries) {
    CorvelCommServer server;
    ASSERT_EQ(0, server.open(kService, 5000));
    CorvelCommClient client;
    ASSERT_EQ(0, client.open(kService, 5000));

    // One byte, 4097 bytes and nothing: the empty one goes out as a header alone and still arrives
    // with a non-null pointer. The single I/O thread queues packets in arrival order, so they are
    // received in the order sent.
    std::string a(1, 'a'), b(4097, 'b'), empty;
    CorvelCommMessage ma = outgoing(a), mb = outgoing(b), me = outgoing(empty);
    ASSERT_EQ(0, client.sendOneWay(&ma));
    ASSERT_EQ(0, client.sendOneWay(&mb));
    ASSERT_EQ(0, client.sendOneWay(&me));
    for (const std::string& expected : {a, b, empty}) {
        CorvelCommMessage in;
        ASSERT_EQ(0, server.receiveMessage(&in));
        EXPECT_FALSE(in.needsReply);
        EXPECT_EQ(0u, in.dmaSize);
        EXPECT_NE(nullptr, in.message);
        EXPECT_EQ(expected, take(&in));
    }

    // A synchronous send waits for the server's reply code.
    auto replier = std::async(std::launch::async, [&] {
        CorvelCommMessage in;
        if (server.receiveMessage(&in) != 0) return std::string("receive failed");
        bool needsReply = in.needsReply;
        // The reply goes before take() frees the buffer, because replyToMessage looks the message
        // up by its address; -61 travels back in the reply header's code field.
        int rc = server.replyToMessage(&in, -61, nullptr);
        std::string got = take(&in);
        return needsReply && rc == 0 ? got : std::string("no reply");
    });
    std::string ping = "ping";
    CorvelCommMessage mp = outgoing(ping);
    int replyCode = 0;
    ASSERT_EQ(0, client.sendAndWaitForReply(&mp, &replyCode, nullptr));
    EXPECT_EQ(-61, replyCode);
    EXPECT_EQ("ping", replier.get());

    // A synchronous exchange started by the server, while the client has one going too.
    auto clientReplier = std::async(std::launch::async, [&] {
        CorvelCommMessage in;
        if (client.receiveMessage(&in) != 0) return -1;
        int rc = client.replyToMessage(&in, 7, nullptr);
        free(in.message);
        return rc;
    });
    auto serverReplier = std::async(std::launch::async, [&] {
        CorvelCommMessage in;
        if (server.receiveMessage(&in) != 0) return -1;
        int rc = server.replyToMessage(&in, 8, nullptr);
        free(in.message);
        return rc;
    });
    std::string ask = "ask";
    CorvelCommMessage fromServer = outgoing(ask), fromClient = outgoing(ask);
    int serverGot = 0, clientGot = 0;
    auto serverAsks = std::async(std::launch::async, [&] {
        return server.sendAndWaitForReply(&fromServer, &serverGot, nullptr);
    });
    ASSERT_EQ(0, client.sendAndWaitForReply(&fromClient, &clientGot, nullptr));
    ASSERT_EQ(0, serverAsks.get());
    EXPECT_EQ(8, clientGot);
    EXPECT_EQ(7, serverGot);
    EXPECT_EQ(0, clientReplier.get());
    EXPECT_EQ(0, serverReplier.get());

    // And the other way round.
    std::string note = "note";
    // The server's connection socket carries data both ways, so the client's I/O thread queues
    // this like any message.
    CorvelCommMessage mn = outgoing(note);
    ASSERT_EQ(0, server.sendOneWay(&mn));
    CorvelCommMessage in;
    ASSERT_EQ(0, client.receiveMessage(&in));
    EXPECT_EQ("note", take(&in));
}

TEST(CorvelCommTest, DmaBuffersAreReceivedOrDiscarded) {
    CorvelCommServer server;
    ASSERT_EQ(0, server.open(kService, 5000));
    CorvelCommClient client;
    ASSERT_EQ(0, client.open(kService, 5000));

    // 3 MiB is far beyond one 128 KiB packet; DMA bytes always travel in a memfd. The pattern i *
    // 7, truncated to a byte, makes a shifted or partial copy show up in the comparison.
    std::vector<uint8_t> big(3 * 1024 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    std::string head = "frame";
    CorvelCommMessage m1 = outgoing(head, big.data(), static_cast<uint32_t>(big.size()));
    CorvelCommMessage m2 = outgoing(head, big.data(), 16);
    ASSERT_EQ(0, client.sendOneWay(&m1));
    ASSERT_EQ(0, client.sendOneWay(&m2));

    CorvelCommMessage in1;
    ASSERT_EQ(0, server.receiveMessage(&in1));
    ASSERT_EQ(big.size(), in1.dmaSize);
    std::vector<uint8_t> dest(in1.dmaSize);
    // receive never fills dmaBuffer: the caller supplies the destination, and receiveDMA rejects a
    // null one with EINVAL.
    in1.dmaBuffer = dest.data();
    ASSERT_EQ(0, server.receiveDMA(&in1));
    EXPECT_EQ(big, dest);
    // The first receiveDMA took and closed the memfd and, as no reply is due, dropped the record,
    // so a second call finds nothing.
    EXPECT_EQ(-ENOENT, server.receiveDMA(&in1));  // taken once only
    take(&in1);

    CorvelCommMessage in2;
    ASSERT_EQ(0, server.receiveMessage(&in2));
    EXPECT_EQ(16u, in2.dmaSize);
    server.discardDMA(&in2);
    // A buffer is set here so that the call gets past the EINVAL check and shows that discardDMA
    // already released the memfd.
    in2.dmaBuffer = dest.data();
    EXPECT_EQ(-ENOENT, server.receiveDMA(&in2));
    take(&in2);
}

TEST(CorvelCommTest, CloseWakesABlockedReceiver) {
    CorvelCommServer server;
    ASSERT_EQ(0, server.open(kService, 5000));
    auto receiver = std::async(std::launch::async, [&] {
        CorvelCommMessage in;
        int rc = server.receiveMessage(&in);
        return std::make_pair(rc, errno);
    });
    // Whether close() runs before or after the receiver starts waiting, receive finds an empty
    // queue and a closed channel and fails with ESHUTDOWN.
    ASSERT_EQ(0, server.close());
    auto [rc, err] = receiver.get();
    EXPECT_NE(0, rc);
    EXPECT_EQ(ESHUTDOWN, err);
    // And it can be opened again.
    ASSERT_EQ(0, server.open(kService, 5000));
    CorvelCommClient client;
    EXPECT_EQ(0, client.open(kService, 5000));
}

TEST(CorvelCommTest, PeerLossShutsTheClientDownAndFreesTheServer) {
    CorvelCommServer server;
    ASSERT_EQ(0, server.open(kService, 5000));
    {
        CorvelCommClient first;
        ASSERT_EQ(0, first.open(kService, 5000));
        std::string hello = "first";
        CorvelCommMessage m = outgoing(hello);
        ASSERT_EQ(0, first.sendOneWay(&m));
        // The packet is already in the server's socket when the client closes; the server's I/O
        // thread queues it before it reads the end of the connection, then drops that connection
        // and goes back to accepting.
        ASSERT_EQ(0, first.close());
    }
    CorvelCommMessage in;
    ASSERT_EQ(0, server.receiveMessage(&in));
    EXPECT_EQ("first", take(&in));

    // The server goes on with its next client.
    CorvelCommClient second;
    ASSERT_EQ(0, second.open(kService, 5000));
    std::string hello = "second";
    CorvelCommMessage m = outgoing(hello);
    auto sender = std::async(std::launch::async, [&] {
        int code = 0;
        int rc = second.sendAndWaitForReply(&m, &code, nullptr);
        return std::make_pair(rc, errno);
    });
    ASSERT_EQ(0, server.receiveMessage(&in));
    EXPECT_EQ("second", std::string(static_cast<char*>(in.message), in.messageSize));
    // The server dies before replying: the sender fails, the client's receive shuts down.
    ASSERT_EQ(0, server.close());
    // close() releases only messages still queued; a delivered payload stays the caller's to free.
    free(in.message);
    auto [rc, err] = sender.get();
    EXPECT_EQ(-ECONNRESET, rc);
    EXPECT_EQ(ECONNRESET, err);
    CorvelCommMessage gone;
    EXPECT_NE(0, second.receiveMessage(&gone));
    EXPECT_EQ(ESHUTDOWN, errno);
}

TEST(CorvelCommTest, FloodsBothWaysAtOnceDoNotStall) {
    CorvelCommServer server;
    ASSERT_EQ(0, server.open(kService, 5000));
    CorvelCommClient client;
    ASSERT_EQ(0, client.open(kService, 5000));
    // The server can send once it has taken the connection in: a first message shows it has.
    const std::string payload(4000, 'f');
    CorvelCommMessage first = outgoing(payload);
    ASSERT_EQ(0, client.sendOneWay(&first));
    CorvelCommMessage arrived;
    ASSERT_EQ(0, server.receiveMessage(&arrived));
    take(&arrived);
    // Far more than the sockets hold: each side keeps sending while its peer is sending too.
    constexpr int kCount = 2000;
    auto flood = [&](CorvelComm& comm) {
        for (int i = 0; i < kCount; ++i) {
            CorvelCommMessage m = outgoing(payload);
            if (comm.sendOneWay(&m) != 0) return false;
        }
        return true;
    };
    auto fromClient = std::async(std::launch::async, [&] { return flood(client); });
    auto fromServer = std::async(std::launch::async, [&] { return flood(server); });
    ASSERT_EQ(std::future_status::ready, fromClient.wait_for(std::chrono::seconds(60)));
    ASSERT_EQ(std::future_status::ready, fromServer.wait_for(std::chrono::seconds(60)));
    EXPECT_TRUE(fromClient.get());
    EXPECT_TRUE(fromServer.get());
    for (CorvelComm* comm :
         {static_cast<CorvelComm*>(&server), static_cast<CorvelComm*>(&client)}) {
        for (int i = 0; i < kCount; ++i) {
            CorvelCommMessage in;
            ASSERT_EQ(0, comm->receiveMessage(&in));
            ASSERT_EQ(payload.size(), take(&in).size());
        }
    }
}

TEST(CorvelCommTest, BadCalls) {
    CorvelCommClient closed;
    CorvelCommMessage m;
    // Without a channel, sends fail with ENOTCONN and receives with ESHUTDOWN.
    EXPECT_NE(0, closed.sendOneWay(&m));
    EXPECT_NE(0, closed.receiveMessage(&m));
    EXPECT_EQ(ESHUTDOWN, errno);
    CorvelCommServer server;
    ASSERT_EQ(0, server.open(kService, 5000));
    EXPECT_EQ(-EALREADY, server.open(kService, 5000));
    // A server sends only after a client has connected; the error is ENOTCONN, not ECONNRESET.
    EXPECT_EQ(-ENOTCONN, server.sendOneWay(&m));                // no client yet
    EXPECT_EQ(-EINVAL, server.replyToMessage(&m, 0, nullptr));  // never received
    CorvelCommClient client;
    ASSERT_EQ(0, client.open(kService, 5000));
    EXPECT_EQ(-EINVAL, client.sendOneWay(nullptr));
    CorvelCommMessage noBuffer;
    noBuffer.dmaSize = 4;
    // A DMA size without a buffer is rejected before any socket or memfd is touched.
    EXPECT_EQ(-EINVAL, client.sendOneWay(&noBuffer));
}

}  // namespace
}  // namespace android
