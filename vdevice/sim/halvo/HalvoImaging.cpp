/*
 * Turns a burst of RAW10 sensor frames into output images for the simulated pipeline.
 * sensorInfoFrom and frameParamsFrom read the sensor description and the per-capture black levels,
 * gains and colour transform from camera metadata. mergeRaw10 averages the burst into one float
 * plane on the 10-bit scale. renderNv21 black-corrects, white-balances, demosaics,
 * colour-transforms, tone-maps and scales that plane into an NV21 buffer, splitting the rows
 * across threads. writeRaw16 copies the same plane out unprocessed as 16-bit samples. The render
 * bands only read the merged plane, the balanced copy and the tone table, and each band writes its
 * own output rows.
 */
#include "HalvoImaging.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace halvo_sim {

// Refuses a pixel array that is not two int32s or lies outside 4..16384 by 2..16384. A width of at
// least 4 gives mergeRaw10 at least one whole group of four pixels, and a height of at least 2
// gives a full 2x2 colour pattern.
int sensorInfoFrom(const CameraMetadata& m, SensorInfo* info) {
    auto size = m.find(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE);
    if (size.count != 2 || size.type != TYPE_INT32 || size.data.i32[0] < 4 ||
        size.data.i32[1] < 2 || size.data.i32[0] > 16384 || size.data.i32[1] > 16384) {
        return -EINVAL;
    }
    info->width = static_cast<uint32_t>(size.data.i32[0]);
    info->height = static_cast<uint32_t>(size.data.i32[1]);
    auto cfa = m.find(ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT);
    // A missing or malformed arrangement falls back to 0. Any value above the BGGR constant is
    // refused on the next line, so patternOf only sees 0..3 from here.
    info->cfa = cfa.count == 1 && cfa.type == TYPE_BYTE ? cfa.data.u8[0] : 0;
    if (info->cfa > ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_BGGR) return -EINVAL;
    auto white = m.find(ANDROID_SENSOR_INFO_WHITE_LEVEL);
    // A missing or non-positive white level becomes 1023, the RAW10 maximum, which makes
    // renderNv21's toRaw10 factor exactly 1.
    info->whiteLevel = white.count == 1 && white.type == TYPE_INT32 && white.data.i32[0] > 0
                               ? white.data.i32[0]
                               : 1023;
    auto active = m.find(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE);
    if (active.count == 4 && active.type == TYPE_INT32) {
        std::copy(active.data.i32, active.data.i32 + 4, info->active);
    } else {
        // Without an active array, the whole pixel array is active: origin 0,0 and the full width
        // and height.
        info->active[0] = info->active[1] = 0;
        info->active[2] = static_cast<int32_t>(info->width);
        info->active[3] = static_cast<int32_t>(info->height);
    }
    return 0;
}

FrameParams frameParamsFrom(const CameraMetadata& m) {
    FrameParams p;
    auto black = m.find(ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL);
    // Only exactly four entries replace the defaults; any other count leaves them as they are.
    if (black.count == 4) std::copy(black.data.f, black.data.f + 4, p.black);
    auto gains = m.find(ANDROID_COLOR_CORRECTION_GAINS);
    if (gains.count == 4) std::copy(gains.data.f, gains.data.f + 4, p.gains);
    auto t = m.find(ANDROID_COLOR_CORRECTION_TRANSFORM);
    if (t.count == 9) {
        for (int i = 0; i < 9; ++i) {
            // A zero denominator gives 0 for that element; otherwise, for example, 3/2 gives 1.5.
            p.transform[i] = t.data.r[i].denominator != 0
                                     ? static_cast<float>(t.data.r[i].numerator) /
                                               static_cast<float>(t.data.r[i].denominator)
                                     : 0.0f;
        }
    }
    return p;
}

float srgbCurve(float linear) {
    const float v = std::min(1.0f, std::max(0.0f, linear));
    // Piecewise sRGB encoding: linear up to 0.0031308 and a 1/2.4 power above it. For example, 0.5
    // gives about 0.735, which is 187.5 after scaling.
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return e * 255.0f;
}

// Rounds to the nearest integer, so 0.5 encodes as 188. The curve clamps its input, so the result
// stays within 0..255.
uint8_t encodeSrgb(float linear) { return static_cast<uint8_t>(std::lround(srgbCurve(linear))); }

// Full-range BT.601 with chroma centred on 128. White (255,255,255) gives Y 255, U 128 and V 128,
// because the coefficients of each chroma row sum to 0.
void rgbToYuv(float r, float g, float b, float* y, float* u, float* v) {
    *y = 0.299f * r + 0.587f * g + 0.114f * b;
    *u = -0.168736f * r - 0.331264f * g + 0.5f * b + 128.0f;
    *v = 0.5f * r - 0.418688f * g - 0.081312f * b + 128.0f;
}

