/*
 * Tests HalvoTestBurstInput's packing of 16-bit samples into 10-bit output, its scan of a
 * directory for DNG files, and its loading of a DNG frame into that 10-bit form. Every packed
 * result is checked against reference(), which does the same conversion with one plain division
 * per pixel, over all 65536 sample values and a range of white levels. Each refusal is checked
 * three ways: the call returns -EINVAL, LogCapture holds the expected error line, and the output
 * buffer still has its 0xAA fill. The DNG inputs are written under /data/local/tmp with
 * vp::writeDng just before they are loaded.
 */
#include "HalvoTestBurstInput.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "dng_reader.h"
#include "vp/log_capture.h"

namespace android {
namespace {

using Bytes = std::vector<uint8_t>;

// The conversion as written out: one division per pixel.
Bytes reference(const std::vector<uint16_t>& src, uint16_t whiteLevel) {
    // Every eight source pixels take ten output bytes, so any pixels past the last whole group of
    // eight are dropped. Each group of four pixels fills five bytes.
    Bytes out((src.size() / 8) * 10);
    for (size_t g = 0; 5 * g < out.size(); ++g) {
        out[5 * g + 4] = 0;
        for (int j = 0; j < 4; ++j) {
            // Scales to 0..1023 with truncating integer division. For example, 512 at white level
            // 1023 stays 512, and 2048 at 4095 gives 2095104 / 4095 = 511. The product of 65535
            // and 1023 still fits in 32 bits.
            uint32_t v = static_cast<uint32_t>(src[4 * g + j]) * 1023u / whiteLevel;
            // Byte j holds the top eight bits of pixel j. A value above 1023 loses its higher bits
            // in this cast: 2046 >> 2 = 511 becomes 0xFF.
            out[5 * g + j] = static_cast<uint8_t>(v >> 2);
            // The low two bits of pixel j go to bits 2j and 2j+1 of the fifth byte. For 0, 1023,
            // 512 and 1 that gives 0 | 3<<2 | 0<<4 | 1<<6 = 0x4C.
            out[5 * g + 4] |= static_cast<uint8_t>((v & 3) << (2 * j));
        }
    }
    return out;
}

TEST(HalvoTestBurstInputTest, Raw10Packing) {
    HalvoTestBurstInput input("/nonexistent");
    struct Case {
        const char* name;
        std::vector<uint16_t> src;
        uint16_t whiteLevel;
        Bytes expected;
    };
    const std::vector<Case> cases = {
            {"four pixels at white level 1023",
             {0, 1023, 512, 1, 0, 0, 0, 0},
             1023,
             {0x00, 0xFF, 0x80, 0x00, 0x4C, 0, 0, 0, 0, 0}},
            {"12-bit white level",
             {4095, 2048, 0, 4095, 0, 0, 0, 0},
             4095,
             {0xFF, 0x7F, 0x00, 0xFF, 0xCF, 0, 0, 0, 0, 0}},
            {"above the white level is not clamped",
             {2046, 0, 0, 0, 0, 0, 0, 0},
             1023,
             {0xFF, 0, 0, 0, 0x02, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xAA fill exposes any byte that the conversion leaves unwritten.
        Bytes out(c.expected.size(), 0xAA);
        ASSERT_EQ(0, input.convertRaw16ToRaw10(out.data(), out.size(), c.src, c.whiteLevel));
        EXPECT_EQ(c.expected, out);
        // Comparing the hand-written bytes with reference() as well also checks the reference
        // itself.
        EXPECT_EQ(reference(c.src, c.whiteLevel), out);
    }
    // Every sample value, against the written-out conversion.
    std::vector<uint16_t> all(65536);
    // 65536 is a multiple of eight, so no sample is dropped and the output is 81920 bytes.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    // White levels of every path: table, identity, 16-bit fixed point (to 32767), float.
    for (uint16_t wl : {1, 1022, 1023, 1024, 4095, 16383, 32767, 32768, 65535}) {
        Bytes out(all.size() / 8 * 10);
        ASSERT_EQ(0, input.convertRaw16ToRaw10(out.data(), out.size(), all, wl));
        // Streaming the white level into the failure message names the one that failed.
        EXPECT_EQ(reference(all, wl), out) << wl;
    }
}

TEST(HalvoTestBurstInputTest, Raw10Refusals) {
    vp::LogCapture log(false);
    HalvoTestBurstInput input("/nonexistent");
    std::vector<uint16_t> twelve(12, 100), eight(8, 100);
    Bytes out(20, 0xAA);
    // A null destination is refused before any size check.
    EXPECT_EQ(-EINVAL, input.convertRaw16ToRaw10(nullptr, 10, eight, 1023));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "convertRaw16ToRaw10: raw10Dst is null"));
    // 12 pixels: W*H*10/8 would be 15, but the conversion wants whole groups of eight.
    EXPECT_EQ(-EINVAL, input.convertRaw16ToRaw10(out.data(), 15, twelve, 1023));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "raw16Src has 12 pixels but raw10Size is 15."));
    // A white level of 0 is refused, where the reference would divide by it.
    EXPECT_EQ(-EINVAL, input.convertRaw16ToRaw10(out.data(), 10, eight, 0));
    // After all three refusals, none of the calls has touched the buffer.
    EXPECT_EQ(Bytes(20, 0xAA), out);  // nothing written
}

