// Writes a recorded burst for the pipeline tests: N noisy Bayer DNG frames of a known scene
// (colour patches, edges, gradients), the static and per-frame metadata text files, and
// golden.ppm, the scene itself through the pipeline's tone curve (ground truth, not a
// pipeline output).
//
//   halvo_make_burst DIR [--frames N] [--size WxH] [--noise SIGMA] [--seed S]
#include <camera/CameraMetadata.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "HalvoImaging.h"
#include "dng_reader.h"
#include "halvo/HalvoClientUtils.h"

using android::CameraMetadata;

namespace {

// White level of the sensor samples, used both to clamp every noisy sample and as the DNG white
// level; with the black level of 64 it leaves a signal range of 4031 codes.
constexpr int32_t kWhiteLevel = 4095;
constexpr float kBlackLevel = 64.0f;
constexpr int64_t kExposureNs = 20000000;
constexpr int64_t kFirstTimestampNs = 1000000000000;
// Frame f is stamped kFirstTimestampNs + f * kFrameIntervalNs, so frame 2 gets 1000066666666 ns.
constexpr int64_t kFrameIntervalNs = 33333333;
// White balance gains (R, G even, G odd, B) and the colour transform (camera to output RGB),
// as the frame metadata states them; every row of the transform sums to one.
const float kGains[4] = {2.0f, 1.0f, 1.0f, 1.625f};
// Rationals over 1024; main converts them to doubles and inverts the matrix to turn scene RGB back
// into camera RGB for the mosaic.
const camera_metadata_rational_t kTransform[9] = {
        {1229, 1024}, {-102, 1024}, {-103, 1024},  //
        {-72, 1024},  {1178, 1024}, {-82, 1024},   //
        {-41, 1024},  {-164, 1024}, {1229, 1024},
};

// One linear colour, each channel roughly in 0..1, where 1 maps to the full range above the black
// level before the gains are undone.
struct Rgb {
    float r, g, b;
};

// The scene in linear output RGB: a chart of 6 x 4 patches on a dark frame in the upper two
// thirds; a grey ramp, a hue ramp and black and white bars below.
Rgb scene(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // Row-major, six patches per row: patch (cx, cy) is kPatches[cy * 6 + cx].
    static const Rgb kPatches[24] = {
            {0.17f, 0.09f, 0.06f}, {0.55f, 0.33f, 0.26f}, {0.12f, 0.19f, 0.33f},
            {0.10f, 0.15f, 0.06f}, {0.23f, 0.21f, 0.43f}, {0.13f, 0.50f, 0.41f},
            {0.68f, 0.20f, 0.05f}, {0.08f, 0.10f, 0.38f}, {0.53f, 0.09f, 0.12f},
            {0.10f, 0.05f, 0.14f}, {0.35f, 0.50f, 0.05f}, {0.75f, 0.37f, 0.05f},
            {0.05f, 0.05f, 0.28f}, {0.07f, 0.30f, 0.07f}, {0.43f, 0.05f, 0.05f},
            {0.80f, 0.58f, 0.05f}, {0.50f, 0.09f, 0.30f}, {0.05f, 0.23f, 0.38f},
            {0.85f, 0.85f, 0.83f}, {0.58f, 0.58f, 0.58f}, {0.36f, 0.36f, 0.36f},
            {0.19f, 0.19f, 0.19f}, {0.09f, 0.09f, 0.09f}, {0.03f, 0.03f, 0.03f},
    };
    // Worked example at the default 4048 x 3036: chartH is 2024, border max(8, 40) = 40, cellW
    // (4048 - 40) / 6 = 668 and cellH (2024 - 40) / 4 = 496.
    const uint32_t chartH = h * 2 / 3;
    if (y < chartH) {
        const uint32_t border = std::max(8u, w / 100);
        const uint32_t cellW = (w - border) / 6, cellH = (chartH - border) / 4;
        const uint32_t cx = x / cellW, cy = y / cellH;
        // The first border pixels of every cell stay dark, as do the columns and rows left over
        // past six or four whole cells. At the defaults, x = 700 gives cx = 1 but x % 668 = 32 <
        // 40, so it is dark; x >= 4008 gives cx = 6, also dark.
        if (cx < 6 && cy < 4 && x % cellW >= border && y % cellH >= border) {
            return kPatches[cy * 6 + cx];
        }
        return {0.04f, 0.04f, 0.04f};
    }
    const float fx = static_cast<float>(x) / static_cast<float>(w);
    // fy runs from 0 at the first row below the chart towards 1 at the bottom, splitting the lower
    // third into ramp, hue band and bars by the 0.4 and 0.8 thresholds.
    const float fy = static_cast<float>(y - chartH) / static_cast<float>(h - chartH);
    if (fy < 0.4f) {
        const float v = 0.02f + 0.86f * fx;  // grey ramp
        return {v, v, v};
    }
    if (fy < 0.8f) {
        // Hue ramp at constant brightness.
        const float a = fx * 6.2831853f;
        // The three cosines are offset by a third of a turn each, so every channel stays within
        // 0.15..0.65 and their mean stays 0.4 across the band.
        return {0.4f + 0.25f * std::cos(a), 0.4f + 0.25f * std::cos(a - 2.0944f),
                0.4f + 0.25f * std::cos(a + 2.0944f)};
    }
    // Bars 32 pixels wide: edges the demosaic must keep.
    const float v = (x / 32) % 2 ? 0.8f : 0.05f;
    return {v, v, v};
}

// Inverts a row-major 3 x 3 matrix by the adjugate: each output is a cofactor, transposed, divided
// by the determinant expanded along the first row. Since every row of kTransform sums to one, its
// inverse also maps (1, 1, 1) to itself, so grey scene values give equal camera values.
void invert3(const double m[9], double out[9]) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
    out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
    out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
    out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
    out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
    out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
    out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
    out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
    out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

// Static sensor description for a w x h RGGB sensor whose colour data agree with the constants
// used to build the mosaic.
CameraMetadata staticMetadata(uint32_t w, uint32_t h) {
    CameraMetadata m;
    const int32_t iw = static_cast<int32_t>(w), ih = static_cast<int32_t>(h);
    const uint8_t no = 0, illuminant1 = 21, illuminant2 = 17, rggb = 0, calibrated = 2;
    const int32_t whiteLevel = kWhiteLevel;
    const camera_metadata_rational_t identity[9] = {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1},
                                                    {0, 1}, {0, 1}, {0, 1}, {1, 1}};
    const camera_metadata_rational_t step = {1, 6};
    m.update(ANDROID_FLASH_INFO_AVAILABLE, &no, 1);
    m.update(ANDROID_SENSOR_INFO_SENSITIVITY_RANGE, std::vector<int32_t>{50, 6400});
    m.update(ANDROID_SENSOR_MAX_ANALOG_SENSITIVITY, std::vector<int32_t>{800});
    // Pixel array and active array both cover the whole frame, and the single optical black region
    // is empty, so the black level comes only from the per-frame dynamic black level.
    m.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, std::vector<int32_t>{iw, ih});
    m.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, std::vector<int32_t>{0, 0, iw, ih});
    m.update(ANDROID_SENSOR_OPTICAL_BLACK_REGIONS, std::vector<int32_t>{0, 0, 0, 0});
    // Outputs of flexible YUV at full size, a smaller one, one wider but shorter; RAW16;
    // the RAW10 input.
    m.update(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
             std::vector<int32_t>{35,     iw / 2, ih / 2, 0,  35, iw, ih, 0,  35, iw + 64,
                                  ih / 2, 0,      32,     iw, ih, 0,  37, iw, ih, 1});
    m.update(ANDROID_SENSOR_REFERENCE_ILLUMINANT1, &illuminant1, 1);
    m.update(ANDROID_SENSOR_REFERENCE_ILLUMINANT2, &illuminant2, 1);
    // Both calibration transforms are identity, so only the colour transforms below shape the
    // colour path.
    for (uint32_t tag :
         {ANDROID_SENSOR_CALIBRATION_TRANSFORM1, ANDROID_SENSOR_CALIBRATION_TRANSFORM2}) {
        m.update(tag, identity, 9);
    }
    // The same matrix under both reference illuminants means any interpolation between them yields
    // kTransform.
    m.update(ANDROID_SENSOR_COLOR_TRANSFORM1, kTransform, 9);
    m.update(ANDROID_SENSOR_COLOR_TRANSFORM2, kTransform, 9);
    m.update(ANDROID_SENSOR_INFO_WHITE_LEVEL, &whiteLevel, 1);
    m.update(ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT, &rggb, 1);
    m.update(ANDROID_LENS_INFO_AVAILABLE_APERTURES, std::vector<float>{1.8f});
    m.update(ANDROID_LENS_INFO_AVAILABLE_FOCAL_LENGTHS, std::vector<float>{4.38f});
    // 17 x 13 matches the per-frame lens shading map filled in frameMetadata.
    m.update(ANDROID_LENS_INFO_SHADING_MAP_SIZE, std::vector<int32_t>{17, 13});
    m.update(ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION, &calibrated, 1);
    // Twelve steps of 1/6 either way give a compensation range of ±2 EV.
    m.update(ANDROID_CONTROL_AE_COMPENSATION_RANGE, std::vector<int32_t>{-12, 12});
    m.update(ANDROID_CONTROL_AE_COMPENSATION_STEP, &step, 1);
    return m;
}