void mergeRaw10(const std::vector<const uint8_t*>& frames, uint32_t width, uint32_t height,
                uint32_t stride, std::vector<float>* merged) {
    // The output is zeroed to width*height first, so an empty burst yields an all-zero plane.
    merged->assign(size_t{width} * height, 0.0f);
    if (frames.empty()) return;
    std::vector<uint16_t> sums(size_t{width} * height, 0);
    std::vector<uint32_t> wide;
    // 64 frames of 1023 fit 16 bits.
    const bool narrow = frames.size() <= 64;
    // Bursts of more than 64 frames accumulate in 32-bit sums instead; only one of the two buffers
    // is ever indexed.
    if (!narrow) wide.assign(size_t{width} * height, 0);
    for (const uint8_t* frame : frames) {
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = frame + size_t{y} * stride;
            const size_t base = size_t{y} * width;
            // RAW10 packs four pixels into five bytes. Bytes 0..3 hold each pixel's high eight
            // bits, and byte 4 holds the low two bits of all four, with pixel j at bits 2j..2j+1.
            // Columns past the last whole group of four stay 0.
            for (uint32_t g = 0; g < width / 4; ++g) {
                const uint8_t* p = row + 5 * g;
                const uint8_t low = p[4];
                for (int j = 0; j < 4; ++j) {
                    // For example, p[j] 0xFF with low bits 3 gives 1023, and 0x80 with low bits 0
                    // gives 512.
                    const uint16_t v = static_cast<uint16_t>(p[j] << 2 | ((low >> (2 * j)) & 3));
                    if (narrow) {
                        sums[base + 4 * g + j] += v;
                    } else {
                        wide[base + 4 * g + j] += v;
                    }
                }
            }
        }
    }
    // Dividing by the frame count gives the per-pixel mean, still on the 10-bit scale: two frames
    // of 1000 and 1002 give 1001.
    const float scale = 1.0f / static_cast<float>(frames.size());
    float* out = merged->data();
    for (size_t i = 0; i < merged->size(); ++i) {
        out[i] = static_cast<float>(narrow ? sums[i] : wide[i]) * scale;
    }
}

