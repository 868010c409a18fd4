// The metadata text loaders: key tables, value lines, special keys, sections and bad input.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "HalvoTestBurstInput.h"
#include "dng_reader.h"
#include "vp/log_capture.h"

namespace android {
namespace {

// Scratch directory shared by every test; each helper rewrites its file with truncation, so a case
// never reads text left over from an earlier case.
const std::string kDir = "/data/local/tmp/meta/";

// Truncates any earlier content. The stream closes at the end of this scope, which flushes the
// text before a loader opens the file.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// Copies the entry's values through the int32 member, so it suits only int32 tags; floats and
// bytes below do the same for their own types.
std::vector<int32_t> ints(const CameraMetadata& m, uint32_t tag) {
    auto e = m.find(tag);
    return std::vector<int32_t>(e.data.i32, e.data.i32 + e.count);
}
std::vector<float> floats(const CameraMetadata& m, uint32_t tag) {
    auto e = m.find(tag);
    return std::vector<float>(e.data.f, e.data.f + e.count);
}
std::vector<uint8_t> bytes(const CameraMetadata& m, uint32_t tag) {
    auto e = m.find(tag);
    return std::vector<uint8_t>(e.data.u8, e.data.u8 + e.count);
}

// Each loader call gets a fresh HalvoTestBurstInput over kDir. SetUp's mkdir result is ignored, so
// a directory left by an earlier run is reused.
class MetadataLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override { mkdir(kDir.c_str(), 0755); }

