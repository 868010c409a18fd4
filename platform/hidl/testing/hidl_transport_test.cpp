// The HIDL runtime across processes in the device: calls, oneway order, callbacks and their
// release, death notification, the service manager, passthrough wrappers and the stubs'
// refusals.
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/ProcessState.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vendor/vp/hidltest/1.0/IHwTestCallback.h>
#include <vendor/vp/hidltest/1.0/IHwTestService.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "recording_binder.h"
#include "service_process.h"
#include "test_service_impl.h"


namespace {

using namespace std::chrono_literals;
using ::android::OK;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::vp::hidltest::V1_0::BnHwTestService;
using ::vendor::vp::hidltest::V1_0::BsTestService;
using ::vendor::vp::hidltest::V1_0::Bundle;
using ::vendor::vp::hidltest::V1_0::Color;
using ::vendor::vp::hidltest::V1_0::ITestCallback;
using ::vendor::vp::hidltest::V1_0::ITestService;
using ::vendor::vp::hidltest::V1_0::Point;
using ::vendor::vp::hidltest::V1_0::Record;

// Binary started by Server; it exits 3 when its registration is refused.
constexpr const char* kServer = "/vendor/bin/hidl_test_service";

// A test service process; gone with the object.
class Server : public vp_hidltest::ServiceProcess {
  public:
    // With retry, the child keeps trying for ten seconds, which covers the time the manager needs
    // to learn of an earlier holder's death.
    explicit Server(const std::string& name, bool retry = false)
        : ServiceProcess(retry ? std::vector<std::string>{kServer, name, "--retry"}
                               : std::vector<std::string>{kServer, name}) {}
};

// Waits up to 20 s for PRED.
template <typename Pred>
bool eventually(Pred pred) {
    // Polls every 10 ms; a false result means PRED never held before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Callback : public ITestCallback {
  public:
    explicit Callback(std::atomic<bool>* destroyed = nullptr) : mDestroyed(destroyed) {}
    // Sets the flag on destruction, so a test can see when the last strong reference, local or
    // remote, is gone.
    ~Callback() override {
        if (mDestroyed) *mDestroyed = true;
    }
    Return<void> onEvent(int32_t seq, const hidl_string& text) override {
        std::lock_guard<std::mutex> g(mLock);
        mEvents.push_back(std::to_string(seq) + ":" + text.c_str());
        mChanged.notify_all();
        return Void();
    }
    // Waits up to 20 s for COUNT events and returns a copy of what arrived, which may be fewer;
    // callers compare the result rather than trust the count.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> g(mLock);
        mChanged.wait_for(g, 20s, [&] { return mEvents.size() >= count; });
        return mEvents;
    }

  private:
    std::atomic<bool>* mDestroyed;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

class DeathRecipient : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>&) override {
        std::lock_guard<std::mutex> g(mLock);
        mCookie = cookie;
        mDied = true;
        mChanged.notify_all();
    }
    bool waitDied(uint64_t* cookie) {
        std::unique_lock<std::mutex> g(mLock);
        // On timeout the cookie is still written, 0 if serviceDied never ran, and the result is
        // false.
        mChanged.wait_for(g, 20s, [&] { return mDied; });
        *cookie = mCookie;
        return mDied;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDied = false;
    uint64_t mCookie = 0;
};

// Covers the marshalling cases: a negative coordinate, a 64-bit one at 1 << 40, an empty tag
// string, a 300-character name and a second record with no points; the marshalling test below
// counts on this exact content.
Bundle sampleBundle() {
    Bundle b;
    b.title = "two records";
    Record r1;
    r1.name = "first";
    r1.points = std::vector<Point>{{1, -2}, {3, 1LL << 40}};
    r1.flag = 7;
    r1.tags[0] = "a";
    r1.tags[1] = "";
    r1.color = Color::BLUE;
    Record r2;
    r2.name = std::string(300, 'x');
    r2.color = Color::GREEN;
    b.records = std::vector<Record>{r1, r2};
    return b;
}

