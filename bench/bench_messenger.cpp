// Messenger exchanges between two processes of the device, against raw SEQPACKET sockets.
//   sync:  CONNECT_TO_SERVICE and its reply, against a raw ping-pong
//   async: one-way messages, against raw one-way sends
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CorvelMessenger.h"
#include "MessengerListenerFromQoTiClient.h"
#include "MessengerToQoTiClient.h"

namespace {

// The peer's service accepts every connect and request with 0, so it adds no work of its own.
class NullService : public qoti::MessengerListenerFromQoTiClient {
  public:
    int connect() override { return 0; }
    void disconnect() override {}
    int submitQoTiTestRequest(const qoti::QoTiTestRequest&) override { return 0; }
};

// The using declaration undoes the name hiding caused by overriding connect(listener). Without it,
// the three-argument connect used in messengerBench would not be visible.
class RawMessenger : public qoti::CorvelMessenger {
  public:
    int connect(qoti::CorvelMessengerListener&) override { return -1; }
    using CorvelMessenger::connect;
};

class NullListener : public qoti::CorvelMessengerListener {
  public:
    int onMessage(qoti::Message*) override { return 0; }
    void onMessageFailed() override {}
};

// The peer process: the co-processor's endpoint serving until killed.
pid_t startService() {
    // The pipe makes the parent wait until the child's endpoint has connected, so the channel is
    // not opened before the peer exists.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        NullService service;
        qoti::MessengerToQoTiClient endpoint;
        if (endpoint.connect(service) != 0) _exit(1);
        (void)!write(ready[1], "1", 1);
        // The child serves until stop() kills it.
        pause();
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
}

void stop(pid_t pid) {
    // SIGKILL cannot be caught, and waitpid then reaps the child so no zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void messengerBench(benchmark::State& state, bool async) {
    pid_t service = startService();
    android::CorvelCommClient channel;
    RawMessenger messenger;
    NullListener listener;
    // If the setup fails, the peer is stopped before returning so no child outlives the benchmark.
    if (channel.open(android::CORVEL_SERVICE_QOTI, 5000) != 0 ||
        messenger.connect(listener, 4096, &channel) != 0) {
        state.SkipWithError("no peer");
        stop(service);
        return;
    }
    for (auto _ : state) {
        qoti::Message* m = nullptr;
        // Each iteration takes a message from the messenger and writes only its type.
        messenger.getEmptyMessage(&m);
        m->writeUint32(qoti::CONNECT_TO_SERVICE);
        // With async false, sendMessage waits for the peer's reply. With true, it only sends.
        if (messenger.sendMessage(m, async) != 0) state.SkipWithError("send failed");
    }
    channel.close();
    messenger.disconnect();
    stop(service);
}

void BM_MessengerSyncRoundTrip(benchmark::State& state) { messengerBench(state, false); }
BENCHMARK(BM_MessengerSyncRoundTrip);

void BM_MessengerAsyncSend(benchmark::State& state) { messengerBench(state, true); }
BENCHMARK(BM_MessengerAsyncSend);

void rawBench(benchmark::State& state, bool pingPong) {
    int sv[2];
    // SEQPACKET keeps message boundaries, so each recv in the child returns exactly one of the
    // parent's sends.
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        char buf[64];
        ssize_t n;
        // recv returns 0 once the parent closes sv[0]. The child then exits, which lets the
        // waitpid below return.
        while ((n = recv(sv[1], buf, sizeof(buf), 0)) > 0) {
            if (pingPong) (void)!send(sv[1], buf, static_cast<size_t>(n), 0);
        }
        _exit(0);
    }
    close(sv[1]);
    char msg[28] = {0};  // a header and a type, as the channel sends
    for (auto _ : state) {
        send(sv[0], msg, sizeof(msg), 0);
        if (pingPong) recv(sv[0], msg, sizeof(msg), 0);
    }
    close(sv[0]);
    waitpid(pid, nullptr, 0);
}

void BM_RawSeqpacketPingPong(benchmark::State& state) { rawBench(state, true); }
BENCHMARK(BM_RawSeqpacketPingPong);

void BM_RawSeqpacketOneWay(benchmark::State& state) { rawBench(state, false); }
BENCHMARK(BM_RawSeqpacketOneWay);

}  // namespace
