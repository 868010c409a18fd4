// A recorded burst on the device: its DNG frames, found in a directory and packed into the
// pipeline's RAW10 input layout.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace android {

class HalvoTestBurstInput {
  public:
    // Finds the burst's DNG files at once; the directory gets a trailing "/".
    explicit HalvoTestBurstInput(const std::string& burstDir);
    virtual ~HalvoTestBurstInput() = default;

    uint32_t getNumberOfBurstInputs() const {
        return static_cast<uint32_t>(mDngFilenames.size());
    }
    const std::vector<std::string>& getDngFilenames() const { return mDngFilenames; }

    // Reads the DNG's stage-1 16-bit Bayer samples and packs them into `buffer`, which must
    // hold exactly W*H*10/8 bytes. -EINVAL with a log line for a null buffer, a file that
    // cannot be read as a DNG, an image that is not 16-bit with one plane, or a size mismatch.
    int loadRaw10BufferFromFile(void* buffer, uint32_t bufferSize, const std::string& path);

    // Packs 16-bit samples scaled by 1023 / whiteLevel into RAW10: four pixels in five bytes.
    // -EINVAL (with a log line, nothing written) for a null destination, a size other than
    // (pixels / 8) * 10, or a white level of 0.
    int convertRaw16ToRaw10(void* raw10Dst, uint32_t raw10Size, const std::vector<uint16_t>& raw16Src,
                            uint16_t whiteLevel);

    // Every name ending in ".dng" (any case), directory prepended, in byte-wise order.
    void findAllDngFilenames();

  private:
    std::string mBurstDir;
    std::vector<std::string> mDngFilenames;
};

}  // namespace android