TEST(HidlTransport, TwoWayCallsReachTheServerProcess) {
    Server server("two-way");
    ASSERT_TRUE(server.registered());
    sp<ITestService> service = ITestService::getService("two-way");
    ASSERT_NE(nullptr, service);
    // The proxy came from another process, so it must be remote, not a passthrough wrapper.
    EXPECT_TRUE(service->isRemote());
    EXPECT_EQ(5, static_cast<int32_t>(service->add(2, 3)));
    // getPid runs in the server, so a match proves the call crossed into the child.
    EXPECT_EQ(server.pid(), static_cast<int32_t>(service->getPid()));

    // A struct with strings, a vector of structs and string arrays keeps every field.
    const Bundle sent = sampleBundle();
    bool called = false;
    ASSERT_TRUE(service->echo(sent, [&](const Bundle& copy, uint32_t records) {
                           called = true;
                           // The record count comes back as a second output of the same callback.
                           EXPECT_EQ(sent, copy);
                           EXPECT_EQ(2u, records);
                       }).isOk());
    EXPECT_TRUE(called);

    // A large vector arrives whole.
    std::vector<uint8_t> mib(1 << 20);
    uint64_t expected = 0;
    // Each byte is i*7 mod 256 (i = 37 gives 259, stored as 3), and expected sums the stored
    // bytes, so the server's sum matches only if the whole MiB arrived.
    for (size_t i = 0; i < mib.size(); ++i) expected += (mib[i] = static_cast<uint8_t>(i * 7));
    EXPECT_EQ(expected, static_cast<uint64_t>(service->sum(mib)));
}

TEST(HidlTransport, BaseOperationsAnswerForTheRemoteObject) {
    Server server("base");
    ASSERT_TRUE(server.registered());
    sp<ITestService> service = ITestService::getService("base");
    ASSERT_NE(nullptr, service);
    EXPECT_TRUE(service->ping().isOk());
    std::vector<std::string> chain;
    // The chain lists the most derived interface first and ends in the base one.
    service->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& d : c) chain.push_back(d);
    });
    EXPECT_EQ((std::vector<std::string>{"vendor.vp.hidltest@1.0::ITestService",
                                        "android.hidl.base@1.0::IBase"}),
              chain);
    std::string descriptor;
    service->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    EXPECT_EQ("vendor.vp.hidltest@1.0::ITestService", descriptor);

    // The interface's hash is the SHA-256 of its definition; IBase's is the published one.
    std::ifstream hal("/vendor/etc/hidltest/ITestService.hal");
    std::stringstream text;
    text << hal.rdbuf();
    uint8_t digest[32];
    // The digest of the .hal text installed on the device must equal the first hash of the chain.
    SHA256(reinterpret_cast<const uint8_t*>(text.str().data()), text.str().size(), digest);
    std::vector<std::vector<uint8_t>> hashes;
    service->getHashChain([&](const auto& c) {
        for (const auto& h : c) hashes.emplace_back(h.data(), h.data() + 32);
    });
    ASSERT_EQ(2u, hashes.size());
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), hashes[0]);
    EXPECT_EQ(std::vector<uint8_t>(::android::hidl::base::V1_0::kIBaseHash,
                                   ::android::hidl::base::V1_0::kIBaseHash + 32),
              hashes[1]);
    // Spot checks of the first and last byte catch a truncated or shifted copy of the constant.
    EXPECT_EQ(0xec, hashes[1][0]);
    EXPECT_EQ(0x4c, hashes[1][31]);

    int32_t pid = 0;
    // Debug info reports the serving process, the same pid as the child.
    service->getDebugInfo([&](const auto& info) { pid = info.pid; });
    EXPECT_EQ(server.pid(), pid);
}

TEST(HidlTransport, OnewayFloodArrivesInOrder) {
    Server server("flood");
    ASSERT_TRUE(server.registered());
    sp<ITestService> service = ITestService::getService("flood");
    ASSERT_NE(nullptr, service);
    // 20000 one-way calls, each carrying its own index.
    constexpr uint32_t kCount = 20000;
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(service->push(i).isOk());
    std::vector<uint32_t> got;
    // One-way pushes return before the server handles them, so received is polled until every
    // index has been recorded.
    ASSERT_TRUE(eventually([&] {
        service->received([&](const hidl_vec<uint32_t>& seqs) { got = seqs; });
        return got.size() >= kCount;
    }));
    ASSERT_EQ(kCount, got.size());
    // Index equals value only if the server received the pushes in the order they were sent.
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(i, got[i]) << "at " << i;
}

