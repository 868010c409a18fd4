// RAW16 to RAW10 packing of one 4048 x 3036 frame, against a memcpy of the 16-bit source.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "HalvoTestBurstInput.h"

namespace {

constexpr size_t kWidth = 4048;
constexpr size_t kHeight = 3036;

std::vector<uint16_t> frame() {
    std::vector<uint16_t> samples(kWidth * kHeight);
    uint32_t x = 12345;
    for (auto& s : samples) {
        x = x * 1103515245u + 12345u;
        s = static_cast<uint16_t>((x >> 16) & 0x3FF);
    }
    return samples;
}

void BM_MemcpyRaw16Frame(benchmark::State& state) {
    std::vector<uint16_t> src = frame();
    std::vector<uint16_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size() * sizeof(uint16_t));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * 2));
}
BENCHMARK(BM_MemcpyRaw16Frame)->Unit(benchmark::kMillisecond);

void BM_Raw16ToRaw10Frame(benchmark::State& state) {
    std::vector<uint16_t> src = frame();
    std::vector<uint8_t> dst(src.size() / 8 * 10);
    android::HalvoTestBurstInput input("/nonexistent");
    for (auto _ : state) {
        input.convertRaw16ToRaw10(dst.data(), static_cast<uint32_t>(dst.size()), src, 1023);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * 2));
}
BENCHMARK(BM_Raw16ToRaw10Frame)->Unit(benchmark::kMillisecond);

}  // namespace