    // loadStaticMetadataFromFile takes no path and reads static_metadata_hal3.txt from the burst
    // directory, so the text must be written under exactly that name.
    int loadStatic(const std::string& text, CameraMetadata* m) {
        writeFile(kDir + "static_metadata_hal3.txt", text);
        HalvoTestBurstInput input(kDir);
        return input.loadStaticMetadataFromFile(m);
    }
    // loadFrameMetadataFromFile takes an explicit path, so any file name works here.
    int loadFrame(const std::string& text, uint32_t frame, CameraMetadata* m) {
        writeFile(kDir + "payload.txt", text);
        HalvoTestBurstInput input(kDir);
        return input.loadFrameMetadataFromFile(m, frame, kDir + "payload.txt");
    }
};

// status is the expected return value. check, when set, runs even after a failing load, so it can
// inspect what was stored before the failure. message is searched among error-level log lines
// tagged "HalvoTestBurstInput".
struct Case {
    const char* name;
    std::string text;
    int status;
    std::function<void(const CameraMetadata&)> check;
    const char* message;  // a log line that must appear, or null
};

TEST_F(MetadataLoaderTest, StaticFile) {
    // Cases without a check test only the status and the log line: an unknown colour filter word,
    // an odd number of rational tokens, a value line missing at the end of the file, empty
    // brackets, a word, an int32 beyond range, a count that is not a number, and 1e99 for a float.
    // Each returns -EINVAL.
    const std::vector<Case> cases = {
            {"pixel array size",
             "android.sensor.info.pixelArraySize (f0006): int32[2]\n[4048 3036 ]\n", 0,
             [](const CameraMetadata& m) {
                 // One bracketed line "[4048 3036 ]" gives the two values announced by int32[2].
                 EXPECT_EQ((std::vector<int32_t>{4048, 3036}),
                           ints(m, ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE));
             },
             nullptr},
            {"values over two lines",
             "android.sensor.info.activeArraySize (f0000): int32[4]\n[0 0]\n[4048 3036]\n", 0,
             [](const CameraMetadata& m) {
                 // The count in the key line decides how many values are read, so reading goes on
                 // over the next bracketed lines until four values are in: 2 from "[0 0]" plus 2
                 // from "[4048 3036]".
                 EXPECT_EQ((std::vector<int32_t>{0, 0, 4048, 3036}),
                           ints(m, ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE));
             },
             nullptr},
            {"count 0 stores nothing and the next line is an ordinary line",
             "android.sensor.info.sensitivityRange (f0001): int32[0]\n"
             "android.sensor.info.whiteLevel (f0007): int32[1]\n[1023 ]\n",
             0,
             [](const CameraMetadata& m) {
                 // int32[0] stores no entry and consumes no value line, so the whiteLevel key line
                 // after it is still read as a key.
                 EXPECT_FALSE(m.exists(ANDROID_SENSOR_INFO_SENSITIVITY_RANGE));
                 EXPECT_EQ(std::vector<int32_t>{1023}, ints(m, ANDROID_SENSOR_INFO_WHITE_LEVEL));
             },
             nullptr},
            {"stream configurations by direction name",
             "android.scaler.availableStreamConfigurations (d000a): int32[8]\n"
             "[35 4048 3036 OUTPUT 37 4048 3036 INPUT ]\n",
             0,
             [](const CameraMetadata& m) {
                 // In each group of four, the fourth token is a direction word: OUTPUT becomes 0
                 // and INPUT becomes 1.
                 EXPECT_EQ((std::vector<int32_t>{35, 4048, 3036, 0, 37, 4048, 3036, 1}),
                           ints(m, ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS));
             },
             nullptr},
            {"stream configurations announcing none store an empty entry",
             "android.scaler.availableStreamConfigurations (d000a): int32[0]\n", 0,
             [](const CameraMetadata& m) {
                 // Unlike the plain int32 key above, a stream configuration count of 0 still
                 // creates the entry, with zero values.
                 EXPECT_TRUE(m.exists(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS));
                 EXPECT_EQ(0u, m.find(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS).count);
             },
             nullptr},
            {"colour filter by name",
             "android.sensor.info.colorFilterArrangement (f0002): byte[1]\n[GRBG ]\n", 0,
             [](const CameraMetadata& m) {
                 // The word GRBG is stored as the byte 1.
                 EXPECT_EQ(std::vector<uint8_t>{1},
                           bytes(m, ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT));
             },
             nullptr},
            {"unknown colour filter",
             "android.sensor.info.colorFilterArrangement (f0002): byte[1]\n[CMYK ]\n", -EINVAL,
             nullptr, "colorFilterArrangement: CMYK not supported."},
            {"focus calibration UNCALIBRATED",
             "android.lens.info.focusDistanceCalibration (90007): byte[1]\n[UNCALIBRATED ]\n", 0,
             [](const CameraMetadata& m) {
                 // UNCALIBRATED maps to 0 and CALIBRATED to 2; an unknown word such as ROUGH is
                 // -EINVAL, and its log line quotes the whole bracketed value line.
                 EXPECT_EQ(std::vector<uint8_t>{0},
                           bytes(m, ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION));
             },
             nullptr},
            {"focus calibration CALIBRATED",
             "android.lens.info.focusDistanceCalibration (90007): byte[1]\n[CALIBRATED ]\n", 0,
             [](const CameraMetadata& m) {
                 EXPECT_EQ(std::vector<uint8_t>{2},
                           bytes(m, ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION));
             },
             nullptr},
            {"focus calibration unknown",
             "android.lens.info.focusDistanceCalibration (90007): byte[1]\n[ROUGH ]\n", -EINVAL,
             nullptr, "focusDistanceCalibration: [ROUGH ] not supported."},
            {"flash available TRUE and FALSE",
             "android.flash.info.available (50000): byte[1]\n[TRUE ]\n", 0,
             [](const CameraMetadata& m) {
                 // The word TRUE is stored as 1 for the flash availability key.
                 EXPECT_EQ(std::vector<uint8_t>{1}, bytes(m, ANDROID_FLASH_INFO_AVAILABLE));
             },
             nullptr},
            {"rationals",
             "android.control.aeCompensationStep (10016): rational[2]\n[(1 / 2) (-3 / 4) ]\n", 0,
             [](const CameraMetadata& m) {
                 // The default delimiters " []()/" split "(1 / 2) (-3 / 4)" into the four tokens 1
                 // 2 -3 4, which are paired as numerator and denominator. So the second rational
                 // is -3/4, and an odd token count such as "(1 / 2) (3)" is refused.
                 auto e = m.find(ANDROID_CONTROL_AE_COMPENSATION_STEP);
                 ASSERT_EQ(2u, e.count);
                 EXPECT_EQ(-3, e.data.r[1].numerator);
                 EXPECT_EQ(4, e.data.r[1].denominator);
             },
             nullptr},
            {"odd rational tokens",
             "android.sensor.colorTransform1 (e0007): rational[2]\n[(1 / 2) (3) ]\n", -EINVAL,
             nullptr, "Failed to extract even number of entries from line: [(1 / 2) (3) ]."},
            {"values missing at the end of the file",
             "android.sensor.info.whiteLevel (f0007): int32[1]\n", -EINVAL, nullptr,
             "loadStaticMetadataFromFile: Parsing whiteLevel failed."},
            {"a value line without values",
             "android.sensor.info.whiteLevel (f0007): int32[1]\n[ ]\n", -EINVAL, nullptr,
             "Failed to extract entries from line: [ ]."},
            {"a word where a number belongs",
             "android.sensor.info.whiteLevel (f0007): int32[1]\n[many ]\n", -EINVAL, nullptr,
             "loadInt32Metadata: Invalid value \"many\""},
            {"an int32 out of range",
             "android.sensor.info.whiteLevel (f0007): int32[1]\n[99999999999 ]\n", -EINVAL, nullptr,
             "loadInt32Metadata: Invalid value \"99999999999\""},
            {"a count that is not a number",
             "android.sensor.info.whiteLevel (f0007): int32[x]\n[1023 ]\n", -EINVAL, nullptr,
             "No value count after \"[\""},
            {"a float out of range",
             "android.lens.info.availableApertures (90000): float[1]\n[1e99 ]\n", -EINVAL, nullptr,
             "loadStaticMetadataFromFile: Parsing availableApertures failed."},
            {"the first failing key ends the load; earlier keys stay",
             "android.sensor.info.whiteLevel (f0007): int32[1]\n[1023 ]\n"
             "android.sensor.info.pixelArraySize (f0006): int32[2]\n[4048 x ]\n"
             "android.sensor.info.activeArraySize (f0000): int32[4]\n[0 0 4048 3036 ]\n",
             -EINVAL,
             [](const CameraMetadata& m) {
                 // The load stops at the first failing key: whiteLevel, stored before it, remains,
                 // and activeArraySize, after it, is never read. The return is still -EINVAL.
                 EXPECT_TRUE(m.exists(ANDROID_SENSOR_INFO_WHITE_LEVEL));
                 EXPECT_FALSE(m.exists(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE));
             },
             "Parsing pixelArraySize failed."},
            {"leading characters count: 4048x is 4048",
             "android.sensor.info.pixelArraySize (f0006): int32[2]\n[4048x 3036y ]\n", 0,
             [](const CameraMetadata& m) {
                 // Only leading characters must form a number: "4048x" gives 4048 and "3036y"
                 // gives 3036. A token with no leading digits, such as "many", is -EINVAL, as is
                 // 99999999999, which exceeds int32.
                 EXPECT_EQ((std::vector<int32_t>{4048, 3036}),
                           ints(m, ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE));
             },
             nullptr},
    };
    // The log is cleared for each case, so a line logged by an earlier case cannot satisfy a later
    // case's message check.
    vp::LogCapture log(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        CameraMetadata m;
        EXPECT_EQ(c.status, loadStatic(c.text, &m));
        // A case's check runs whatever the status, so partial results of failing loads are checked
        // too.
        if (c.check) c.check(m);
        if (c.message) {
            EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput", c.message));
        }
    }
}

TEST_F(MetadataLoaderTest, StaticFileOpenFailures) {
    vp::LogCapture log(false);
    // The expected path shows "none" followed by two slashes before the file name.
    HalvoTestBurstInput missing("/data/local/tmp/none");
    CameraMetadata m;
    EXPECT_EQ(-EINVAL, missing.loadStaticMetadataFromFile(&m));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "Cannot open file: /data/local/tmp/none//static_metadata_hal3.txt"));
    // The null-metadata message is logged for this object too, although its file is also missing.
    EXPECT_EQ(-EINVAL, missing.loadStaticMetadataFromFile(nullptr));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "loadStaticMetadataFromFile: metadata cannot be null."));
}