TEST(HidlTransport, CallbackObjectIsCalledBackAndReleasedWhenDropped) {
    Server server("callbacks");
    ASSERT_TRUE(server.registered());
    sp<ITestService> service = ITestService::getService("callbacks");
    ASSERT_NE(nullptr, service);

    std::atomic<bool> destroyed{false};
    sp<Callback> callback = new Callback(&destroyed);
    // The server now holds a remote reference to this local object.
    ASSERT_TRUE(service->setCallback(callback));
    ASSERT_TRUE(service->fire(5));
    // fire(5) calls onEvent five times, each recorded as seq:event seq.
    EXPECT_EQ((std::vector<std::string>{"0:event 0", "1:event 1", "2:event 2", "3:event 3",
                                        "4:event 4"}),
              callback->waitFor(5));

    // The server's reference keeps it alive; once the server lets go, it goes.
    wp<Callback> weak = callback;
    // Only the local strong reference goes; the server's remote one still keeps the object alive.
    callback.clear();
    EXPECT_FALSE(destroyed);
    // Passing null makes the server drop its reference; the release reaches this process
    // asynchronously, hence eventually.
    ASSERT_TRUE(service->setCallback(nullptr));
    EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_EQ(nullptr, weak.promote());
    // With no callback set, fire reports false.
    EXPECT_FALSE(service->fire(1));
}

TEST(HidlTransport, LinkToDeathFiresWhenTheServerIsKilled) {
    Server server("victim");
    ASSERT_TRUE(server.registered());
    sp<ITestService> service = ITestService::getService("victim");
    ASSERT_NE(nullptr, service);
    sp<DeathRecipient> recipient = new DeathRecipient;
    // The cookie 0x1234 must come back unchanged in serviceDied.
    ASSERT_TRUE(service->linkToDeath(recipient, 0x1234));
    server.kill();
    uint64_t cookie = 0;
    ASSERT_TRUE(recipient->waitDied(&cookie));
    EXPECT_EQ(0x1234u, cookie);

    Return<int32_t> r = service->add(1, 1);
    EXPECT_FALSE(r.isOk());
    // A call on a proxy whose process died fails as a dead object, not as a remote error.
    EXPECT_TRUE(r.isDeadObject());
    // Linking to an object that is already dead is refused.
    EXPECT_FALSE(service->linkToDeath(recipient, 1));
    // The service manager forgets it too.
    EXPECT_TRUE(eventually([] { return ITestService::tryGetService("victim") == nullptr; }));
}

TEST(HidlTransport, ServerKeepsServingAfterAClientDies) {
    Server server("survivor");
    ASSERT_TRUE(server.registered());
    // The child is a second client in a process of its own; its death must not affect the server.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A client that holds a callback there, floods it and dies without a word.
        sp<ITestService> s = ITestService::getService("survivor");
        // _exit rather than exit or return, so the forked copy runs none of the parent's
        // destructors or gtest teardown.
        if (s == nullptr) _exit(1);
        // The server keeps a reference to an object in a process that is about to exit.
        s->setCallback(new Callback);
        for (uint32_t i = 0; i < 1000; ++i) s->push(i);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The child reached the end, so it got the service and made its calls.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    sp<ITestService> service = ITestService::getService("survivor");
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(42, static_cast<int32_t>(service->add(40, 2)));
    // The dead client's callback is a dead object there now.
    EXPECT_TRUE(eventually([&] { return !service->fire(1); }));
    sp<Callback> mine = new Callback;
    ASSERT_TRUE(service->setCallback(mine));
    // A fresh callback replaces the dead one and works.
    ASSERT_TRUE(service->fire(1));
    EXPECT_EQ(1u, mine->waitFor(1).size());
}

TEST(HidlTransport, GetServiceWaitsForALateRegistrationAndTryGetServiceDoesNot) {
    // tryGetService returns null at once for names that are not registered.
    EXPECT_EQ(nullptr, ITestService::tryGetService("late"));
    EXPECT_EQ(nullptr, ITestService::tryGetService("never-registered"));
    // getService blocks until the name appears, so it runs on its own thread.
    auto waiting = std::async(std::launch::async, [] { return ITestService::getService("late"); });
    // After 200 ms the future is still not ready: getService is waiting, not failing.
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(200ms));  // still waiting
    Server server("late");
    ASSERT_TRUE(server.registered());
    // Returns once the late server has registered.
    sp<ITestService> service = waiting.get();
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(server.pid(), static_cast<int32_t>(service->getPid()));
}

