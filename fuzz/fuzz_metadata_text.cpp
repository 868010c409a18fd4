// Both metadata text loaders, on a burst directory holding the input as their file.
#include <android/log.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "HalvoTestBurstInput.h"

namespace {

std::string directory() {
    static const std::string dir = [] {
        std::string d = "/tmp/vp-fuzz-metadata-" + std::to_string(getpid()) + "/";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the loader and the frame; the rest is the file.
    const bool frameFile = data[0] & 1;
    const uint32_t frame = data[0] >> 1;
    const std::string dir = directory();
    const std::string path =
            dir + (frameFile ? "payload_burst_actual_hal3.txt" : "static_metadata_hal3.txt");
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    android::HalvoTestBurstInput input(dir);
    android::CameraMetadata metadata;
    if (frameFile) {
        input.loadFrameMetadataFromFile(&metadata, frame, path);
    } else {
        input.loadStaticMetadataFromFile(&metadata);
    }
    return 0;
}
