// RAW16 to RAW10 packing of one 4048 x 3036 frame, against a memcpy of the 16-bit source.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "HalvoTestBurstInput.h"

namespace {

constexpr size_t kWidth = 4048;
constexpr size_t kHeight = 3036;

// Samples up to the white level.
std::vector<uint16_t> frame(uint16_t whiteLevel = 1023) {
    std::vector<uint16_t> samples(kWidth * kHeight);
    uint32_t x = 12345;
    for (auto& s : samples) {
        x = x * 1103515245u + 12345u;
        s = static_cast<uint16_t>((x >> 8) % (whiteLevel + 1u));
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

// Argument: the white level (1023 for 10-bit sensors, 4095 for 12-bit ones).
void BM_Raw16ToRaw10Frame(benchmark::State& state) {
    const uint16_t whiteLevel = static_cast<uint16_t>(state.range(0));
    std::vector<uint16_t> src = frame(whiteLevel);
    std::vector<uint8_t> dst(src.size() / 8 * 10);
    android::HalvoTestBurstInput input("/nonexistent");
    for (auto _ : state) {
        input.convertRaw16ToRaw10(dst.data(), static_cast<uint32_t>(dst.size()), src, whiteLevel);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * 2));
}
BENCHMARK(BM_Raw16ToRaw10Frame)->Arg(1023)->Arg(4095)->Unit(benchmark::kMillisecond);

}  // namespace