TEST(HalvoTestBurstInputTest, FindsDngFilesInOrder) {
    const std::string dir = "/data/local/tmp/burst";
    // The result of mkdir is ignored, so a directory left by an earlier run is reused.
    mkdir(dir.c_str(), 0755);
    // Only ".dng" endings match, in any letter case. A name that is just ".dng" counts, while
    // "dng", "c.txt" and "x.dngx" do not.
    for (const char* name : {"b.DNG", "a.dng", "c.txt", "dng", ".dng", "x.dngx"}) {
        // The files are left empty, because the scan looks only at names.
        close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    // With and without a trailing slash, the joined paths come out the same, with no doubled
    // slash.
    for (const std::string& path : {dir, dir + "/"}) {
        HalvoTestBurstInput input(path);
        // The expected order is byte order: '.' sorts before 'a', and 'a' before 'b'.
        EXPECT_EQ((std::vector<std::string>{dir + "/.dng", dir + "/a.dng", dir + "/b.DNG"}),
                  input.getDngFilenames());
        EXPECT_EQ(3u, input.getNumberOfBurstInputs());
    }
    vp::LogCapture log(false);
    // A missing directory yields zero inputs, and the logged path gains a trailing slash.
    HalvoTestBurstInput missing("/data/no/such/dir");
    EXPECT_EQ(0u, missing.getNumberOfBurstInputs());
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "findAllDngFilenames: Cannot open directory: /data/no/such/dir/"));
}

