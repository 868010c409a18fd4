/*
 * Round-trip tests for the DNG reader and the lossless JPEG codec: each case writes data made from
 * a generated scene, reads it back and compares. The first test expects exact samples and layout
 * for camera-like layouts, and the second checks byte pixels and layout-only results for
 * multi-plane images. The third damages files in set ways and expects -EINVAL with a given message
 * fragment. All file tests share one path, which each case overwrites.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "dng_reader.h"
#include "ljpeg.h"

namespace vp {
namespace {

// A Bayer-like scene: smooth gradients with noise, so predictors and Huffman tables see what
// they see in camera files, and the extremes of the range.
std::vector<uint16_t> scene(uint32_t w, uint32_t h, int bits, int planes = 1) {
    // Seeded from size and depth, so each layout sees the same scene on every run.
    std::mt19937 rng(w * 131 + h * 7 + bits);
    const uint32_t max = (1u << bits) - 1;
    std::vector<uint16_t> s(size_t{w} * h * planes);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (int p = 0; p < planes; ++p) {
                // A diagonal ramp from 0 toward max, plus noise in -32..31, clamped to the range.
                const double base = (x + 2.0 * y) / (w + 2.0 * h) * max;
                const int32_t v =
                        static_cast<int32_t>(base) + static_cast<int32_t>(rng() % 64) - 32;
                s[(size_t{y} * w + x) * planes + p] =
                        static_cast<uint16_t>(std::clamp<int32_t>(v, 0, static_cast<int32_t>(max)));
            }
        }
    }
    // Pinned so every case stores both extremes of its range.
    s[0] = 0;
    s[1] = static_cast<uint16_t>(max);
    return s;
}

const std::string kPath = "/data/local/tmp/test.dng";

TEST(DngTest, ReadsTheStoredSamplesOfCameraLayouts) {
    struct Case {
        const char* name;
        std::function<void(DngWriteOptions*)> set;
        uint32_t whiteLevel;  // expected
    };
    const std::vector<Case> cases = {
            {"16-bit strip", [](DngWriteOptions*) {}, 4000},
            {"16-bit big-endian strips",
             [](DngWriteOptions* o) {
                 o->bigEndian = true;
                 o->rowsPerStrip = 7;
             },
             4000},
            {"10-bit packed", [](DngWriteOptions* o) { o->bitsPerSample = 10; }, 4000},
            {"12-bit packed strips",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 12;
                 o->rowsPerStrip = 5;
             },
             4000},
            {"14-bit packed big-endian",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 14;
                 o->bigEndian = true;
             },
             4000},
            {"9-bit packed", [](DngWriteOptions* o) { o->bitsPerSample = 9; }, 4000},
            {"15-bit packed", [](DngWriteOptions* o) { o->bitsPerSample = 15; }, 4000},
            {"12-bit lossless JPEG tiles, two components",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 12;
                 o->losslessJpeg = true;
                 o->tileWidth = 32;
                 o->tileHeight = 16;
             },
             4000},
            {"14-bit lossless JPEG strips, predictor 6, restarts",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 14;
                 o->losslessJpeg = true;
                 o->rowsPerStrip = 12;
                 o->jpegComponents = 1;
                 o->jpegPredictor = 6;
                 o->jpegRestartLines = 3;
             },
             4000},
            {"16-bit lossless JPEG, predictor 7",
             [](DngWriteOptions* o) {
                 o->losslessJpeg = true;
                 o->tileWidth = 48;
                 o->tileHeight = 48;
                 o->jpegPredictor = 7;
             },
             4000},
            {"raw in a SubIFD behind a full-size preview",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 10;
                 o->losslessJpeg = true;
                 o->tileWidth = 16;
                 o->tileHeight = 16;
                 o->previewInIfd0 = true;
             },
             4000},
            {"linearization table: the stored values",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 12;
                 o->linearizationTable.resize(4096);
                 for (size_t i = 0; i < 4096; ++i) o->linearizationTable[i] = i * 16;
                 o->whiteLevel = 65535;
             },
             65535},
            {"no WhiteLevel",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 14;
                 o->writeWhiteLevel = false;
             },
             16383},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngWriteOptions o;
        o.width = 101;  // odd: packed rows end inside a byte, tiles overhang the edge
        o.height = 37;
        // The white level the cases expect, unless they write none or set their own.
        o.whiteLevel = 4000;
        c.set(&o);
        // Made after the case's options are applied, since the scene depends on the bit depth.
        const std::vector<uint16_t> samples = scene(o.width, o.height, o.bitsPerSample);
        ASSERT_EQ(0, writeDng(kPath, o, samples));
        DngStage1 image;
        std::string error;
        ASSERT_EQ(0, readDngStage1(kPath, &image, &error)) << error;
        EXPECT_EQ(o.width, image.width);
        EXPECT_EQ(o.height, image.height);
        EXPECT_EQ(1u, image.planes);
        // Every case here is wider than 8 bits, so pixels are short.
        EXPECT_EQ(kDngPixelTypeShort, image.pixelType);
        EXPECT_EQ(o.bitsPerSample, image.bitsPerSample);
        EXPECT_EQ(c.whiteLevel, image.whiteLevel);
        // The table is only reported; the next check shows the samples are still the stored
        // values.
        EXPECT_EQ(!o.linearizationTable.empty(), image.linearized);
        EXPECT_TRUE(image.samples == samples);
    }
}

TEST(DngTest, ReportsLayoutsItDoesNotDecode) {
    DngWriteOptions o;
    o.width = 8;
    o.height = 4;
    o.whiteLevel = 255;
    o.bitsPerSample = 8;
    // An 8-bit image must come back as byte pixels.
    ASSERT_EQ(0, writeDng(kPath, o, scene(8, 4, 8)));
    DngStage1 image;
    std::string error;
    ASSERT_EQ(0, readDngStage1(kPath, &image, &error)) << error;
    EXPECT_EQ(kDngPixelTypeByte, image.pixelType);
    o.bitsPerSample = 16;
    o.planes = 3;
    ASSERT_EQ(0, writeDng(kPath, o, scene(8, 4, 16, 3)));
    // image still holds the first read's samples; *out = info() replaces them with empty ones,
    // which the check below confirms.
    ASSERT_EQ(0, readDngStage1(kPath, &image, &error)) << error;
    EXPECT_EQ(3u, image.planes);
    EXPECT_TRUE(image.samples.empty());
}

TEST(DngTest, RefusesDamagedOrUnsupportedData) {
    struct Case {
        const char* name;
        std::function<void(DngWriteOptions*)> set;
        std::function<void()> damage;
        const char* message;
    };
    // Lossless JPEG in 64 x 32 tiles, so the 128 x 64 image is 2 x 2 tiles.
    const auto lj = [](DngWriteOptions* o) {
        o->losslessJpeg = true;
        o->tileWidth = 64;
        o->tileHeight = 32;
    };
    const std::vector<Case> cases = {
            {"garbage tile declared as a large 16-bit lossless JPEG image",
             [](DngWriteOptions* o) {
                 o->width = 3516;
                 o->height = 2328;
                 o->losslessJpeg = true;
                 o->tileWidth = 3516;
                 o->tileHeight = 2328;
                 // The string is 22 bytes, far below the 1023156 the size check needs, so the
                 // image is refused before its samples are allocated.
                 o->replaceStrileData = "some text, no picture\n";
             },
             nullptr, "tile 0 holds 22 bytes, too few"},
            {"lossy JPEG tiles",
             [&](DngWriteOptions* o) {
                 lj(o);
                 // SOF1, and SOF0 below, make the frame reader refuse the tile as not lossless.
                 o->jpegSofMarker = 0xC1;
             },
             nullptr, "not lossless (SOF1)"},
            {"baseline JPEG tiles",
             [&](DngWriteOptions* o) {
                 lj(o);
                 o->jpegSofMarker = 0xC0;
             },
             nullptr, "not lossless (SOF0)"},
            {"lossless JPEG tile cut short",
             [&](DngWriteOptions* o) {
                 lj(o);
                 o->cutStrileBytes = 100;
             },
             nullptr, "JPEG data ends"},
            {"packed strip cut short",
             [](DngWriteOptions* o) {
                 o->bitsPerSample = 12;
                 o->rowsPerStrip = 10;
                 // Ten rows of 192 bytes need 1920; the 1919 left fail the size check.
                 o->cutStrileBytes = 1;
             },
             nullptr, "too few for its"},
            {"file cut inside the image data", [](DngWriteOptions*) {},
             [] { ASSERT_EQ(0, truncate(kPath.c_str(), 3000)); }, "past the end of the file"},
            {"not a DNG", [](DngWriteOptions*) {},
             [] {
                 FILE* f = fopen(kPath.c_str(), "w");
                 fputs("hello, not a picture\n", f);
                 fclose(f);
             },
             "not a TIFF or DNG file"},
            {"missing", [](DngWriteOptions*) {}, [] { unlink(kPath.c_str()); }, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngWriteOptions o;
        o.width = 128;
        o.height = 64;
        o.whiteLevel = 4000;
        c.set(&o);
        // Read after set, since cases change the depth.
        const int bits = o.bitsPerSample;
        ASSERT_EQ(0, writeDng(kPath, o, scene(o.width, o.height, bits)));
        // Damage is applied to the file just written.
        if (c.damage) c.damage();
        DngStage1 image;
        std::string error;
        EXPECT_EQ(-EINVAL, readDngStage1(kPath, &image, &error));
        EXPECT_NE(std::string::npos, error.find(c.message)) << error;
    }
}

TEST(LjpegTest, DecodesWhatItEncodesAndRefusesDamage) {
    // 40 x 10 samples are encoded as 20 columns of 2 components over 10 rows, the same 400 values.
    const std::vector<uint16_t> s = scene(40, 10, 16);
    for (int predictor = 1; predictor <= 7; ++predictor) {
        SCOPED_TRACE(predictor);
        LjpegEncodeOptions o;
        o.predictor = predictor;
        const std::vector<uint8_t> jpeg = ljpegEncode(s.data(), 20, 10, 2, 16, o);
        std::vector<uint16_t> out;
        std::string error;
        ASSERT_TRUE(ljpegDecode(jpeg.data(), jpeg.size(), s.size(), &out, &error)) << error;
        EXPECT_TRUE(out == s);
        // A count one short of what the frame holds is refused.
        EXPECT_FALSE(ljpegDecode(jpeg.data(), jpeg.size(), s.size() - 1, &out, &error));
        EXPECT_NE(std::string::npos, error.find("does not match")) << error;
        // Every cut of the stream is refused, none crashes.
        for (size_t cut = 0; cut < jpeg.size() - 2; cut += 7) {
            // Lengths go up from 0 in steps of 7 and stop before the last two bytes.
            EXPECT_FALSE(ljpegDecode(jpeg.data(), cut, s.size(), &out, &error)) << cut;
        }
    }
}

}  // namespace
}  // namespace vp