TEST(HidlTransport, ANameCannotBeTakenFromALiveProcess) {
    Server first("taken");
    ASSERT_TRUE(first.registered());
    Server second("taken");
    // The manager refuses a name held by another live pid, and hidl_test_service exits 3 on
    // refusal.
    EXPECT_FALSE(second.registered());
    EXPECT_EQ(3, second.exitStatus());
    sp<ITestService> service = ITestService::getService("taken");
    ASSERT_NE(nullptr, service);
    // The name still resolves to the first process.
    EXPECT_EQ(first.pid(), static_cast<int32_t>(service->getPid()));

    // Once the holder is gone, the name is free.
    first.kill();
    // Retry, because the manager removes the dead holder only once its death notification arrives.
    Server third("taken", /*retry=*/true);
    ASSERT_TRUE(third.registered());
    // The name may briefly resolve to nothing; the test waits until it resolves to the third
    // process.
    EXPECT_TRUE(eventually([&] {
        sp<ITestService> s = ITestService::tryGetService("taken");
        return s != nullptr && s->getPid() == third.pid();
    }));
}

TEST(HidlTransport, NotificationsTellOfRegistrations) {
    // Records each report as fq/name followed by old or new, under its lock.
    class Listener : public ::android::hidl::manager::V1_0::IServiceNotification {
      public:
        Return<void> onRegistration(const hidl_string& fq, const hidl_string& name,
                                    bool preexisting) override {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(std::string(fq) + "/" + std::string(name) +
                           (preexisting ? " old" : " new"));
            changed.notify_all();
            return Void();
        }
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> seen;
    };
    Server before("noted-before");
    ASSERT_TRUE(before.registered());
    sp<Listener> listener = new Listener;
    // An empty name asks for every instance of ITestService, so both servers are reported.
    ASSERT_TRUE(ITestService::registerForNotifications("", listener));  // every name
    Server after("noted-after");
    ASSERT_TRUE(after.registered());
    std::unique_lock<std::mutex> g(listener->lock);
    // before is reported at registration as preexisting and after on its add, in either order.
    listener->changed.wait_for(g, 20s, [&] { return listener->seen.size() >= 2; });
    const std::string fq = "vendor.vp.hidltest@1.0::ITestService/";
    EXPECT_NE(listener->seen.end(), std::find(listener->seen.begin(), listener->seen.end(),
                                              fq + "noted-before old"));
    EXPECT_NE(listener->seen.end(), std::find(listener->seen.begin(), listener->seen.end(),
                                              fq + "noted-after new"));
}

