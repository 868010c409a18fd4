#include "HalvoTestBurstInput.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vp/log_capture.h"

namespace android {
namespace {

using Bytes = std::vector<uint8_t>;

// The conversion as written out: one division per pixel.
Bytes reference(const std::vector<uint16_t>& src, uint16_t whiteLevel) {
    Bytes out((src.size() / 8) * 10);
    for (size_t g = 0; 5 * g < out.size(); ++g) {
        out[5 * g + 4] = 0;
        for (int j = 0; j < 4; ++j) {
            uint32_t v = static_cast<uint32_t>(src[4 * g + j]) * 1023u / whiteLevel;
            out[5 * g + j] = static_cast<uint8_t>(v >> 2);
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
        {"four pixels at white level 1023", {0, 1023, 512, 1, 0, 0, 0, 0}, 1023,
         {0x00, 0xFF, 0x80, 0x00, 0x4C, 0, 0, 0, 0, 0}},
        {"12-bit white level", {4095, 2048, 0, 4095, 0, 0, 0, 0}, 4095,
         {0xFF, 0x7F, 0x00, 0xFF, 0xCF, 0, 0, 0, 0, 0}},
        {"above the white level is not clamped", {2046, 0, 0, 0, 0, 0, 0, 0}, 1023,
         {0xFF, 0, 0, 0, 0x02, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.expected.size(), 0xAA);
        ASSERT_EQ(0, input.convertRaw16ToRaw10(out.data(), out.size(), c.src, c.whiteLevel));
        EXPECT_EQ(c.expected, out);
        EXPECT_EQ(reference(c.src, c.whiteLevel), out);
    }
    // Every sample value, against the written-out conversion.
    std::vector<uint16_t> all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    for (uint16_t wl : {uint16_t(1), uint16_t(1023), uint16_t(4095), uint16_t(16383), uint16_t(65535)}) {
        Bytes out(all.size() / 8 * 10);
        ASSERT_EQ(0, input.convertRaw16ToRaw10(out.data(), out.size(), all, wl));
        EXPECT_EQ(reference(all, wl), out) << wl;
    }
}

TEST(HalvoTestBurstInputTest, Raw10Refusals) {
    vp::LogCapture log(false);
    HalvoTestBurstInput input("/nonexistent");
    std::vector<uint16_t> twelve(12, 100), eight(8, 100);
    Bytes out(20, 0xAA);
    EXPECT_EQ(-EINVAL, input.convertRaw16ToRaw10(nullptr, 10, eight, 1023));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "convertRaw16ToRaw10: raw10Dst is null"));
    // 12 pixels: W*H*10/8 would be 15, but the conversion wants whole groups of eight.
    EXPECT_EQ(-EINVAL, input.convertRaw16ToRaw10(out.data(), 15, twelve, 1023));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "raw16Src has 12 pixels but raw10Size is 15."));
    EXPECT_EQ(-EINVAL, input.convertRaw16ToRaw10(out.data(), 10, eight, 0));
    EXPECT_EQ(Bytes(20, 0xAA), out);  // nothing written
}

TEST(HalvoTestBurstInputTest, FindsDngFilesInOrder) {
    const std::string dir = "/data/local/tmp/burst";
    mkdir(dir.c_str(), 0755);
    for (const char* name : {"b.DNG", "a.dng", "c.txt", "dng", ".dng", "x.dngx"}) {
        close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    for (const std::string& path : {dir, dir + "/"}) {
        HalvoTestBurstInput input(path);
        EXPECT_EQ((std::vector<std::string>{dir + "/.dng", dir + "/a.dng", dir + "/b.DNG"}),
                  input.getDngFilenames());
        EXPECT_EQ(3u, input.getNumberOfBurstInputs());
    }
    vp::LogCapture log(false);
    HalvoTestBurstInput missing("/data/no/such/dir");
    EXPECT_EQ(0u, missing.getNumberOfBurstInputs());
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "findAllDngFilenames: Cannot open directory: /data/no/such/dir/"));
}

}  // namespace
}  // namespace android