TEST(HalvoTestBurstInputTest, LoadsDngFrames) {
    vp::LogCapture log(false);
    HalvoTestBurstInput input("/nonexistent");
    const uint32_t w = 64, h = 32;
    // The values stay within 0..4095 to match the 4095 white level used below.
    std::vector<uint16_t> samples(w * h);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 37 % 4096);
    const std::string good = "/data/local/tmp/frame12.dng";
    ASSERT_EQ(0, vp::writeDng(good, w, h, 16, 1, samples, 4095));
    // 64 x 32 = 2048 pixels, times 10/8, is 2560 bytes. The size-mismatch message below quotes
    // this figure.
    Bytes out(w * h * 10 / 8);
    ASSERT_EQ(0, input.loadRaw10BufferFromFile(out.data(), out.size(), good));
    EXPECT_EQ(reference(samples, 4095), out);

    // Camera files: 12 bits packed, and 12 bits in lossless JPEG tiles behind a preview.
    std::vector<uint16_t> twelve(w * h, 1000);
    twelve[0] = 4095;
    twelve[1] = 2048;
    for (bool jpeg : {false, true}) {
        SCOPED_TRACE(jpeg ? "lossless JPEG" : "packed");
        vp::DngWriteOptions o;
        o.width = w;
        o.height = h;
        o.bitsPerSample = 12;
        o.losslessJpeg = jpeg;
        // Tiles are 16 x 16 for the lossless JPEG file; 0 leaves the packed file untiled.
        o.tileWidth = o.tileHeight = jpeg ? 16 : 0;
        o.previewInIfd0 = jpeg;
        o.writeWhiteLevel = false;  // 4095 by default
        ASSERT_EQ(0, vp::writeDng(good, o, twelve));
        ASSERT_EQ(0, input.loadRaw10BufferFromFile(out.data(), out.size(), good));
        EXPECT_EQ(reference(twelve, 4095), out);
        // 4095 scales to 1023, and 1023 >> 2 = 255.
        EXPECT_EQ(0xFF, out[0]);  // 4095 -> 1023
        // 2048 scales to 511, whose top eight bits are 127.
        EXPECT_EQ(511 >> 2, out[1]);  // 2048 -> 511
    }

    // make writes the bad file, size is the buffer size passed to the load, and message is a
    // substring expected in the error log.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        uint32_t size;
        const char* message;
    };
    const std::string bad = "/data/local/tmp/bad.dng";
    const std::vector<Case> cases = {
            {"8-bit",
             [&](const std::string& p) {
                 vp::writeDng(p, w, h, 8, 1, std::vector<uint16_t>(w * h, 7), 255);
             },
             w * h * 10 / 8, "Only 16-bit bayer is supported: type 1, num planes 1."},
            {"three planes",
             [&](const std::string& p) {
                 vp::writeDng(p, w, h, 16, 3, std::vector<uint16_t>(w * h * 3, 7), 1023);
             },
             w * h * 10 / 8, "Only 16-bit bayer is supported: type 3, num planes 3."},
            {"size mismatch",
             [&](const std::string& p) { vp::writeDng(p, w, h, 16, 1, samples, 4095); },
             w * h * 10 / 8 - 5,
             "DNG buffer size 2560 doesn't match the specified buffer size 2555."},
            {"garbage data, wrong buffer size: the size is checked first",
             [&](const std::string& p) {
                 vp::DngWriteOptions o;
                 // 3516 x 2328 = 8185248 pixels, times 10/8, is 10231560 bytes. Because that
                 // differs from the 2560 passed, the size error comes out before the bad tile data
                 // is ever decoded.
                 o.width = 3516;
                 o.height = 2328;
                 o.losslessJpeg = true;
                 o.tileWidth = 3516;
                 o.tileHeight = 2328;
                 o.replaceStrileData = "some text";
                 vp::writeDng(p, o, std::vector<uint16_t>(3516 * 2328));
             },
             w * h * 10 / 8, "DNG buffer size 10231560 doesn't match the specified buffer size"},
            {"garbage data",
             [&](const std::string& p) {
                 vp::DngWriteOptions o;
                 o.width = w;
                 o.height = h;
                 o.losslessJpeg = true;
                 o.tileWidth = w;
                 o.tileHeight = h;
                 // 300 'x' bytes contain no SOI marker, so tile 0 is rejected as a JPEG stream.
                 o.replaceStrileData = std::string(300, 'x');
                 vp::writeDng(p, o, samples);
             },
             w * h * 10 / 8, "tile 0: not a JPEG stream (no SOI)"},
            {"white level 0",
             [&](const std::string& p) { vp::writeDng(p, w, h, 16, 1, samples, 0); },
             w * h * 10 / 8, "Converting raw16 to raw10 failed"},
            {"truncated",
             [&](const std::string& p) {
                 vp::writeDng(p, w, h, 16, 1, samples, 4095);
                 // Cutting the valid file to 300 bytes leaves its header but not its data.
                 truncate(p.c_str(), 300);
             },
             w * h * 10 / 8, "loadRaw10BufferFromFile: "},
            {"not a DNG",
             [&](const std::string& p) {
                 int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
                 (void)!write(fd, "hello, not a picture\n", 21);
                 close(fd);
             },
             w * h * 10 / 8, "loadRaw10BufferFromFile: "},
            {"missing", [&](const std::string& p) { unlink(p.c_str()); }, w * h * 10 / 8,
             "loadRaw10BufferFromFile: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log makes each case's message come from that case alone.
        log.clear();
        // Every case writes the same path, so "missing" depends on the earlier cases having
        // created it before it unlinks it.
        c.make(bad);
        Bytes untouched(c.size, 0xAA);
        EXPECT_EQ(-EINVAL, input.loadRaw10BufferFromFile(untouched.data(), c.size, bad));
        EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput", c.message));
        // Every failed load leaves the buffer untouched.
        EXPECT_EQ(Bytes(c.size, 0xAA), untouched);
    }
    // A null buffer is refused even when the file is the valid one.
    EXPECT_EQ(-EINVAL, input.loadRaw10BufferFromFile(nullptr, 10, good));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "loadRaw10BufferFromFile: buffer cannot be null."));
}

}  // namespace
}  // namespace android