TEST(HidlTransport, LshalListsRegisteredServices) {
    Server server("listed");
    ASSERT_TRUE(server.registered());
    // lshal reads the manager's debugDump; its output must name this instance and the server's
    // pid.
    FILE* p = popen("/system/bin/lshal", "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    // pclose gives the wait status, 0 only for a normal exit with code 0.
    EXPECT_EQ(0, pclose(p));
    EXPECT_NE(std::string::npos, out.find("vendor.vp.hidltest@1.0::ITestService/listed")) << out;
    EXPECT_NE(std::string::npos, out.find(std::to_string(server.pid()))) << out;
}

// --- malformed input from a peer ---

int connectTo(const std::string& path) {
    // Connects straight to a server endpoint as a raw stream socket, outside the transport
    // library; returns -1 when the connect fails.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path instead of overflowing it.
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Builds a frame: a 32-byte header in host byte order, then PAYLOAD; LENGTH is written as given
// and need not match the payload, which lets a case claim more bytes than it sends.
std::string frame(uint32_t magic, uint32_t kind, uint64_t node, uint32_t length,
                  const std::string& payload, uint32_t flags = 0) {
    // Four 32-bit words, the status and the length take 24 bytes, so node sits at offset 24 with
    // no padding.
    struct {
        uint32_t magic, kind, code, flags;
        int32_t status;
        uint32_t length;
        uint64_t node;
    } h = {magic, kind, 1, flags, 0, length, node};
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + payload;
}

TEST(HidlTransport, MalformedFramesCostTheSenderItsConnectionOnly) {
    Server server("hostile");
    ASSERT_TRUE(server.registered());
    sp<ITestService> service = ITestService::getService("hostile");
    ASSERT_NE(nullptr, service);
    // The server's endpoint, as the service manager handed it over.
    auto* remote = ::android::hardware::toBinder<ITestService>(service)->remoteBinder();
    ASSERT_NE(nullptr, remote);
    char path[64];
    // The socket path is the hwbinder directory plus the endpoint id as 16 hex digits.
    snprintf(path, sizeof(path), "%s/%016llx", ::android::hardware::kHwBinderDir,
             static_cast<unsigned long long>(remote->endpoint()));
    // This process's node id: pid in the upper 32 bits, 7 below; the first case uses pid 1 instead
    // to pose as another process.
    const uint64_t self = (static_cast<uint64_t>(getpid()) << 32) | 7;
    const uint32_t kMagic = 0x31425748;
    // A valid greeting, put in front of the cases that test what follows it.
    const std::string hello = frame(kMagic, 1, self, 0, "");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
            {"greeting that names another process", frame(kMagic, 1, (1ull << 32) | 7, 0, "")},
            {"first frame not a greeting", frame(kMagic, 2, remote->node(), 0, "")},
            {"bad magic", hello + frame(0xdeadbeef, 2, remote->node(), 0, "")},
            {"length past the limit", hello + frame(kMagic, 2, remote->node(), 0xffffffff, "")},
            {"unknown frame kind", hello + frame(kMagic, 77, remote->node(), 0, "")},
            {"parcel that is not one", hello + frame(kMagic, 2, remote->node(), 8, "WHP1xxxx")},
            {"unknown node", hello + frame(kMagic, 2, 999999, 0, "")},
            {"truncated frame then silence", hello + frame(kMagic, 2, remote->node(), 64, "ab")},
            {"release of references it never had", hello + frame(kMagic, 5, remote->node(), 0, "")},
    };
    // Each case gets a fresh connection; afterwards the real proxy must still get 9 from add(4,
    // 5), showing the server survived and still serves others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL makes a peer that already closed an error return instead of a SIGPIPE that
        // would kill the test.
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()),
                  send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL));
        // Half-closing the write side gives the server end of stream, so the truncated case ends
        // in EOF rather than an open wait.
        shutdown(fd, SHUT_WR);
        close(fd);
        EXPECT_EQ(9, static_cast<int32_t>(service->add(4, 5)));
    }
}

// --- in this process: generated marshalling, passthrough wrappers, stubs, instrumentation ---