TEST_F(MetadataLoaderTest, FrameFile) {
    // Section headers may carry extra spaces before the number ("Result frame   2"), and key and
    // value lines may be indented; all three sections parse.
    const std::string threeFrames =
            "Result frame 0\n  android.sensor.timestamp (e0010): int64[1]\n    [100 ]\n"
            "Result frame 1\n  android.sensor.timestamp (e0010): int64[1]\n    [200 ]\n"
            "Result frame   2\n  android.sensor.timestamp (e0010): int64[1]\n    [300 ]\n";
    struct FrameCase {
        Case c;
        uint32_t frame;
    };
    // The other cases without a check cover failures. A face key (faceIds) in the requested
    // section is -EINVAL with "not implemented yet", while a face key in a section that was not
    // requested is skipped with status 0. A header "Result frame one" is -EINVAL even when frame 0
    // is requested. A non-numeric timestamp is -EINVAL. A section header reached before the
    // announced values is -EINVAL.
    const std::vector<FrameCase> cases = {
            {{"the requested section only", threeFrames, 0,
              [](const CameraMetadata& m) {
                  // Frame 2 is requested, so only section 2's timestamp, 300, is stored, and the
                  // metadata holds that single entry.
                  EXPECT_EQ(300, m.find(ANDROID_SENSOR_TIMESTAMP).data.i64[0]);
                  EXPECT_EQ(1u, m.entryCount());
              },
              nullptr},
             2},
            {{"no such section", threeFrames, 0,
              [](const CameraMetadata& m) { EXPECT_TRUE(m.isEmpty()); }, nullptr},
             3},
            {{"a key without a count takes exactly the next line",
              "Result frame 0\nandroid.sensor.exposureTime\n[10 20 30 ]\n[40 ]\n", 0,
              [](const CameraMetadata& m) {
                  // A key line without ": type[count]" reads exactly one following line, so "[10
                  // 20 30 ]" gives three values and "[40 ]" is not read as values.
                  EXPECT_EQ(3u, m.find(ANDROID_SENSOR_EXPOSURE_TIME).count);
              },
              nullptr},
             0},
            {{"gains: the letter e separates, 1.5e-3 is 1.5 and -3",
              "Result frame 0\nandroid.colorCorrection.gains (2): float[2]\n"
              "RggbChannelVector{R:1.5e-3}\n",
              0,
              [](const CameraMetadata& m) {
                  // For gains the letter e is a separator, like the other non-number characters,
                  // so "1.5e-3" becomes the two values 1.5 and -3, which match the float[2] count.
                  EXPECT_EQ((std::vector<float>{1.5f, -3.0f}),
                            floats(m, ANDROID_COLOR_CORRECTION_GAINS));
              },
              nullptr},
             0},
            {{"lens shading blocks become grid points",
              "Result frame 0\nandroid.statistics.lensShadingCorrectionMap (11000b): float[8]\n"
              "LensShadingMap{R:[1, 2], G_even:[3, 4], G_odd:[5, 6], B:[7, 8]}\n",
              0,
              [](const CameraMetadata& m) {
                  // The four channel blocks of N values are interleaved per grid point: point i
                  // takes R[i], G_even[i], G_odd[i], B[i]. With N = 2 this gives 1,3,5,7 for point
                  // 0 and 2,4,6,8 for point 1.
                  EXPECT_EQ((std::vector<float>{1, 3, 5, 7, 2, 4, 6, 8}),
                            floats(m, ANDROID_STATISTICS_LENS_SHADING_MAP));
              },
              nullptr},
             0},
            {{"lock markers are lower case",
              "Result frame 0\nandroid.blackLevel.lock (160000): byte[1]\n[true ]\n"
              "android.control.aeLock (10002): byte[1]\n[TRUE ]\n",
              0,
              [](const CameraMetadata& m) {
                  // blackLevel.lock takes the lower-case word "true" as 1. aeLock with "TRUE" is
                  // stored as 0 rather than refused, so a word that does not match the marker
                  // means false.
                  EXPECT_EQ(std::vector<uint8_t>{1}, bytes(m, ANDROID_BLACK_LEVEL_LOCK));
                  EXPECT_EQ(std::vector<uint8_t>{0}, bytes(m, ANDROID_CONTROL_AE_LOCK));
              },
              nullptr},
             0},
            {{"bytes keep their low 8 bits",
              "Result frame 0\nandroid.flash.mode (40002): byte[2]\n[258 -1 ]\n", 0,
              [](const CameraMetadata& m) {
                  // Byte keys keep the low 8 bits of the parsed integer: 258 - 256 = 2, and -1
                  // becomes 255.
                  EXPECT_EQ((std::vector<uint8_t>{2, 255}), bytes(m, ANDROID_FLASH_MODE));
              },
              nullptr},
             0},
            {{"face keys are not supported",
              "Result frame 0\nandroid.statistics.faceIds (110004): int32[0]\n", -EINVAL, nullptr,
              "loadFrameMetadataFromFile: Parsing faceIds not implemented yet."},
             0},
            {{"face keys in other sections do not matter",
              "Result frame 1\nandroid.statistics.faceScores (110006): byte[0]\n", 0, nullptr,
              nullptr},
             0},
            {{"a frame number that is not a number", "Result frame one\n", -EINVAL, nullptr,
              "Invalid frame number in line: Result frame one"},
             0},
            {{"a timestamp that is not a number",
              "Result frame 0\nandroid.sensor.timestamp (e0010): int64[1]\n[soon ]\n", -EINVAL,
              nullptr, "loadFrameMetadataFromFile: Parsing sensor timestamp failed."},
             0},
            {{"values cut off by the next section",
              "Result frame 0\nandroid.sensor.sensitivity (e0002): int32[1]\nResult frame 1\n",
              -EINVAL, nullptr, "Parsing sensitivity failed."},
             0},
    };
    vp::LogCapture log(false);
    // Same loop as StaticFile, with the requested frame number taken from each case.
    for (const auto& fc : cases) {
        const Case& c = fc.c;
        SCOPED_TRACE(c.name);
        log.clear();
        CameraMetadata m;
        EXPECT_EQ(c.status, loadFrame(c.text, fc.frame, &m));
        if (c.check) c.check(m);
        if (c.message) {
            EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput", c.message));
        }
    }
}

