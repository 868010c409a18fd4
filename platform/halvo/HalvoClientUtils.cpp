/*
 * Converts a stream buffer to 8-bit RGB and writes, reads and compares binary PPM (P6) files.
 * renderRgb checks the stream's layout and the buffer's size, then turns NV21 (YCRCB_420_SP) into
 * colour and RAW16 or RAW10 into grey. writePpm chains renderRgb and writePpmFile; comparePpm
 * reads a golden PPM that must have the stream's size, renders the buffer the same way and reports
 * the mean absolute difference as a fraction of 255. Errors come back as negative errno values.
 */
#include "halvo/HalvoClientUtils.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <system/graphics.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <memory>

#include "halvo/HalvoStreams.h"

namespace halvo_client_utils {

namespace {

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// BT.601 full range, in fixed point.
void yuvToRgb(int y, int u, int v, uint8_t* rgb) {
    // The coefficients are scaled by 65536 and 32768 is added before the shift to round to the
    // nearest value; with u = v = 128, d and e are 0, so all three channels equal y.
    const int d = u - 128, e = v - 128;
    rgb[0] = clamp8(y + ((91881 * e + 32768) >> 16));
    rgb[1] = clamp8(y - ((22554 * d + 46802 * e + 32768) >> 16));
    rgb[2] = clamp8(y + ((116130 * d + 32768) >> 16));
}

}  // namespace

int renderRgb(const qocamera::StreamConfiguration& config, const qocamera::StreamBuffer& buffer,
              std::vector<uint8_t>* rgb) {
    std::string why;
    // checkLayout guarantees the plane count and strides that the loops below rely on, and the
    // size check guarantees every row they read lies inside the buffer.
    if (rgb == nullptr || buffer.data == nullptr || !halvo_streams::checkLayout(config, &why) ||
        buffer.dataSize < qocamera::streamBufferSize(config)) {
        return -EINVAL;
    }
    const uint32_t w = config.image.width, h = config.image.height;
    const uint8_t* data = static_cast<const uint8_t*>(buffer.data);
    const auto& planes = config.image.planes;
    rgb->resize(size_t{w} * h * 3);
    uint8_t* out = rgb->data();
    switch (config.image.format) {
        case HAL_PIXEL_FORMAT_YCRCB_420_SP: {
            const uint8_t* luma = data;
            // The chroma plane starts after the whole luma plane, padding rows included: for a
            // tight 64x48 frame that is 64 * 48 = 3072 bytes in.
            const uint8_t* chroma = data + size_t{planes[0].stride} * planes[0].scanline;
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = luma + size_t{y} * planes[0].stride;
                // One chroma row serves two luma rows.
                const uint8_t* vu = chroma + size_t{y / 2} * planes[1].stride;
                for (uint32_t x = 0; x < w; ++x) {
                    // x & ~1 picks the same pair for x and x + 1; NV21 stores V before U, so
                    // pair[1] is U and pair[0] is V.
                    const uint8_t* pair = vu + (x & ~1u);
                    yuvToRgb(row[x], pair[1], pair[0], out + (size_t{y} * w + x) * 3);
                }
            }
            return 0;
        }
        case HAL_PIXEL_FORMAT_RAW16:
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = data + size_t{y} * planes[0].stride;
                for (uint32_t x = 0; x < w; ++x) {
                    uint16_t v;
                    // memcpy avoids an unaligned load and reads in host byte order; the shift maps
                    // 10-bit values to 8 bits, so 102 becomes 25, and anything above 1023 clamps
                    // at 255.
                    memcpy(&v, row + 2 * x, 2);
                    memset(out + (size_t{y} * w + x) * 3, clamp8(v >> 2), 3);
                }
            }
            return 0;
        case HAL_PIXEL_FORMAT_RAW10:
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = data + size_t{y} * planes[0].stride;
                for (uint32_t x = 0; x < w; ++x) {
                    // RAW10 packs four pixels in five bytes whose first four hold each pixel's
                    // high eight bits; the fifth byte is skipped. For x = 5 the byte read is 5 + 1
                    // = 6.
                    memset(out + (size_t{y} * w + x) * 3, row[(x / 4) * 5 + x % 4], 3);
                }
            }
            return 0;
    }
    // checkLayout refuses every other format, so this is only a fallback.
    return -EINVAL;
}