TEST(HidlMarshalling, ProxyLaysOutNestedBuffersWithTheirParentsAndOffsets) {
    // The proxy sends into a recording binder, so the test sees the exact bytes with no transport
    // involved.
    sp<vp_hidltest::RecordingBinder> recorder = new vp_hidltest::RecordingBinder;
    sp<ITestService> proxy = new ::vendor::vp::hidltest::V1_0::BpHwTestService(recorder);
    const Bundle sent = sampleBundle();
    proxy->echo(sent, [](const Bundle&, uint32_t) {});
    ASSERT_EQ(1u, recorder->sent.size());
    // 4 is echo's transaction code; flags 0 means two-way.
    EXPECT_EQ(4u /* echo */, recorder->sent[0].code);
    EXPECT_EQ(0u, recorder->sent[0].flags);

    Parcel wire;
    const auto& bytes = recorder->sent[0].wire;
    // The recorded bytes become a received parcel whose objects can be inspected.
    ASSERT_EQ(OK, wire.setFromWire(bytes.data(), bytes.size()));
    // Buffers appear depth first: the Bundle, its records array, each record's name, points and
    // tags in field order, and only then the title; parent is the index of the buffer that holds
    // the pointer, offset is where in it the pointer lies.
    struct Expected {
        const char* what;
        uint64_t length;
        bool hasParent;
        uint64_t parent;
        uint64_t offset;
    } expected[] = {
            {"Bundle", 32, false, 0, 0},
            {"records: 2 x 80", 160, true, 0, 0},
            {"records[0].name", 6, true, 1, 0},
            {"records[0].points: 2 x 16", 32, true, 1, 16},
            {"records[0].tags[0]", 2, true, 1, 40},
            {"records[0].tags[1]", 1, true, 1, 56},
            {"records[1].name", 301, true, 1, 80 + 0},
            {"records[1].points (empty)", 0, true, 1, 80 + 16},
            {"records[1].tags[0]", 1, true, 1, 80 + 40},
            {"records[1].tags[1]", 1, true, 1, 80 + 56},
            {"title", 12, true, 0, 16},
    };
    // Worked sizes: a record is 80 bytes with name at 0, points at 16 and tags at 40 and 56, so
    // record 1's fields sit 80 further on; strings count their terminator, so first gives 6, 300
    // x's give 301, two records gives 12 and the empty tag 1; a Point is 16 bytes.
    ASSERT_EQ(std::size(expected), wire.objectCount());
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].what);
        ::android::hardware::binder_buffer_object o;
        ASSERT_TRUE(wire.object(i, &o));
        EXPECT_EQ(expected[i].length, o.length);
        // flags is 1 when the buffer has a parent and 0 for the root.
        EXPECT_EQ(expected[i].hasParent ? 1u : 0u, o.flags);
        EXPECT_EQ(expected[i].parent, o.parent);
        EXPECT_EQ(expected[i].offset, o.parent_offset);
    }
    // The token, padded to 4, then the first object.
    EXPECT_TRUE(wire.enforceInterface(ITestService::descriptor));
    // The 36-character descriptor plus its terminator is 37 bytes, padded to 40.
    EXPECT_EQ(40u, wire.dataPosition());

    // What the reader hands the stub is the same bundle, every pointer in its own copies.
    size_t handle;
    const void* p;
    ASSERT_EQ(OK, wire.readBuffer(sizeof(Bundle), &handle, &p));
    const Bundle* read = static_cast<const Bundle*>(p);
    // Resolves the embedded buffers under the root's handle at offset 0, so the Bundle read back
    // compares equal field by field.
    ASSERT_EQ(OK, readEmbeddedFromParcel(*read, wire, handle, 0));
    EXPECT_EQ(sent, *read);
}


// push blocks until open() is called; it counts entries before blocking and records the thread
// each push ran on.
class BlockingService : public vp_hidltest::TestService {
  public:
    Return<void> push(uint32_t seq) override {
        // Counted before the wait, so a test can tell that a push has reached the implementation
        // and is stuck.
        ++mEntered;
        {
            std::unique_lock<std::mutex> g(mGate);
            mOpen.wait(g, [this] { return mIsOpen; });
        }
        mThreads.push_back(std::this_thread::get_id());
        return TestService::push(seq);
    }
    void open() {
        std::lock_guard<std::mutex> g(mGate);
        mIsOpen = true;
        mOpen.notify_all();
    }
    std::vector<std::thread::id> mThreads;
    std::atomic<int> mEntered{0};

  private:
    std::mutex mGate;
    std::condition_variable mOpen;
    bool mIsOpen = false;
};

TEST(HidlPassthrough, OnewayCallsReturnAtOnceAndRunInOrderOnTheTaskThread) {
    sp<BlockingService> impl = new BlockingService;
    sp<ITestService> wrapped = ::android::hardware::wrapPassthrough<ITestService>(impl);
    ASSERT_NE(nullptr, wrapped);
    // wrapPassthrough returns a wrapper around impl, not impl itself.
    EXPECT_NE(impl.get(), wrapped.get());
    // The implementation blocks, yet every call returns.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(wrapped->push(i).isOk());
    impl->open();
    std::vector<uint32_t> got;
    ASSERT_TRUE(eventually([&] {
        impl->received([&](const hidl_vec<uint32_t>& s) { got = s; });
        return got.size() == 100;
    }));
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(i, got[i]);
    // Every push ran on one thread, and not on the test's thread.
    for (const auto& id : impl->mThreads) {
        EXPECT_NE(std::this_thread::get_id(), id);
        EXPECT_EQ(impl->mThreads[0], id);
    }
    // Two-way calls run on the caller's thread, directly.
    EXPECT_EQ(7, static_cast<int32_t>(wrapped->add(3, 4)));
}