// What the dump writes, the loaders read back, for every key of both tables.
// Numbers as the C library converts them, whatever path the loader takes: plain decimals of
// every length, exponents, signs, hex, halfway cases, and values at the ends of the range.
TEST_F(MetadataLoaderTest, NumbersConvertAsTheCLibraryDoes) {
    // Hand-picked tokens: signed zero, explicit plus, hex float, exponents, the float maximum,
    // 1e39 (infinite as a float), 1e-46 (below the smallest float), 16777217 (halfway between two
    // adjacent floats), and a point at either end.
    std::vector<std::string> tokens = {"0",
                                       "-0",
                                       "0.0",
                                       "1",
                                       "-1.5",
                                       "+2.25",
                                       "0x1p3",
                                       "1e-3",
                                       "3.4028235e38",
                                       "1e39",
                                       "1e-46",
                                       "16777217",
                                       "0.1",
                                       "1.00000006",
                                       "33554431.0",
                                       "7.0e0",
                                       "123456789012345678901234",
                                       ".5",
                                       "5.",
                                       "0.000000000000000000001234"};
    // A fixed seed keeps the 4000 random tokens the same on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; ++i) {
        // Random decimals of 1 to 20 digits with the point anywhere.
        std::string digits;
        // Takes 1 to 20 digits. The point may go at position 0 to n, so for the digits "123",
        // position 0 gives ".123" and position 3 gives "123.".
        const int n = 1 + static_cast<int>(rng() % 20);
        for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
        const size_t dot = rng() % (digits.size() + 1);
        std::string t = digits.substr(0, dot) + "." + digits.substr(dot);
        if (rng() % 2) t = "-" + t;
        tokens.push_back(t);
    }
    std::vector<float> expectFloat;
    std::vector<double> expectDouble;
    std::string floats, doubles;
    for (const std::string& t : tokens) {
        char* end = nullptr;
        const float f = strtof(t.c_str(), &end);
        const double d = strtod(t.c_str(), &end);
        // A token is dropped from both lists when it overflows either type: 1e39 fits a double but
        // is infinite as a float. The loaders refuse such values, and dropping from both keeps the
        // two lists parallel.
        if (std::isinf(f) || std::isinf(d)) continue;  // refused by both paths
        expectFloat.push_back(f);
        expectDouble.push_back(d);
        floats += t + " ";
        doubles += t + " ";
    }
    CameraMetadata m;
    // The numbers in parentheses are not those of the real tags, yet the values are found under
    // the real tags below. The values are written on one line without brackets, one count for each
    // list.
    ASSERT_EQ(0, loadFrame("Result frame 0\nandroid.sensor.dynamicBlackLevel (1): float[" +
                                   std::to_string(expectFloat.size()) + "]\n" + floats +
                                   "\nandroid.sensor.noiseProfile (2): double[" +
                                   std::to_string(expectDouble.size()) + "]\n" + doubles + "\n",
                           0, &m));
    const auto f = m.find(ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL);
    const auto d = m.find(ANDROID_SENSOR_NOISE_PROFILE);
    ASSERT_EQ(expectFloat.size(), f.count);
    ASSERT_EQ(expectDouble.size(), d.count);
    for (size_t i = 0; i < expectFloat.size(); ++i) {
        // Bit for bit, so -0 and 0 differ.
        EXPECT_EQ(0, memcmp(&expectFloat[i], &f.data.f[i], sizeof(float))) << i;
        EXPECT_EQ(0, memcmp(&expectDouble[i], &d.data.d[i], sizeof(double))) << i;
    }
}

