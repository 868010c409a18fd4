// One command round trip to the fingerprint trusted application through vek_tac_transfer,
// against a raw round trip of a 64-byte packet on the same kind of socket (SOCK_SEQPACKET to
// a thread that answers at once), in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vek_tac.h"
#include "vek_tee_cmd.h"

namespace {

void BM_RawSeqpacketRoundTrip(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = sv[1]] {
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) send(fd, buf, static_cast<size_t>(n), 0);
    });
    char packet[64] = {};
    for (auto _ : state) {
        send(sv[0], packet, sizeof(packet), 0);
        recv(sv[0], packet, sizeof(packet), 0);
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_RawSeqpacketRoundTrip);

void BM_TacTransfer(benchmark::State& state) {
    struct vek_tee* tee = vek_tee_init();
    if (tee == nullptr) {
        state.SkipWithError("no trusted application");
        return;
    }
    uint64_t id = 0;
    for (auto _ : state) {
        // Group 11 command 10: the database id, answered from the application's memory.
        benchmark::DoNotOptimize(vek_tee_get_template_db_id(tee, &id));
    }
    vek_tee_release(tee);
}
BENCHMARK(BM_TacTransfer);

}  // namespace