// Per-frame result metadata; apart from the timestamp and the noise profile it is the same for
// every frame.
CameraMetadata frameMetadata(uint32_t index, float noiseSigma) {
    CameraMetadata m;
    const int64_t exposure = kExposureNs;
    // index is promoted to int64_t before the multiply, so large frame numbers do not wrap in 32
    // bits.
    const int64_t timestamp = kFirstTimestampNs + index * kFrameIntervalNs;
    const uint8_t zero = 0, one = 1, converged = 2;
    // Reciprocals of the red, green and blue gains: 1/2, 1/1 and 1/1.625 = 8/13.
    const camera_metadata_rational_t neutral[3] = {{1, 2}, {1, 1}, {8, 13}};
    // Noise as scale and offset of the variance, normalised to the white level.
    const double range = kWhiteLevel - kBlackLevel;
    // With the default sigma of 6, offset = 36 / 4031² ≈ 2.2e-6.
    const double offset = noiseSigma * noiseSigma / (range * range);
    // One (scale, offset) pair per CFA channel; scale is zero because main adds noise of fixed
    // sigma regardless of signal level.
    const double noise[8] = {0.0, offset, 0.0, offset, 0.0, offset, 0.0, offset};
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    m.update(ANDROID_SENSOR_SENSITIVITY, std::vector<int32_t>{100});
    m.update(ANDROID_CONTROL_POST_RAW_SENSITIVITY_BOOST, std::vector<int32_t>{100});
    m.update(ANDROID_FLASH_MODE, &zero, 1);
    m.update(ANDROID_COLOR_CORRECTION_GAINS, kGains, 4);
    m.update(ANDROID_COLOR_CORRECTION_TRANSFORM, kTransform, 9);
    m.update(ANDROID_SENSOR_NEUTRAL_COLOR_POINT, neutral, 3);
    m.update(ANDROID_SENSOR_TIMESTAMP, &timestamp, 1);
    m.update(ANDROID_BLACK_LEVEL_LOCK, &one, 1);
    m.update(ANDROID_STATISTICS_FACE_DETECT_MODE, &zero, 1);
    m.update(ANDROID_STATISTICS_SCENE_FLICKER, &zero, 1);
    m.update(ANDROID_SENSOR_NOISE_PROFILE, noise, 8);
    m.update(ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL,
             std::vector<float>{kBlackLevel, kBlackLevel, kBlackLevel, kBlackLevel});
    // 17 x 13 cells times four channels, all 1.0, so the map applies no shading gain.
    m.update(ANDROID_STATISTICS_LENS_SHADING_MAP, std::vector<float>(17 * 13 * 4, 1.0f));
    m.update(ANDROID_LENS_FOCUS_DISTANCE, std::vector<float>{0.25f});
    m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, std::vector<int32_t>{0});
    m.update(ANDROID_CONTROL_AE_MODE, &one, 1);
    m.update(ANDROID_CONTROL_AE_LOCK, &zero, 1);
    m.update(ANDROID_CONTROL_AE_STATE, &converged, 1);
    m.update(ANDROID_CONTROL_AE_PRECAPTURE_TRIGGER, &zero, 1);
    m.update(ANDROID_CONTROL_AE_REGIONS, std::vector<int32_t>{0, 0, 0, 0, 0});
    return m;
}