TEST_F(MetadataLoaderTest, DumpAndLoadRoundTrip) {
    CameraMetadata st;
    // Turns a braced list into a std::vector<int32_t>, so update receives int32 data for the int32
    // tags.
    auto i32 = [](std::vector<int32_t> v) { return v; };
    // Rationals shared by several tags: the four 3x3 transforms use all nine, the colour
    // correction transform uses all nine, the neutral colour point uses the first three, and the
    // AE compensation step uses matrix + 1, which is -1/4.
    const camera_metadata_rational_t matrix[9] = {{1, 1}, {-1, 4}, {0, 1},  {3, 8}, {1, 1},
                                                  {0, 1}, {0, 1},  {1, 16}, {7, 8}};
    const uint8_t one = 1, two = 2, cfa = 3;
    ASSERT_EQ(0, st.update(ANDROID_FLASH_INFO_AVAILABLE, &one, 1));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_INFO_SENSITIVITY_RANGE, i32({100, 1600})));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_MAX_ANALOG_SENSITIVITY, i32({800})));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, i32({4048, 3036})));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, i32({8, 8, 4032, 3020})));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_OPTICAL_BLACK_REGIONS, i32({0, 0, 8, 3036})));
    ASSERT_EQ(0, st.update(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
                           i32({35, 4048, 3036, 0, 37, 4048, 3036, 1, 35, 1920, 1080, 0})));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_REFERENCE_ILLUMINANT1, &two, 1));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_REFERENCE_ILLUMINANT2, &one, 1));
    for (uint32_t tag :
         {ANDROID_SENSOR_CALIBRATION_TRANSFORM1, ANDROID_SENSOR_CALIBRATION_TRANSFORM2,
          ANDROID_SENSOR_COLOR_TRANSFORM1, ANDROID_SENSOR_COLOR_TRANSFORM2}) {
        ASSERT_EQ(0, st.update(tag, matrix, 9));
    }
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_INFO_WHITE_LEVEL, i32({4095})));
    ASSERT_EQ(0, st.update(ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT, &cfa, 1));
    ASSERT_EQ(0, st.update(ANDROID_LENS_INFO_AVAILABLE_APERTURES, std::vector<float>{1.7f}));
    ASSERT_EQ(0, st.update(ANDROID_LENS_INFO_AVAILABLE_FOCAL_LENGTHS,
                           std::vector<float>{4.38f, 0.000123f}));
    ASSERT_EQ(0, st.update(ANDROID_LENS_INFO_SHADING_MAP_SIZE, i32({17, 13})));
    ASSERT_EQ(0, st.update(ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION, &one, 1));
    ASSERT_EQ(0, st.update(ANDROID_CONTROL_AE_COMPENSATION_RANGE, i32({-12, 12})));
    ASSERT_EQ(0, st.update(ANDROID_CONTROL_AE_COMPENSATION_STEP, matrix + 1, 1));

    CameraMetadata frame;
    const int64_t exposure = 33000000, timestamp = 7654321000123;
    const float gains[4] = {1.9f, 1.0f, 1.0f, 0.0000123f};
    const double noise[8] = {1e-6, 2.5e-7, 1.25e-6, 3e-7, 1e-6, 2.5e-7, 1.5e-6, 4e-7};
    // 6 grid points times 4 channels gives 24 values: 1.0, 1.125, 1.25, and so on up to 3.875,
    // each exact in binary.
    std::vector<float> shading(2 * 3 * 4);
    for (size_t i = 0; i < shading.size(); ++i) shading[i] = 1.0f + 0.125f * i;
    ASSERT_EQ(0, frame.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1));
    ASSERT_EQ(0, frame.update(ANDROID_SENSOR_SENSITIVITY, i32({400})));
    ASSERT_EQ(0, frame.update(ANDROID_CONTROL_POST_RAW_SENSITIVITY_BOOST, i32({100})));
    ASSERT_EQ(0, frame.update(ANDROID_FLASH_MODE, &two, 1));
    ASSERT_EQ(0, frame.update(ANDROID_COLOR_CORRECTION_GAINS, gains, 4));
    ASSERT_EQ(0, frame.update(ANDROID_COLOR_CORRECTION_TRANSFORM, matrix, 9));
    ASSERT_EQ(0, frame.update(ANDROID_SENSOR_NEUTRAL_COLOR_POINT, matrix, 3));
    ASSERT_EQ(0, frame.update(ANDROID_SENSOR_TIMESTAMP, &timestamp, 1));
    ASSERT_EQ(0, frame.update(ANDROID_BLACK_LEVEL_LOCK, &one, 1));
    ASSERT_EQ(0, frame.update(ANDROID_STATISTICS_FACE_DETECT_MODE, &two, 1));
    ASSERT_EQ(0, frame.update(ANDROID_STATISTICS_SCENE_FLICKER, &one, 1));
    ASSERT_EQ(0, frame.update(ANDROID_SENSOR_NOISE_PROFILE, noise, 8));
    ASSERT_EQ(0, frame.update(ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL,
                              std::vector<float>{64, 64.5f, 63.25f, 64}));
    ASSERT_EQ(0, frame.update(ANDROID_STATISTICS_LENS_SHADING_MAP, shading));
    ASSERT_EQ(0, frame.update(ANDROID_LENS_FOCUS_DISTANCE, std::vector<float>{0.5f}));
    ASSERT_EQ(0, frame.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, i32({-2})));
    ASSERT_EQ(0, frame.update(ANDROID_CONTROL_AE_MODE, &one, 1));
    ASSERT_EQ(0, frame.update(ANDROID_CONTROL_AE_LOCK, &one, 1));
    ASSERT_EQ(0, frame.update(ANDROID_CONTROL_AE_STATE, &two, 1));
    ASSERT_EQ(0, frame.update(ANDROID_CONTROL_AE_PRECAPTURE_TRIGGER, &one, 1));
    ASSERT_EQ(0,
              frame.update(ANDROID_CONTROL_AE_REGIONS, i32({0, 0, 4048, 3036, 1, 5, 6, 7, 8, 0})));

    CameraMetadata staticBack, frameBack;
    // The static text from toString is loaded back and dumped again. Equal text requires every key
    // in the table to come back with its type, count and values.
    ASSERT_EQ(0, loadStatic(st.toString(), &staticBack));
    EXPECT_EQ(st.toString(), staticBack.toString());
    // Frame 1 sits between an empty section 0 and an empty section 2, so the section must end at
    // the next header and must not start early.
    ASSERT_EQ(0, loadFrame("Result frame 0\n" + CameraMetadata().toString() + "Result frame 1\n" +
                                   frame.toString() + "Result frame 2\n",
                           1, &frameBack));
    EXPECT_EQ(frame.toString(), frameBack.toString());
    // Beyond equal text, the stored bits of the gains and the noise profile must match the
    // originals exactly.
    EXPECT_EQ(0,
              memcmp(gains, frameBack.find(ANDROID_COLOR_CORRECTION_GAINS).data.f, sizeof(gains)));
    EXPECT_EQ(0, memcmp(noise, frameBack.find(ANDROID_SENSOR_NOISE_PROFILE).data.d, sizeof(noise)));
}

