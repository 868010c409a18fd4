// A recorded burst on the device: its DNG frames, found in a directory and packed into the
// pipeline's RAW10 input layout, and its metadata text files ("static_metadata_hal3.txt",
// "payload_burst_actual_hal3.txt") loaded into camera metadata.
//
// Every loader returns 0 or a negative errno with a log line; text that is not a number where
// one is expected, or a number out of its type's range, is -EINVAL, never an exception.
#pragma once

#include <camera/CameraMetadata.h>
#include <stdint.h>

#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace android {

class HalvoTestBurstInput {
  public:
    // Finds the burst's DNG files at once; the directory gets a trailing "/".
    explicit HalvoTestBurstInput(const std::string& burstDir);
    virtual ~HalvoTestBurstInput() = default;

    uint32_t getNumberOfBurstInputs() const { return static_cast<uint32_t>(mDngFilenames.size()); }
    const std::vector<std::string>& getDngFilenames() const { return mDngFilenames; }

    // Reads the DNG's stage-1 16-bit Bayer samples and packs them into `buffer`, which must
    // hold exactly W*H*10/8 bytes. -EINVAL with a log line for a null buffer, a file that
    // cannot be read as a DNG, an image that is not 16-bit with one plane, or a size mismatch.
    int loadRaw10BufferFromFile(void* buffer, uint32_t bufferSize, const std::string& path);

    // Packs 16-bit samples scaled by 1023 / whiteLevel into RAW10: four pixels in five bytes.
    // -EINVAL (with a log line, nothing written) for a null destination, a size other than
    // (pixels / 8) * 10, or a white level of 0.
    int convertRaw16ToRaw10(void* raw10Dst, uint32_t raw10Size,
                            const std::vector<uint16_t>& raw16Src, uint16_t whiteLevel);

    // Every name ending in ".dng" (any case), directory prepended, in byte-wise order.
    void findAllDngFilenames();

    // The keys of the static metadata file; the first failing key ends the load, and what was
    // stored before it stays in `metadata`.
    int loadStaticMetadataFromFile(CameraMetadata* metadata);
    // The keys of section "Result frame <frame>" of the file at `path`; 0 with nothing stored
    // when the file has no such section.
    int loadFrameMetadataFromFile(CameraMetadata* metadata, uint32_t frame,
                                  const std::string& path);
    // The pixels of the frame-th DNG file and the metadata of frame `frame`.
    int loadRaw10BufferAndMetadataFromFile(void* buffer, uint32_t bufferSize,
                                           CameraMetadata* frameMetadata, uint32_t frame);

  private:
    // Appends the tokens of `line` split at any character of `delimiters` (" []()/" for null).
    int extractEntries(std::vector<std::string>* entries, std::string line, const char* delimiters);
    // The count after the key line's last "[", -1 without "[", -EINVAL when it is no number.
    int getNumEntriesFromLine(const std::string& line);

    int loadInt32Metadata(std::istream* file, const std::string& keyLine, CameraMetadata* metadata,
                          uint32_t tag, const char* delimiters);
    int loadInt64Metadata(std::istream* file, const std::string& keyLine, CameraMetadata* metadata,
                          uint32_t tag);
    int loadByteMetadata(std::istream* file, const std::string& keyLine, CameraMetadata* metadata,
                         uint32_t tag);
    // 1 (not 0) when the key line announces no values.
    int loadFloats(std::istream* file, const std::string& keyLine, const char* delimiters,
                   std::vector<float>* values);
    int loadFloatMetadata(std::istream* file, const std::string& keyLine, CameraMetadata* metadata,
                          uint32_t tag, const char* delimiters);
    int loadDoubleMetadata(std::istream* file, const std::string& keyLine, CameraMetadata* metadata,
                           uint32_t tag, const char* delimiters);
    int loadRationalMetadata(std::istream* file, const std::string& keyLine,
                             CameraMetadata* metadata, uint32_t tag, const char* delimiters);
    int loadLensShadingMap(std::istream* file, const std::string& keyLine,
                           CameraMetadata* metadata);

    // Keys with values written as words.
    int loadBooleanMarker(const char* caller, std::istream* file, const std::string& keyLine,
                          CameraMetadata* metadata, uint32_t tag, const char* marker);
    int loadStreamConfigurations(std::istream* file, const std::string& keyLine,
                                 CameraMetadata* metadata);
    int loadColorFilterArrangement(std::istream* file, const std::string& keyLine,
                                   CameraMetadata* metadata);
    int loadFocusDistanceCalibration(std::istream* file, const std::string& keyLine,
                                     CameraMetadata* metadata);

    // Loaders of one key, for the key tables.
    using KeyLoader = std::function<int(std::istream*, const std::string&, CameraMetadata*)>;
    KeyLoader int32Key(uint32_t tag, const char* delimiters = nullptr);
    KeyLoader int64Key(uint32_t tag);
    KeyLoader byteKey(uint32_t tag);
    KeyLoader rationalKey(uint32_t tag, const char* delimiters = nullptr);
    KeyLoader floatKey(uint32_t tag, const char* delimiters = nullptr);
    KeyLoader markerKey(const char* caller, uint32_t tag, const char* marker);

    template <typename T, typename Convert>
    int loadValues(const char* caller, std::istream* file, const std::string& keyLine,
                   const char* delimiters, size_t tokensPerValue, Convert convert,
                   std::vector<T>* values);
    template <typename T>
    int store(const char* caller, CameraMetadata* metadata, uint32_t tag,
              const std::vector<T>& values);

    std::string mBurstDir;
    std::vector<std::string> mDngFilenames;
};

}  // namespace android