namespace {

// Colour of a position for the arrangement: 0 R, 1 G in a red row, 2 G in a blue row, 3 B.
struct Pattern {
    uint32_t dx, dy;
    // (dx, dy) shifts the pattern's origin so that the colour at (0,0) matches the arrangement.
    // For example, dx 1 and dy 0 make (0,0) colour 1, green in a red row.
    int color(uint32_t x, uint32_t y) const {
        return static_cast<int>(((y + dy) & 1) * 2 + ((x + dx) & 1));
    }
};

Pattern patternOf(uint8_t cfa) {
    static const Pattern kPatterns[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // The clamp keeps the index inside the four-entry table for any byte passed in.
    return kPatterns[std::min<uint8_t>(cfa, 3)];
}

}  // namespace

void renderNv21(const std::vector<float>& merged, const SensorInfo& sensor,
                const FrameParams& params, const int32_t cropIn[4],
                const qocamera::StreamConfiguration& stream, uint8_t* out) {
    const uint32_t W = sensor.width, H = sensor.height;
    const Pattern pattern = patternOf(sensor.cfa);

    // Black level and white balance, in sensor positions; white is 1023 after RAW10 scaling.
    const float toRaw10 = 1023.0f / static_cast<float>(sensor.whiteLevel);
    // For each 2x2 position p (x = p&1, y = p>>1), black is converted to the RAW10 scale and the
    // scale maps black..1023 onto 0..gain. For example, white level 4095 and black 256 give a
    // black of about 64 and a scale of about 1/959, so a sample of 1023 with unit gain becomes
    // about 1.0.
    float offset[4], scale[4];
    for (int p = 0; p < 4; ++p) {
        const uint32_t x = p & 1, y = p >> 1;
        const float black = params.black[p] * toRaw10;
        offset[p] = black;
        // The gain is chosen by the colour at the position, so the gains stay in R, G even, G odd,
        // B order whatever the arrangement.
        scale[p] = params.gains[pattern.color(x, y)] / std::max(1.0f, 1023.0f - black);
    }
    std::vector<float> balanced(merged.size());
    for (uint32_t y = 0; y < H; ++y) {
        const float* src = merged.data() + size_t{y} * W;
        float* dst = balanced.data() + size_t{y} * W;
        // Uses the same position index as the tables above: row parity times 2 plus column parity.
        const int row = static_cast<int>(y & 1) * 2;
        for (uint32_t x = 0; x < W; ++x) {
            const int p = row + static_cast<int>(x & 1);
            dst[x] = (src[x] - offset[p]) * scale[p];
        }
    }

    // Reflection by two keeps the colour of a position at the borders.
    auto at = [&](int64_t x, int64_t y) {
        // Stepping by two keeps the colour: x = -1 reads x = 1, which has the same colour. It
        // corrects only one step out of range, which is as far as the demosaic reaches, and the
        // minimum 4x2 array keeps the result inside it.
        if (x < 0) x += 2;
        if (x >= W) x -= 2;
        if (y < 0) y += 2;
        if (y >= H) y -= 2;
        return balanced[static_cast<size_t>(y) * W + static_cast<size_t>(x)];
    };
    // Bilinear demosaic at one position; away from the borders without the reflection.
    auto demosaic = [&](int64_t x, int64_t y, float rgb[3]) {
        const int c = pattern.color(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        float v, n, s, w, e, nw, ne, sw, se;
        // Interior positions read their 3x3 neighbourhood directly; border positions go through
        // at().
        if (x > 0 && y > 0 && x + 1 < W && y + 1 < H) {
            const float* row = balanced.data() + static_cast<size_t>(y) * W + x;
            const float* up = row - W;
            const float* down = row + W;
            v = row[0], w = row[-1], e = row[1], n = up[0], s = down[0];
            nw = up[-1], ne = up[1], sw = down[-1], se = down[1];
        } else {
            v = at(x, y), w = at(x - 1, y), e = at(x + 1, y), n = at(x, y - 1), s = at(x, y + 1);
            nw = at(x - 1, y - 1), ne = at(x + 1, y - 1), sw = at(x - 1, y + 1);
            se = at(x + 1, y + 1);
        }
        // These are the bilinear estimates. At red and blue sites, the four edge neighbours give
        // green and the four diagonals give the opposite colour. At green sites, the horizontal
        // pair and the vertical pair give red or blue, depending on the row.
        const float cross = (w + e + n + s) * 0.25f;
        const float diag = (nw + ne + sw + se) * 0.25f;
        const float horiz = (w + e) * 0.5f;
        const float vert = (n + s) * 0.5f;
        switch (c) {
            case 0:
                rgb[0] = v, rgb[1] = cross, rgb[2] = diag;
                break;
            case 3:
                rgb[0] = diag, rgb[1] = cross, rgb[2] = v;
                break;
            case 1:  // green in a red row
                rgb[0] = horiz, rgb[1] = v, rgb[2] = vert;
                break;
            default:  // green in a blue row
                rgb[0] = vert, rgb[1] = v, rgb[2] = horiz;
                break;
        }
    };

    // Crop region within the active array; an empty or outside one means the whole array.
    int64_t crop[4] = {cropIn[0], cropIn[1], cropIn[2], cropIn[3]};
    const int32_t* act = sensor.active;
    // For example, a crop of {0,0,0,0}, or one whose right edge passes the active width, falls
    // back to the whole active array.
    if (crop[2] <= 0 || crop[3] <= 0 || crop[0] < 0 || crop[1] < 0 || crop[0] + crop[2] > act[2] ||
        crop[1] + crop[3] > act[3]) {
        crop[0] = crop[1] = 0;
        crop[2] = act[2];
        crop[3] = act[3];
    }
    // Adding the active array's origin turns crop coordinates into pixel array coordinates; a
    // negative origin counts as 0.
    const int64_t left = std::max<int64_t>(0, act[0]) + crop[0];
    const int64_t top = std::max<int64_t>(0, act[1]) + crop[1];

    // The tone curve, unrounded, at 4096 steps with linear interpolation between them.
    std::vector<float> lut(4097);
    // The table has 4097 entries so that index i+1 exists for every i below 4096.
    for (size_t i = 0; i < lut.size(); ++i) lut[i] = srgbCurve(static_cast<float>(i) / 4096.0f);
    auto tone = [&](float linear) {
        const float v = std::min(1.0f, std::max(0.0f, linear)) * 4096.0f;
        const size_t i = static_cast<size_t>(v);
        const float f = v - static_cast<float>(i);
        // Linear 0.5 gives v 2048.0, i 2048 and f 0, so lut[2048]. Only a clamped value of 1
        // reaches i 4096, and that case reads the last entry directly.
        return i >= 4096 ? lut[4096] : lut[i] + f * (lut[i + 1] - lut[i]);
    };

    const uint32_t outW = stream.image.width, outH = stream.image.height;
    const auto& planes = stream.image.planes;
    uint8_t* luma = out;
    // The chroma plane starts right after the luma plane's stride*scanline bytes. It holds
    // interleaved V and U, one row for every two luma rows.
    uint8_t* chroma = out + size_t{planes[0].stride} * planes[0].scanline;
    const float* m = params.transform;
    // Source position of every output column and row, nearest sample.
    std::vector<int64_t> columns(outW), rows(outH);
    for (uint32_t x = 0; x < outW; ++x) {
        // This is nearest-sample scaling. For example, a crop width of 4000 from left 0 with outW
        // 1920 maps column 1919 to 3997. The min keeps the source inside the pixel array.
        columns[x] = std::min<int64_t>(W - 1, left + int64_t{x} * crop[2] / outW);
    }
    for (uint32_t y = 0; y < outH; ++y) {
        rows[y] = std::min<int64_t>(H - 1, top + int64_t{y} * crop[3] / outH);
    }
    auto renderRows = [&](uint32_t firstRow, uint32_t endRow) {
        // Each step covers a 2x2 output block: it writes four luma samples and averages their U
        // and V into one chroma pair.
        for (uint32_t oy = firstRow; oy < endRow; oy += 2) {
            for (uint32_t ox = 0; ox < outW; ox += 2) {
                float su = 0, sv = 0;
                for (uint32_t k = 0; k < 4; ++k) {
                    const uint32_t px = ox + (k & 1), py = oy + (k >> 1);
                    const int64_t sx = columns[px];
                    const int64_t sy = rows[py];
                    float cam[3];
                    demosaic(sx, sy, cam);
                    // The colour transform acts on the linear demosaiced values, before the tone
                    // curve.
                    const float r = tone(m[0] * cam[0] + m[1] * cam[1] + m[2] * cam[2]);
                    const float g = tone(m[3] * cam[0] + m[4] * cam[1] + m[5] * cam[2]);
                    const float b = tone(m[6] * cam[0] + m[7] * cam[1] + m[8] * cam[2]);
                    float y, u, v;
                    rgbToYuv(r, g, b, &y, &u, &v);
                    luma[size_t{py} * planes[0].stride + px] =
                            static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, y + 0.5f)));
                    su += u;
                    sv += v;
                }
                // Writes chroma row oy/2 at byte ox, V first and then U, each rounded and clamped
                // to 0..255.
                uint8_t* vu = chroma + size_t{oy / 2} * planes[1].stride + ox;
                vu[0] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, sv / 4 + 0.5f)));
                vu[1] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, su / 4 + 0.5f)));
            }
        }
    };
    // Bands of rows (even counts, for the chroma rows) on the cores there are.
    const uint32_t bands = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    // Bands are whole multiples of two rows, so no two threads write the same chroma row. When
    // hardware_concurrency returns 0, the max turns it into one band. For example, outH 1080 with
    // four bands gives 270 rows each: workers start at 270, 540 and 810, and the calling thread
    // renders 0..270.
    const uint32_t bandRows = ((outH / 2 + bands - 1) / bands) * 2;
    std::vector<std::thread> workers;
    for (uint32_t first = bandRows; first < outH; first += bandRows) {
        workers.emplace_back(renderRows, first, std::min(outH, first + bandRows));
    }
    // The calling thread renders the first band itself, then joins every worker, so out is
    // complete when the function returns.
    renderRows(0, std::min(outH, bandRows));
    for (auto& t : workers) t.join();
}

void writeRaw16(const std::vector<float>& merged, const SensorInfo& sensor,
                const qocamera::StreamConfiguration& stream, uint8_t* out) {
    const uint32_t w = stream.image.width, h = stream.image.height;
    const uint32_t stride = stream.image.planes[0].stride;
    // Each row is cleared over w*2 bytes first, so rows and columns beyond the sensor stay zero.
    // Samples are stored in native byte order.
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = out + size_t{y} * stride;
        memset(row, 0, size_t{w} * 2);
        if (y >= sensor.height) continue;
        const float* src = merged.data() + size_t{y} * sensor.width;
        for (uint32_t x = 0; x < std::min(w, sensor.width); ++x) {
            // lround rounds halves away from zero, so a merged 1000.5 becomes 1001.
            const uint16_t v = static_cast<uint16_t>(std::lround(src[x]));
            memcpy(row + 2 * x, &v, 2);
        }
    }
}

}  // namespace halvo_sim