int writePpmFile(const std::string& path, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& rgb) {
    if (rgb.size() != size_t{width} * height * 3) return -EINVAL;
    // The "e" mode flag opens the file close-on-exec.
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr) return -errno;
    bool ok = fprintf(f, "P6\n%u %u\n255\n", width, height) > 0 &&
              fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    // A failed write may leave errno at 0, so EIO is reported then; a fclose error only counts if
    // writing succeeded, so the first error is kept.
    int err = ok ? 0 : errno ? errno : EIO;
    if (fclose(f) != 0 && ok) err = errno;
    return -err;
}

// An expected width or height of 0 accepts any size; *width and *height are set only on success.
int readPpm(const std::string& path, uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgb,
            uint32_t expectWidth, uint32_t expectHeight) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -ENOENT;
    // Header: "P6", width, height, maximum value, each after white space or # comments.
    auto next = [&in](std::string* token) {
        token->clear();
        int c;
        while ((c = in.get()) != EOF) {
            if (c == '#') {
                while ((c = in.get()) != EOF && c != '\n') {
                }
                continue;
            }
            if (isspace(c)) {
                // A token ends at white space, so one that reaches end of file fails; the single
                // white space byte after the maximum value is consumed, so the pixel data starts
                // right after it.
                if (!token->empty()) return true;
                continue;
            }
            *token += static_cast<char>(c);
            // Tokens longer than ten characters are refused.
            if (token->size() > 10) return false;
        }
        return false;
    };
    std::string magic, ws, hs, ms;
    if (!next(&magic) || magic != "P6" || !next(&ws) || !next(&hs) || !next(&ms)) return -EINVAL;
    auto number = [](const std::string& s, uint32_t* v) {
        // Only plain digits from 1 to 65535 pass, so w * h * 3 stays well inside 64 bits.
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
        unsigned long n = strtoul(s.c_str(), nullptr, 10);
        if (n == 0 || n > 65535) return false;
        *v = static_cast<uint32_t>(n);
        return true;
    };
    uint32_t w, h, maxval;
    // A maximum of 255 means one byte per sample, which is all that is read.
    if (!number(ws, &w) || !number(hs, &h) || !number(ms, &maxval) || maxval != 255) {
        return -EINVAL;
    }
    // The declared size is checked against what is expected and what the file holds before
    // anything is allocated for it.
    if ((expectWidth != 0 && w != expectWidth) || (expectHeight != 0 && h != expectHeight)) {
        return -EINVAL;
    }
    const std::streamoff start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // The bytes after the header must cover w * h * 3, 9216 for 64x48; extra bytes after that are
    // ignored.
    if (start < 0 || end < start || static_cast<uint64_t>(end - start) < uint64_t{w} * h * 3) {
        return -EINVAL;
    }
    in.seekg(start);
    rgb->resize(size_t{w} * h * 3);
    if (!in.read(reinterpret_cast<char*>(rgb->data()), static_cast<std::streamsize>(rgb->size()))) {
        return -EINVAL;
    }
    *width = w;
    *height = h;
    return 0;
}

int writePpm(const std::string& path, const qocamera::StreamConfiguration& config,
             const qocamera::StreamBuffer& buffer) {
    std::vector<uint8_t> rgb;
    int res = renderRgb(config, buffer, &rgb);
    if (res != 0) return res;
    return writePpmFile(path, config.image.width, config.image.height, rgb);
}

int comparePpm(const std::string& goldenPath, const qocamera::StreamConfiguration& config,
               const qocamera::StreamBuffer& buffer, float* diffRatio) {
    if (diffRatio == nullptr) return -EINVAL;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> golden, rgb;
    // The golden image must have the stream's size, so golden and rgb have the same length and are
    // compared byte by byte.
    int res = readPpm(goldenPath, &w, &h, &golden, config.image.width, config.image.height);
    if (res != 0) return res;
    res = renderRgb(config, buffer, &rgb);
    if (res != 0) return res;
    uint64_t sum = 0;
    for (size_t i = 0; i < rgb.size(); ++i) sum += std::abs(int{rgb[i]} - int{golden[i]});
    *diffRatio = static_cast<float>(static_cast<double>(sum) / rgb.size() / 255.0);
    return 0;
}

}  // namespace halvo_client_utils
