// Reading the stage-1 raw image of a DNG file (the stored sample values, before any
// linearization), and writing DNG files of the kinds cameras make, for tests and fixtures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vp {

// Pixel types as DNG readers number them.
constexpr int kDngPixelTypeByte = 1;
constexpr int kDngPixelTypeShort = 3;

struct DngStage1 {
    uint32_t width = 0;
    uint32_t height = 0;
    int pixelType = 0;    // kDngPixelType*
    uint32_t planes = 0;  // samples per pixel
    int bitsPerSample = 0;
    uint32_t whiteLevel = 0;        // of plane 0: the file's, else (1 << bitsPerSample) - 1
    bool linearized = false;        // the file has a LinearizationTable (not applied to samples)
    std::vector<uint16_t> samples;  // width * height, row by row
};

// A DNG file held in memory, its main image (NewSubFileType 0, in IFD 0 or a SubIFD) located.
class DngFile {
  public:
    // 0, or -EINVAL with *error saying why: a missing or unreadable file, one that is not a
    // DNG, or one without a main image. Nothing of the image data is decoded yet.
    int open(const std::string& path, std::string* error);
    int open(std::vector<uint8_t> bytes, std::string* error);

    // Layout of the main image; samples stay empty.
    const DngStage1& info() const { return mInfo; }

    // Decodes the stored samples of a single-plane image of 1 to 16 bits, uncompressed or
    // lossless JPEG, in strips or tiles. 0, or -EINVAL with *error saying why: another layout
    // or compression, a lossy JPEG, or data that does not hold the whole image.
    int readStage1(std::vector<uint16_t>* samples, std::string* error) const;

  private:
    struct Strile {
        uint64_t offset, size;
    };
    std::vector<uint8_t> mBytes;
    DngStage1 mInfo;
    bool mBigEndian = false;
    int mCompression = 0;
    bool mTiled = false;
    uint32_t mStrileWidth = 0, mStrileHeight = 0;  // a tile, or a strip (width x rows)
    std::vector<Strile> mStriles;
};

// open() then readStage1() for single-plane images; other images get their layout only.
int readDngStage1(const std::string& path, DngStage1* out, std::string* error);

struct DngWriteOptions {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitsPerSample = 16;  // 1..16; widths other than 8 and 16 are bit-packed
    int planes = 1;          // 1: 2x2 RGGB colour filter; 3: linear raw
    bool losslessJpeg = false;
    uint32_t tileWidth = 0, tileHeight = 0;  // 0: strips
    uint32_t rowsPerStrip = 0;               // 0: one strip
    int jpegComponents = 2;  // a tile row split into this many interleaved components
    int jpegPredictor = 1;
    uint32_t jpegRestartLines = 0;
    bool previewInIfd0 = false;  // IFD 0 a full-size 8-bit RGB preview, the raw in a SubIFD
    bool bigEndian = false;
    std::vector<uint16_t> linearizationTable;
    bool writeWhiteLevel = true;
    uint32_t whiteLevel = 0;
    // For files that are damaged on purpose: a JPEG frame marker other than SOF3, every
    // strip's or tile's data replaced, or that many bytes cut from each one.
    uint8_t jpegSofMarker = 0xC3;
    std::string replaceStrileData;
    uint32_t cutStrileBytes = 0;
};

// The file's bytes. `samples` holds width * height * planes values.
std::vector<uint8_t> encodeDng(const DngWriteOptions& options,
                               const std::vector<uint16_t>& samples);
// 0 or -EIO.
int writeDng(const std::string& path, const DngWriteOptions& options,
             const std::vector<uint16_t>& samples);
// One uncompressed strip of 8 or 16 bits.
int writeDng(const std::string& path, uint32_t width, uint32_t height, int bitsPerSample,
             int planes, const std::vector<uint16_t>& samples, uint32_t whiteLevel);

}  // namespace vp
