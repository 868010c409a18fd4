// The HIDL transport against the socket it runs on: a two-way call with a small argument next
// to a raw round trip between the same two kinds of process, oneway calls per second, and a
// call carrying a 1 MiB vector next to a memcpy of it. Runs in the device (the service
// manager and the test service).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vendor/vp/hidltest/1.0/ITestService.h>

#include <vector>

extern char** environ;

namespace {

using vendor::vp::hidltest::V1_0::ITestService;

android::sp<ITestService> service() {
    static android::sp<ITestService> s = [] {
        pid_t pid;
        const char* argv[] = {"/vendor/bin/hidl_test_service", "bench", nullptr};
        posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
        return ITestService::getService("bench");
    }();
    return s;
}

void BM_HidlTwoWaySmall(benchmark::State& state) {
    auto s = service();
    int32_t i = 0;
    for (auto _ : state) {
        int32_t sum = s->add(i, 1);
        benchmark::DoNotOptimize(sum);
        ++i;
    }
}
BENCHMARK(BM_HidlTwoWaySmall);

// The same exchange without HIDL: a 40-byte request and a 40-byte reply over a Unix stream
// socket to another process.
void BM_RawSocketRoundTrip(benchmark::State& state) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        char buf[40];
        while (read(sv[1], buf, sizeof(buf)) == static_cast<ssize_t>(sizeof(buf))) {
            if (write(sv[1], buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) break;
        }
        _exit(0);
    }
    close(sv[1]);
    char buf[40] = {};
    for (auto _ : state) {
        if (write(sv[0], buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf)) ||
            read(sv[0], buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) {
            state.SkipWithError("the echo process went away");
            break;
        }
    }
    close(sv[0]);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawSocketRoundTrip);

void BM_HidlOneway(benchmark::State& state) {
    auto s = service();
    uint32_t i = 0;
    for (auto _ : state) s->push(i++);
    // Wait for the server to take them all, so the rate is what it can absorb.
    s->getPid();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HidlOneway);

void BM_HidlVector1MiB(benchmark::State& state) {
    auto s = service();
    const android::hardware::hidl_vec<uint8_t> data(std::vector<uint8_t>(1 << 20, 1));
    for (auto _ : state) {
        uint64_t total = s->sum(data);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_HidlVector1MiB);

void BM_Memcpy1MiB(benchmark::State& state) {
    std::vector<uint8_t> from(1 << 20, 1), to(1 << 20);
    for (auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * from.size());
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace
