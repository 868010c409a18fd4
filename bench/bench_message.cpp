// Building and taking apart a test request message, against a memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "Message.h"

namespace {

const std::string kLogPath = "/data/local/tmp/qoti/test_log.txt";
const std::string kCommand = "/vendor/bin/some_test --iterations 100 --verbose";

void BM_MemcpyBaseline(benchmark::State& state) {
    char src[128], dst[128];
    memset(src, 'x', sizeof(src));
    // n counts four bytes for each of the two numbers and four for the length ahead of each
    // string: 16 + 33 + 48 = 97 bytes. That fits the 128-byte buffers.
    const size_t n = 4 + 4 + 4 + kLogPath.size() + 4 + kCommand.size();
    for (auto _ : state) {
        memcpy(dst, src, n);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyBaseline);

void BM_WriteReadRequest(benchmark::State& state) {
    qoti::Message out, in;
    out.init(4096);
    in.init(4096);
    std::string logPath, command;
    for (auto _ : state) {
        // reset() makes each iteration write the request from the start of the buffer again.
        out.reset();
        out.writeUint32(2);
        out.writeUint32(30);
        out.writeString(kLogPath);
        out.writeString(kCommand);
        // in reads straight from out's buffer without a copy. The const_cast is needed only
        // because setData takes a non-const pointer.
        in.setData(const_cast<uint8_t*>(out.getData()), out.getSize());
        unsigned int type, timeout;
        in.readUint32(&type);
        in.readUint32(&timeout);
        in.readString(&logPath);
        in.readString(&command);
        benchmark::DoNotOptimize(command.data());
    }
}
BENCHMARK(BM_WriteReadRequest);

}  // namespace