// Truncates any existing file. The result reflects the stream state after close, so a failed open
// or write, or a failed close, each give false.
bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

int usage() {
    fprintf(stderr,
            "usage: halvo_make_burst DIR [--frames N] [--size WxH] [--noise SIGMA] "
            "[--seed S]\n");
    // Exit status 2 marks bad arguments; main uses 1 for write failures.
    return 2;
}

}  // namespace

// Parses and validates the options, creates the directory, builds the noiseless mosaic and golden
// image once, then writes noisy frames and finally both metadata files.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string dir = argv[1];
    uint32_t frames = 4, w = 4048, h = 3036, seed = 80;
    float sigma = 6.0f;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Every option takes a value, so an option in last position with nothing after it is
        // rejected.
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--frames") {
            // strtoul without an end check turns non-numeric text into 0, which the range check
            // below rejects for --frames.
            frames = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        } else if (a == "--size") {
            if (sscanf(v, "%ux%u", &w, &h) != 2) return usage();
        } else if (a == "--noise") {
            sigma = strtof(v, nullptr);
        } else if (a == "--seed") {
            seed = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        } else {
            return usage();
        }
    }
    // Limits: 1 to 64 frames, at least 32 x 24 pixels, width a multiple of 4, even height so the
    // RGGB quads are whole, and sigma not negative.
    if (frames == 0 || frames > 64 || w < 32 || h < 24 || w % 4 || h % 2 || sigma < 0) {
        return usage();
    }
    if (dir.back() != '/') dir += "/";
    // Creates every prefix that ends before a slash, starting the search at index 1 so a leading
    // '/' does not produce an empty path; "out/a/" gives mkdir("out") then mkdir("out/a"). mkdir
    // errors, such as an existing directory, are ignored; a real failure shows up when the files
    // are written.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        mkdir(dir.substr(0, slash).c_str(), 0755);
    }

    double transform[9], inverse[9];
    for (int i = 0; i < 9; ++i) {
        transform[i] = static_cast<double>(kTransform[i].numerator) / kTransform[i].denominator;
    }
    invert3(transform, inverse);

    // The noiseless sensor image (RGGB) and the golden image, from the scene.
    std::vector<float> clean(size_t{w} * h);
    std::vector<uint8_t> golden(size_t{w} * h * 3);
    const float range = kWhiteLevel - kBlackLevel;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb s = scene(x, y, w, h);
            uint8_t* g = &golden[(size_t{y} * w + x) * 3];
            g[0] = halvo_sim::encodeSrgb(s.r);
            g[1] = halvo_sim::encodeSrgb(s.g);
            g[2] = halvo_sim::encodeSrgb(s.b);
            // Bayer position index: 0 at even row and even column (R), 1 and 2 the two greens, 3
            // at odd row and odd column (B); channel picks the matching row of the inverse
            // transform.
            const int color = static_cast<int>((y & 1) * 2 + (x & 1));
            const int channel = color == 0 ? 0 : color == 3 ? 2 : 1;
            const double* row = inverse + 3 * channel;
            const double camera = row[0] * s.r + row[1] * s.g + row[2] * s.b;
            // Dividing by the gain undoes the white balance the frame metadata states. Grey 0.58
            // on an R site: 64 + 0.58 / 2 * 4031 ≈ 1233; on a B site: 64 + 0.58 / 1.625 * 4031 ≈
            // 1503.
            clean[size_t{y} * w + x] =
                    kBlackLevel + static_cast<float>(camera / kGains[color]) * range;
        }
    }
    // The golden image is written before any frame, so a failure here leaves no frames behind.
    if (halvo_client_utils::writePpmFile(dir + "golden.ppm", w, h, golden) != 0) {
        fprintf(stderr, "halvo_make_burst: cannot write %sgolden.ppm\n", dir.c_str());
        return 1;
    }

    // A single generator seeded once makes frames differ from each other while the same seed
    // reproduces the same burst.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    std::string payload;
    std::vector<uint16_t> samples(clean.size());
    for (uint32_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < clean.size(); ++i) {
            const float v = std::round(clean[i] + noise(random));
            // Rounded, then clamped to 0..4095, so noise below black or above white cannot wrap
            // the unsigned sample.
            samples[i] = static_cast<uint16_t>(std::min<float>(kWhiteLevel, std::max(0.0f, v)));
        }
        char name[64];
        // Three digits, zero-padded: frame 7 is burst_007.dng, enough for the 64-frame limit.
        snprintf(name, sizeof(name), "burst_%03u.dng", f);
        if (vp::writeDng(dir + name, w, h, 16, 1, samples, kWhiteLevel) != 0) {
            fprintf(stderr, "halvo_make_burst: cannot write %s%s\n", dir.c_str(), name);
            return 1;
        }
        // Each frame's metadata block is appended under its own heading, and the payload file is
        // written once all frames exist.
        payload +=
                "Result frame " + std::to_string(f) + ":\n" + frameMetadata(f, sigma).toString(2);
    }
    // The two metadata files are written last; either failing gives exit status 1.
    if (!writeText(dir + "static_metadata_hal3.txt",
                   "Static metadata:\n" + staticMetadata(w, h).toString(2)) ||
        !writeText(dir + "payload_burst_actual_hal3.txt", payload)) {
        fprintf(stderr, "halvo_make_burst: cannot write the metadata files\n");
        return 1;
    }
    return 0;
}
