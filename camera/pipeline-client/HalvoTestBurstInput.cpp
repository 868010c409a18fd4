#define LOG_TAG "HalvoTestBurstInput"

#include "HalvoTestBurstInput.h"

#include <dirent.h>
#include <errno.h>
#include <log/log.h>
#include <string.h>

#include "dng_reader.h"

#include <algorithm>
#include <cctype>

namespace android {

HalvoTestBurstInput::HalvoTestBurstInput(const std::string& burstDir) : mBurstDir(burstDir) {
    if (mBurstDir.empty() || mBurstDir.back() != '/') mBurstDir += "/";
    findAllDngFilenames();
}

void HalvoTestBurstInput::findAllDngFilenames() {
    DIR* dir = opendir(mBurstDir.c_str());
    if (dir == nullptr) {
        ALOGE("%s: Cannot open directory: %s", __FUNCTION__, mBurstDir.c_str());
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 4) continue;
        std::string suffix = name.substr(name.size() - 4);
        std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (suffix == ".dng") mDngFilenames.push_back(mBurstDir + name);
    }
    closedir(dir);
    std::sort(mDngFilenames.begin(), mDngFilenames.end());
}

int HalvoTestBurstInput::loadRaw10BufferFromFile(void* buffer, uint32_t bufferSize,
                                                 const std::string& path) {
    if (buffer == nullptr) {
        ALOGE("%s: buffer cannot be null.", __FUNCTION__);
        return -EINVAL;
    }
    vp::DngStage1 image;
    std::string error;
    if (vp::readDngStage1(path, &image, &error) != 0) {
        ALOGE("%s: %s: %s (%d)", __FUNCTION__, error.c_str(), strerror(EINVAL), -EINVAL);
        return -EINVAL;
    }
    if (image.pixelType != vp::kDngPixelTypeShort || image.planes != 1) {
        ALOGE("%s: Only 16-bit bayer is supported: type %d, num planes %d.", __FUNCTION__,
              image.pixelType, static_cast<int>(image.planes));
        return -EINVAL;
    }
    const uint32_t width = image.width, height = image.height;
    if (bufferSize != width * height * 10 / 8) {
        ALOGE("%s: DNG buffer size %d doesn't match the specified buffer size %d.", __FUNCTION__,
              static_cast<int>(width * height * 5 / 4), static_cast<int>(bufferSize));
        return -EINVAL;
    }
    int rc = convertRaw16ToRaw10(buffer, bufferSize, image.samples,
                                 static_cast<uint16_t>(image.whiteLevel));
    if (rc != 0) {
        ALOGE("%s: Converting raw16 to raw10 failed: %s (%d)", __FUNCTION__, strerror(-rc), rc);
    }
    return rc;
}

int HalvoTestBurstInput::convertRaw16ToRaw10(void* raw10Dst, uint32_t raw10Size,
                                             const std::vector<uint16_t>& raw16Src,
                                             uint16_t whiteLevel) {
    if (raw10Dst == nullptr) {
        ALOGE("%s: raw10Dst is null", __FUNCTION__);
        return -EINVAL;
    }
    if (raw10Size != (raw16Src.size() / 8) * 10) {
        ALOGE("%s: raw16Src has %zu pixels but raw10Size is %zu.", __FUNCTION__, raw16Src.size(),
              static_cast<size_t>(raw10Size));
        return -EINVAL;
    }
    if (whiteLevel == 0) {
        ALOGE("%s: white level is 0", __FUNCTION__);
        return -EINVAL;
    }
    // One division per possible sample instead of one per pixel; the results are the same.
    std::vector<uint16_t> scaled(65536);
    for (uint32_t s = 0; s < scaled.size(); ++s) {
        scaled[s] = static_cast<uint16_t>(s * 1023u / whiteLevel);
    }
    uint8_t* dst = static_cast<uint8_t*>(raw10Dst);
    const uint16_t* src = raw16Src.data();
    for (uint32_t g = 0; 5 * g < raw10Size; ++g) {
        const uint32_t v0 = scaled[src[4 * g]], v1 = scaled[src[4 * g + 1]],
                       v2 = scaled[src[4 * g + 2]], v3 = scaled[src[4 * g + 3]];
        uint8_t* out = dst + 5 * g;
        out[0] = static_cast<uint8_t>(v0 >> 2);
        out[1] = static_cast<uint8_t>(v1 >> 2);
        out[2] = static_cast<uint8_t>(v2 >> 2);
        out[3] = static_cast<uint8_t>(v3 >> 2);
        out[4] = static_cast<uint8_t>((v0 & 3) | (v1 & 3) << 2 | (v2 & 3) << 4 | (v3 & 3) << 6);
    }
    return 0;
}

}  // namespace android
