// The burst metadata loaders against reading the same file line by line without parsing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "HalvoTestBurstInput.h"

namespace {

const std::string kDir = "/data/local/tmp/bench-metadata/";

// One frame section with every key the loader knows, its lens shading map at 17 x 13.
const std::string& frameFile() {
    // The file is written once, on the first call, and every later call reuses its path.
    static const std::string path = [] {
        mkdir(kDir.c_str(), 0755);
        android::CameraMetadata m;
        const int64_t exposure = 20000000, timestamp = 1000000000000;
        const float gains[4] = {2.0f, 1.0f, 1.0f, 1.625f};
        // Each transform entry is a rational over 1024. The neutral color point reuses the first
        // three.
        const camera_metadata_rational_t t[9] = {{1229, 1024}, {-102, 1024}, {-103, 1024},
                                                 {-72, 1024},  {1178, 1024}, {-82, 1024},
                                                 {-41, 1024},  {-164, 1024}, {1229, 1024}};
        // 17 * 13 * 4 = 884 values rise from 1.0 to 1.883, so no two entries are equal.
        std::vector<float> shading(17 * 13 * 4);
        for (size_t i = 0; i < shading.size(); ++i) shading[i] = 1.0f + 0.001f * i;
        const double noise[8] = {1e-6, 2e-7, 1e-6, 2e-7, 1e-6, 2e-7, 1e-6, 2e-7};
        const uint8_t one = 1;
        m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
        m.update(ANDROID_SENSOR_SENSITIVITY, std::vector<int32_t>{100});
        m.update(ANDROID_COLOR_CORRECTION_GAINS, gains, 4);
        m.update(ANDROID_COLOR_CORRECTION_TRANSFORM, t, 9);
        m.update(ANDROID_SENSOR_NEUTRAL_COLOR_POINT, t, 3);
        m.update(ANDROID_SENSOR_TIMESTAMP, &timestamp, 1);
        m.update(ANDROID_BLACK_LEVEL_LOCK, &one, 1);
        m.update(ANDROID_SENSOR_NOISE_PROFILE, noise, 8);
        m.update(ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL, std::vector<float>{64, 64, 64, 64});
        m.update(ANDROID_STATISTICS_LENS_SHADING_MAP, shading);
        m.update(ANDROID_CONTROL_AE_MODE, &one, 1);
        m.update(ANDROID_CONTROL_AE_REGIONS, std::vector<int32_t>{0, 0, 4048, 3036, 1});
        // The section header names frame 0, which is the frame index BM_LoadFrameMetadata asks the
        // loader for.
        std::ofstream(kDir + "payload_burst_actual_hal3.txt") << "Result frame 0:\n"
                                                              << m.toString(2);
        return kDir + "payload_burst_actual_hal3.txt";
    }();
    return path;
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    // A failed stat yields 0, which makes the bytes-processed figure zero rather than wrong.
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_ReadLinesOnly(benchmark::State& state) {
    const std::string& path = frameFile();
    for (auto _ : state) {
        std::ifstream in(path);
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) n += line.size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}
BENCHMARK(BM_ReadLinesOnly)->Unit(benchmark::kMicrosecond);

void BM_LoadFrameMetadata(benchmark::State& state) {
    const std::string& path = frameFile();
    android::HalvoTestBurstInput input(kDir);
    for (auto _ : state) {
        android::CameraMetadata m;
        // A fresh CameraMetadata each iteration makes every load start from empty.
        if (input.loadFrameMetadataFromFile(&m, 0, path) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(m.entryCount());
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}
BENCHMARK(BM_LoadFrameMetadata)->Unit(benchmark::kMicrosecond);

}  // namespace