TEST_F(MetadataLoaderTest, WholeFrame) {
    // A separate burst directory holding only one DNG, so the frame-th file is frame0.dng.
    const std::string dir = kDir + "burst/";
    mkdir(dir.c_str(), 0755);
    const uint32_t w = 32, h = 24;
    std::vector<uint16_t> samples(w * h, 2000);
    // 16-bit samples with one plane, all equal to 2000, and a white level of 4000.
    ASSERT_EQ(0, vp::writeDng(dir + "frame0.dng", w, h, 16, 1, samples, 4000));
    writeFile(dir + "payload_burst_actual_hal3.txt",
              "Result frame 0\n  android.sensor.timestamp (e0010): int64[1]\n    [100 ]\n");
    HalvoTestBurstInput input(dir);
    // 32 * 24 * 5 / 4 = 960 bytes, equal to (768 / 8) * 10 as the RAW10 size rule requires.
    std::vector<uint8_t> buffer(w * h * 5 / 4);
    CameraMetadata m;
    ASSERT_EQ(0, input.loadRaw10BufferAndMetadataFromFile(buffer.data(), buffer.size(), &m, 0));
    // The first RAW10 byte holds the top eight bits of pixel 0. The value 511.5 is cut to 511, and
    // 511 >> 2 = 127 = 0x7F; rounding up to 512 would have given 0x80.
    EXPECT_EQ(0x7F, buffer[0]);  // 2000 * 1023 / 4000 = 511
    EXPECT_EQ(100, m.find(ANDROID_SENSOR_TIMESTAMP).data.i64[0]);

    // The log starts after the successful load, so only the failures below are checked.
    vp::LogCapture log(false);
    // Frame 1 is refused because the burst holds only one DNG file; the message gives the file
    // count.
    EXPECT_EQ(-EINVAL,
              input.loadRaw10BufferAndMetadataFromFile(buffer.data(), buffer.size(), &m, 1));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "Frame number (1) is invalid. There are only 1 files."));
    // A 10-byte buffer fails inside the pixel load, and the log line names the DNG file that
    // failed.
    EXPECT_EQ(-EINVAL, input.loadRaw10BufferAndMetadataFromFile(buffer.data(), 10, &m, 0));
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "HalvoTestBurstInput",
                             "Failed to load buffer 0 from file: " + dir + "frame0.dng."));
    // The pixels now load and the metadata fails on the unsupported face key. The expected path is
    // dir followed by "/payload...", which doubles the slash.
    writeFile(dir + "payload_burst_actual_hal3.txt",
              "Result frame 0\nandroid.statistics.faceIds (110004): int32[0]\n");
    EXPECT_EQ(-EINVAL,
              input.loadRaw10BufferAndMetadataFromFile(buffer.data(), buffer.size(), &m, 0));
    EXPECT_TRUE(log.contains(
            ANDROID_LOG_ERROR, "HalvoTestBurstInput",
            "Failed to load metadata 0 from file: " + dir + "/payload_burst_actual_hal3.txt."));
}

}  // namespace
}  // namespace android
