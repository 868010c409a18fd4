// Report indications of the simulated hub through libtesra: at a rate for 10 seconds, how
// many arrive of those due, and the latency from the hub's send time to the callback.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tesra/tesra.h"

namespace {

// Run is shared between the benchmark thread and the notify callback, and lock guards every field.
// responded signals a request's response, and latencies collects one entry per indication.
struct Run {
    std::mutex lock;
    std::condition_variable changed;
    bool responded = false;
    std::vector<int64_t> latencies;
};

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// For an indication of at least 40 bytes, the last 8 bytes are read as the hub's send time and
// subtracted from the receipt time taken on entry.
void notify(intptr_t context, tesra_msg_header_s* hdr, tesra_msg_type_e type, void* body) {
    Run* run = reinterpret_cast<Run*>(context);
    const int64_t now = nowNs();
    std::lock_guard<std::mutex> guard(run->lock);
    if (type == TESRA_MSG_TYPE_RESP) {
        run->responded = true;
        run->changed.notify_all();
    } else if (type == TESRA_MSG_TYPE_IND && hdr != nullptr && hdr->msg_size >= 8 + 24 + 8) {
        int64_t sent;
        memcpy(&sent, static_cast<uint8_t*>(body) + hdr->msg_size - 8, 8);
        run->latencies.push_back(now - sent);
    }
    // Every body passed in is freed here, responses included.
    free(body);
}

// responded is cleared before the write, so a response to an earlier request cannot satisfy this
// wait. The wait lasts at most 5 seconds.
bool request(tesra_handle_s* h, Run* run, int32_t msgId, uint16_t size, void* body) {
    tesra_msg_header_s hdr = {0, msgId, size, 1};
    std::unique_lock<std::mutex> lock(run->lock);
    run->responded = false;
    // The lock is released around tesra_write because notify takes the same lock.
    lock.unlock();
    if (tesra_write(h, &hdr, body) != 0) return false;
    lock.lock();
    return run->changed.wait_for(lock, std::chrono::seconds(5), [&] { return run->responded; });
}

// Argument: the report rate in Hz (50 is the accelerometer's highest).
void BM_StreamTenSeconds(benchmark::State& state) {
    const uint16_t rate = static_cast<uint16_t>(state.range(0));
    Run run;
    tesra_handle_s* h = nullptr;
    if (tesra_open(&h, notify, reinterpret_cast<intptr_t>(&run)) != 0) {
        state.SkipWithError("no hub");
        return;
    }
    for (auto _ : state) {
        void* body = nullptr;
        // The request body is 272 bytes, and only the bytes set below are written.
        tesra_alloc_msg_buf(h, 272, &body);
        uint8_t* b = static_cast<uint8_t*>(body);
        b[1] = 1;
        memcpy(b + 2, &rate, 2);
        b[8] = 1;
        b[15] = 1;
        const int64_t start = nowNs();
        if (!request(h, &run, 2, 272, body)) state.SkipWithError("report refused");
        struct timespec ten = {10, 0};
        nanosleep(&ten, nullptr);
        // Message 0 with no body cancels the report.
        request(h, &run, 0, 0, nullptr);  // cancel
        // seconds includes both requests and the sleep, so due is rate times the measured span: at
        // 50 Hz over about 10.0 s, about 500 are due.
        const double seconds = (nowNs() - start) / 1e9;
        std::lock_guard<std::mutex> guard(run.lock);
        std::vector<int64_t> l = run.latencies;
        std::sort(l.begin(), l.end());
        const double due = rate * seconds;
        state.counters["received"] = static_cast<double>(l.size());
        state.counters["due"] = due;
        state.counters["rate_hz"] = l.size() / seconds;
        if (!l.empty()) {
            // Percentiles are taken by index into the sorted latencies. With 500 entries, p50, p90
            // and p99 read indices 250, 450 and 495.
            state.counters["p50_us"] = l[l.size() / 2] / 1e3;
            state.counters["p90_us"] = l[l.size() * 9 / 10] / 1e3;
            state.counters["p99_us"] = l[l.size() * 99 / 100] / 1e3;
            state.counters["max_us"] = l.back() / 1e3;
        }
    }
    tesra_close(h);
}
// Iterations(1) limits each rate to a single ten-second run.
BENCHMARK(BM_StreamTenSeconds)->Arg(50)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