TEST(HidlPassthrough, AFullQueueFailsTheTransaction) {
    sp<BlockingService> impl = new BlockingService;
    sp<ITestService> wrapped = ::android::hardware::wrapPassthrough<ITestService>(impl);
    ASSERT_NE(nullptr, wrapped);
    ASSERT_TRUE(wrapped->push(0).isOk());
    // Push 0 occupies the task thread, so the queue is empty when filling starts.
    ASSERT_TRUE(eventually([&] { return impl->mEntered == 1; }));  // blocked on the task thread
    // Exactly the limit more pushes are queued and accepted.
    for (uint32_t i = 1; i <= BsTestService::kOnewayQueueLimit; ++i) {
        ASSERT_TRUE(wrapped->push(i).isOk()) << i;
    }
    // One past the limit is refused with the transaction-failed status and the wrapper's message.
    Return<void> refused = wrapped->push(99999);
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(Status::EX_TRANSACTION_FAILED, refused.status().exceptionCode());
    EXPECT_EQ("Passthrough oneway function queue exceeds maximum size.",
              refused.status().exceptionMessage());
    impl->open();
    std::vector<uint32_t> got;
    ASSERT_TRUE(eventually([&] {
        impl->received([&](const hidl_vec<uint32_t>& s) { got = s; });
        // Pushes 0 through the limit run after open; the refused 99999 never does.
        return got.size() == BsTestService::kOnewayQueueLimit + 1;
    }));
}

TEST(HidlPassthrough, NullSynchronousCallbackIsAnIllegalArgument) {
    sp<ITestService> wrapped =
            ::android::hardware::wrapPassthrough<ITestService>(new vp_hidltest::TestService);
    ASSERT_NE(nullptr, wrapped);
    // All five calls are made while the list is built, before the loop checks any; each reports
    // the null callback instead of calling it.
    for (Return<void> r : {wrapped->interfaceChain(nullptr), wrapped->getHashChain(nullptr),
                           wrapped->interfaceDescriptor(nullptr), wrapped->getDebugInfo(nullptr),
                           wrapped->received(nullptr)}) {
        ASSERT_FALSE(r.isOk());
        EXPECT_EQ(Status::EX_ILLEGAL_ARGUMENT, r.status().exceptionCode());
        EXPECT_EQ("Null synchronous callback passed.", r.status().exceptionMessage());
    }
    // A callback argument that is local gets a wrapper of its own.
    ASSERT_TRUE(wrapped->setCallback(new Callback));
}

TEST(HidlPassthrough, GetServiceFindsAnImplementationOfThisProcess) {
    ::android::hardware::registerPassthroughServiceImplementation(
            ITestService::descriptor, "in-process",
            [] { return sp<IBase>(new vp_hidltest::TestService); });
    // getService finds the implementation registered in this process and wraps it.
    sp<ITestService> wrapped = ITestService::getService("in-process");
    ASSERT_NE(nullptr, wrapped);
    EXPECT_TRUE(::android::hardware::details::isPassthroughWrapper(wrapped.get()));
    // getStub true gives the implementation itself, with no wrapper.
    sp<ITestService> raw = ITestService::getService("in-process", /*getStub=*/true);
    ASSERT_NE(nullptr, raw);
    EXPECT_FALSE(::android::hardware::details::isPassthroughWrapper(raw.get()));
    // It runs in this process, so getPid is the test's own pid.
    EXPECT_EQ(getpid(), static_cast<int32_t>(wrapped->getPid()));
}

TEST(HidlStub, RefusesMismatchedOnewayWrongTokenAndUnknownCodes) {
    // The stub is driven directly with hand-built parcels, no transport in between.
    sp<BnHwTestService> stub = new BnHwTestService(new vp_hidltest::TestService);
    const uint32_t kOneway = ::android::hardware::IBinder::FLAG_ONEWAY;
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t flags;
        const char* token;
        ::android::status_t expected;
    } cases[] = {
            {"two-way method sent oneway", 1 /* add */, kOneway, ITestService::descriptor,
             ::android::UNKNOWN_ERROR},
            {"oneway method sent two-way", 2 /* push */, 0, ITestService::descriptor,
             ::android::UNKNOWN_ERROR},
            {"wrong interface token", 1, 0, "vendor.vp.hidltest@1.0::ITestCallback",
             ::android::BAD_TYPE},
            {"code past the table", 100, 0, ITestService::descriptor,
             ::android::UNKNOWN_TRANSACTION},
            {"base operation", ::android::hidl::base::V1_0::HIDL_PING_TRANSACTION, 0,
             IBase::descriptor, OK},
            {"base operation sent oneway", ::android::hidl::base::V1_0::HIDL_PING_TRANSACTION,
             kOneway, IBase::descriptor, ::android::UNKNOWN_ERROR},
    };
    // Written as -2147483647 - 1 because 2147483648 does not fit an int literal; UNKNOWN_ERROR
    // must be the smallest int32 value.
    EXPECT_EQ(-2147483647 - 1, ::android::UNKNOWN_ERROR);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel data, reply;
        // Token first, then two int32 arguments, the shape of add(1, 2).
        data.writeInterfaceToken(c.token);
        data.writeInt32(1);
        data.writeInt32(2);
        Parcel wire;
        // Flattened and reloaded, so the stub reads the parcel as if it had come off the wire.
        const std::vector<uint8_t> bytes = data.flatten();
        ASSERT_EQ(OK, wire.setFromWire(bytes.data(), bytes.size()));
        // Each case checks the status for one refusal; the base ping with the base token succeeds.
        EXPECT_EQ(c.expected, stub->transact(c.code, wire, &reply, c.flags));
    }
}

TEST(HidlInstrumentation, HooksAndTraceSectionsSeeEveryCall) {
    // The hooks run only while this property is true.
    ASSERT_EQ(0, property_set("hal.instrumentation.enable", "true"));
    std::mutex lock;
    std::vector<std::string> events, traces;
    ::android::hardware::details::registerInstrumentationCallback(
            [&](auto event, const char* package, const char* version, const char* iface,
                const char* method, std::vector<void*>*) {
                std::lock_guard<std::mutex> g(lock);
                // Each event is recorded as its number, then package@version::iface::method.
                events.push_back(std::to_string(static_cast<int>(event)) + " " + package + "@" +
                                 version + "::" + iface + "::" + method);
            });
    ::android::hardware::details::setTraceObserver([&](bool begin, const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        if (begin) traces.push_back(name);
    });
    sp<ITestService> wrapped =
            ::android::hardware::wrapPassthrough<ITestService>(new vp_hidltest::TestService);
    // A passthrough call, which yields the PASSTHROUGH events and the passthrough trace.
    EXPECT_EQ(3, static_cast<int32_t>(wrapped->add(1, 2)));

    Server server("traced");
    ASSERT_TRUE(server.registered());
    sp<ITestService> remote = ITestService::getService("traced");
    ASSERT_NE(nullptr, remote);
    // A remote call, which yields the CLIENT_API events and the client trace.
    EXPECT_EQ(3, static_cast<int32_t>(remote->add(1, 2)));
    ::android::hardware::details::setTraceObserver(nullptr);
    ::android::hardware::details::clearInstrumentationCallbacks();
    // The observer and callbacks were removed above before this test's locals go away, since both
    // lambdas capture them by reference; the property is reset so later tests run without hooks.
    property_set("hal.instrumentation.enable", "false");

    using E = ::android::hardware::details::InstrumentationEvent;
    // Plain membership: neither the order nor any further entries are checked.
    auto has = [&](std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // The leading space separates the event number from the name, as in the recorded strings.
    const std::string add = " vendor.vp.hidltest@1.0::ITestService::add";
    EXPECT_TRUE(has(events, std::to_string(static_cast<int>(E::PASSTHROUGH_ENTRY)) + add));
    EXPECT_TRUE(has(events, std::to_string(static_cast<int>(E::PASSTHROUGH_EXIT)) + add));
    EXPECT_TRUE(has(events, std::to_string(static_cast<int>(E::CLIENT_API_ENTRY)) + add));
    EXPECT_TRUE(has(events, std::to_string(static_cast<int>(E::CLIENT_API_EXIT)) + add));
    EXPECT_TRUE(has(traces, "HIDL::ITestService::add::passthrough"));
    EXPECT_TRUE(has(traces, "HIDL::ITestService::add::client"));
}

}  // namespace
