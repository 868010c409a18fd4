// Reads a recorded burst from one directory. Its DNG files, sorted by path, supply the raw frames,
// and two text files supply static and per-frame camera metadata. Each frame's 16-bit samples are
// scaled by the white level to 10 bits and packed four pixels into five bytes. On x86-64 with AVX2
// and a white level of at least 1023, whole sixteen-pixel steps go through a vector path and a
// lookup table finishes the rest. The metadata text is scanned line by line, and a line holding a
// known key picks a handler from a table. The handler reads the value count after the key line's
// last "[", consumes the following value lines from the same stream and stores the converted
// values under one tag.
#define LOG_TAG "HalvoTestBurstInput"

#include "HalvoTestBurstInput.h"

#include <dirent.h>
#include <errno.h>
#include <log/log.h>
#include <string.h>

#include "dng_reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string_view>

#if defined(__x86_64__)
namespace {

// Broadcast constants for quotient, built once per packRaw10Avx2 call.
struct Divisor {
    __m256 scale;  // 1023 / whiteLevel
    __m256i whiteLevel;
    __m256i whiteLevelMinus1;
};

// x * 1023 / whiteLevel, truncated, for eight samples.
__attribute__((target("avx2"), always_inline)) inline __m256i quotient(__m256i x,
                                                                       const Divisor& d) {
    // The float estimate is truncated, and n is x * 1023 computed as (x << 10) - x. The remainder
    // r = n - q * whiteLevel moves q up or down by one, since the compare masks are -1 where true.
    // With whiteLevel 4095 and x 4095, an estimate of 1022 leaves r = 4095, which is at least
    // whiteLevel, so q becomes 1023.
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(x), d.scale));
    const __m256i n = _mm256_sub_epi32(_mm256_slli_epi32(x, 10), x);
    const __m256i r = _mm256_sub_epi32(n, _mm256_mullo_epi32(q, d.whiteLevel));
    q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(r, d.whiteLevelMinus1));         // r >= wl: one more
    return _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), r));  // r < 0: less
}

// Sixteen pixels a step: s * 1023 / whiteLevel from an estimate made exact by one integer
// correction (16-bit fixed point up to a white level of 32767, float above; both estimates
// are off by less than one while whiteLevel >= 1023); then four pixels into five bytes with
// two byte shuffles per half. Returns the number of four-pixel groups written.
__attribute__((target("avx2"))) uint32_t packRaw10Avx2(uint8_t* dst, uint32_t dstSize,
                                                       const uint16_t* src, uint16_t whiteLevel) {
    // The float scale and the 32-bit constants serve only the path for white levels above 32767.
    const Divisor d = {_mm256_set1_ps(1023.0f / static_cast<float>(whiteLevel)),
                       _mm256_set1_epi32(whiteLevel), _mm256_set1_epi32(whiteLevel - 1)};
    // ceil(2^16 * 1023 / whiteLevel): s * multiplier >> 16 is the quotient or one more.
    const bool narrow = whiteLevel <= 32767;
    // For whiteLevel 4095 this is (67043328 + 4094) / 4095 = 16372, and sample 4095 gives 4095 *
    // 16372 >> 16 = 1023. For 1023 the value would be 65536, which has no 16-bit form; that is why
    // the 1023 case is handled apart.
    const __m256i multiplier = _mm256_set1_epi16(static_cast<int16_t>(
            static_cast<uint16_t>((uint32_t{1023} * 65536 + whiteLevel - 1) / whiteLevel)));
    const __m256i k1023 = _mm256_set1_epi16(1023);
    const __m256i wl16 = _mm256_set1_epi16(static_cast<int16_t>(whiteLevel));
    const __m256i shifts =
            _mm256_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64);
    const __m256i three = _mm256_set1_epi16(3);
    // Per 128-bit half (eight pixels): high bytes 0-3, low bits of 0-3, high bytes 4-7, low
    // bits of 4-7.
    const __m256i pickHigh =
            _mm256_setr_epi8(0, 2, 4, 6, -1, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, 0, 2, 4, 6,
                             -1, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pickLow =
            _mm256_setr_epi8(-1, -1, -1, -1, 0, -1, -1, -1, -1, 4, -1, -1, -1, -1, -1, -1, -1, -1,
                             -1, -1, 0, -1, -1, -1, -1, 4, -1, -1, -1, -1, -1, -1);
    // Counts four-pixel groups and advances by four, i.e. sixteen pixels a step. The loop bound
    // also keeps each sixteen-sample load inside the source, since the caller sized dst from the
    // sample count.
    uint32_t g = 0;
    // Each step stores 16 bytes at 5g and at 5g + 10; the second store must stay inside.
    for (; 5 * uint64_t{g} + 26 <= dstSize; g += 4) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * g));
        __m256i v;
        if (whiteLevel == 1023) {
            v = s;  // the multiplier would be 2^16
        } else if (narrow) {
            // Sixteen lanes at once: an estimate that is exact or one too high, and the
            // remainder, which fits 16 signed bits while whiteLevel < 2^15.
            const __m256i q = _mm256_mulhi_epu16(s, multiplier);
            // The products wrap to 16 bits, but the true remainder fits, so the wrapped difference
            // equals it. A negative r means the estimate was one too high, and the mask adds -1.
            const __m256i r =
                    _mm256_sub_epi16(_mm256_mullo_epi16(s, k1023), _mm256_mullo_epi16(q, wl16));
            v = _mm256_add_epi16(q, _mm256_cmpgt_epi16(_mm256_setzero_si256(), r));
        } else {
            // Each half of eight samples is widened to 32 bits, because above 32767 the remainder
            // no longer fits 16 bits.
            const __m256i q0 = quotient(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(s)), d);
            const __m256i q1 = quotient(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(s, 1)), d);
            // packus interleaves the halves; the permute puts pixels 0-7 and 8-15 together.
            v = _mm256_permute4x64_epi64(_mm256_packus_epi32(q0, q1), 0xD8);
        }
        // Shifting right by 2 leaves the eight high bits of each 10-bit value in its low byte; the
        // shuffle gathers them into the byte slots the existing comment lists.
        const __m256i high = _mm256_shuffle_epi8(_mm256_srli_epi16(v, 2), pickHigh);
        // (v0 & 3) + 4 (v1 & 3) and 16 (v2 & 3) + 64 (v3 & 3) per 32-bit lane, in one step.
        const __m256i pairs = _mm256_madd_epi16(_mm256_and_si256(v, three), shifts);
        // Adding neighbouring 32-bit sums gives each group's low-bits byte, (v0 & 3) | (v1 & 3) <<
        // 2 | (v2 & 3) << 4 | (v3 & 3) << 6. The fields do not overlap, so addition equals the OR
        // used by the scalar path.
        const __m256i groups = _mm256_hadd_epi32(pairs, pairs);
        const __m256i out = _mm256_or_si256(high, _mm256_shuffle_epi8(groups, pickLow));
        // Each 16-byte store writes 10 packed bytes followed by 6 zero bytes. The second store
        // overwrites the first one's spare bytes, and the next step or the scalar tail overwrites
        // the second's.
        uint8_t* d = dst + 5 * g;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(out));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 10), _mm256_extracti128_si256(out, 1));
    }
    // A multiple of four; the caller packs the remaining groups one by one from here.
    return g;
}

}  // namespace
#endif

namespace android {

// A trailing '/' is added when missing, so file names can be appended directly; then the DNG list
// is built.
HalvoTestBurstInput::HalvoTestBurstInput(const std::string& burstDir) : mBurstDir(burstDir) {
    if (mBurstDir.empty() || mBurstDir.back() != '/') mBurstDir += "/";
    findAllDngFilenames();
}

// Keeps names whose last four characters match ".dng" in any case, which also skips "." and "..".
// Sorting by full path fixes the frame index used everywhere else. If the directory cannot be
// opened, the list stays empty.
void HalvoTestBurstInput::findAllDngFilenames() {
    DIR* dir = opendir(mBurstDir.c_str());
    if (dir == nullptr) {
        ALOGE("%s: Cannot open directory: %s", __FUNCTION__, mBurstDir.c_str());
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 4) continue;
        std::string suffix = name.substr(name.size() - 4);
        std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (suffix == ".dng") mDngFilenames.push_back(mBurstDir + name);
    }
    closedir(dir);
    std::sort(mDngFilenames.begin(), mDngFilenames.end());
}

// Only single-plane 16-bit Bayer DNGs are accepted. bufferSize must equal width * height * 10 / 8,
// e.g. 15362160 for 4048x3036. The white level is cast to 16 bits for the conversion.
int HalvoTestBurstInput::loadRaw10BufferFromFile(void* buffer, uint32_t bufferSize,
                                                 const std::string& path) {
    if (buffer == nullptr) {
        ALOGE("%s: buffer cannot be null.", __FUNCTION__);
        return -EINVAL;
    }
    vp::DngFile dng;
    std::string error;
    if (dng.open(path, &error) != 0) {
        ALOGE("%s: %s: %s (%d)", __FUNCTION__, error.c_str(), strerror(EINVAL), -EINVAL);
        return -EINVAL;
    }
    const vp::DngStage1& image = dng.info();
    if (image.pixelType != vp::kDngPixelTypeShort || image.planes != 1) {
        ALOGE("%s: Only 16-bit bayer is supported: type %d, num planes %d.", __FUNCTION__,
              image.pixelType, static_cast<int>(image.planes));
        return -EINVAL;
    }
    const uint32_t width = image.width, height = image.height;
    if (bufferSize != width * height * 10 / 8) {
        ALOGE("%s: DNG buffer size %d doesn't match the specified buffer size %d.", __FUNCTION__,
              static_cast<int>(width * height * 5 / 4), static_cast<int>(bufferSize));
        return -EINVAL;
    }
    std::vector<uint16_t> samples;
    if (dng.readStage1(&samples, &error) != 0) {
        ALOGE("%s: %s: %s: %s (%d)", __FUNCTION__, path.c_str(), error.c_str(), strerror(EINVAL),
              -EINVAL);
        return -EINVAL;
    }
    int rc = convertRaw16ToRaw10(buffer, bufferSize, samples,
                                 static_cast<uint16_t>(image.whiteLevel));
    if (rc != 0) {
        ALOGE("%s: Converting raw16 to raw10 failed: %s (%d)", __FUNCTION__, strerror(-rc), rc);
    }
    return rc;
}

// raw10Size must be ten bytes per eight samples, so 12 samples require 10 bytes and only the first
// 8 pixels are packed. A zero white level is rejected because every path divides by it.
int HalvoTestBurstInput::convertRaw16ToRaw10(void* raw10Dst, uint32_t raw10Size,
                                             const std::vector<uint16_t>& raw16Src,
                                             uint16_t whiteLevel) {
    if (raw10Dst == nullptr) {
        ALOGE("%s: raw10Dst is null", __FUNCTION__);
        return -EINVAL;
    }
    if (raw10Size != (raw16Src.size() / 8) * 10) {
        ALOGE("%s: raw16Src has %zu pixels but raw10Size is %zu.", __FUNCTION__, raw16Src.size(),
              static_cast<size_t>(raw10Size));
        return -EINVAL;
    }
    if (whiteLevel == 0) {
        ALOGE("%s: white level is 0", __FUNCTION__);
        return -EINVAL;
    }
    uint8_t* dst = static_cast<uint8_t*>(raw10Dst);
    const uint16_t* src = raw16Src.data();
    uint32_t done = 0;  // groups of four pixels written
#if defined(__x86_64__)
    // Whole groups by the vector path where the quotient fits it (see packRaw10Avx2).
    if (whiteLevel >= 1023 && __builtin_cpu_supports("avx2")) {
        done = packRaw10Avx2(dst, raw10Size, src, whiteLevel);
    }
#endif
    // Runs when the vector path is unavailable or left a tail of groups.
    if (5 * done < raw10Size) {
        // One division per possible sample instead of one per pixel; the results are the same.
        std::vector<uint16_t> scaled(65536);
        for (uint32_t s = 0; s < scaled.size(); ++s) {
            // Truncating division: with whiteLevel 4095, sample 4095 gives 1023 and sample 2048
            // gives 2095104 / 4095 = 511.
            scaled[s] = static_cast<uint16_t>(s * 1023u / whiteLevel);
        }
        // Each group is four high bytes followed by one byte of low bits, with pixel 0 in bits
        // 0-1. This matches the vector layout.
        for (uint32_t g = done; 5 * g < raw10Size; ++g) {
            const uint32_t v0 = scaled[src[4 * g]], v1 = scaled[src[4 * g + 1]],
                           v2 = scaled[src[4 * g + 2]], v3 = scaled[src[4 * g + 3]];
            uint8_t* out = dst + 5 * g;
            out[0] = static_cast<uint8_t>(v0 >> 2);
            out[1] = static_cast<uint8_t>(v1 >> 2);
            out[2] = static_cast<uint8_t>(v2 >> 2);
            out[3] = static_cast<uint8_t>(v3 >> 2);
            out[4] = static_cast<uint8_t>((v0 & 3) | (v1 & 3) << 2 | (v2 & 3) << 4 | (v3 & 3) << 6);
        }
    }
    return 0;
}

namespace {

// Each character is a delimiter on its own, not a word. Label words spelled only from the set,
// such as the channel names around gains or shading values, vanish in splitting and leave the
// numbers.
constexpr const char* kDefaultDelimiters = " []()/";
constexpr const char* kGainsDelimiters = "RgbChanelVctorGvdB_:,/ {}";
constexpr const char* kTransformDelimiters = "ColrSpaceTnsfm()[], /";
constexpr const char* kRegionsDelimiters = "xywht:()[], ";
constexpr const char* kNoiseDelimiters = "Pair:/[], ";
constexpr const char* kLensShadingDelimiters = "LensShadigMapRGvoB{}()[] ,_:";
// Header that opens each frame's section in the payload file; the frame number follows it.
constexpr const char* kResultFrame = "Result frame";

// Number conversions from a token's leading characters. False for text that does not begin
// with a number and for values outside the target type. std::from_chars takes the common
// forms at once; anything it does not take the same way (a sign or space in front, a hex
// prefix, a value out of range) goes through the C library's conversion, whose rules hold.
bool toInt64(std::string_view token, long long min, long long max, long long* out) {
    long long v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec != std::errc()) {
        const std::string copy(token);
        const char* s = copy.c_str();
        char* end = nullptr;
        errno = 0;
        v = strtoll(s, &end, 10);
        if (end == s || errno == ERANGE) return false;
    }
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

bool toInt32(std::string_view token, int32_t* out) {
    long long v;
    if (!toInt64(token, INT32_MIN, INT32_MAX, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Any int is accepted and only its low eight bits are kept: "300" gives 44 and "-1" gives 255.
bool toByte(std::string_view token, uint8_t* out) {
    long long v;
    if (!toInt64(token, INT_MIN, INT_MAX, &v)) return false;
    *out = static_cast<uint8_t>(v & 0xff);
    return true;
}

// A plain decimal ("-12.0625") whose digits make an exact double and at most 22 decimals:
// mantissa and power of ten are exact doubles, so one division gives the correctly rounded double.
bool plainDecimal(std::string_view t, double* out) {
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = t.data();
    const char* const end = p + t.size();
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    const char* const first = p;
    uint64_t m = 0;
    while (p < end && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + (*p++ - '0');
    const size_t integerDigits = static_cast<size_t>(p - first);
    size_t scale = 0;
    if (p < end && *p == '.') {
        const char* const fraction = ++p;
        while (p < end && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + (*p++ - '0');
        scale = static_cast<size_t>(p - fraction);
    }
    // Up to 19 digits cannot overflow; the mantissa must also be an exact double.
    if (p != end || integerDigits + scale == 0 || integerDigits + scale > 19 || scale > 22 ||
        m > (uint64_t{1} << 53)) {
        return false;
    }
    const double v = static_cast<double>(m) / kPowers[scale];
    *out = negative ? -v : v;
    return true;
}

// The same for a float: the double, rounded to float, is the correctly rounded float unless
// it lies exactly halfway between two floats (then the C library decides).
bool plainDecimal(std::string_view t, float* out) {
    double d;
    if (!plainDecimal(t, &d)) return false;
    const double a = std::fabs(d);
    // Values outside the normal float range are left to strtof, so its overflow and underflow
    // rules apply.
    if (a != 0 && (a < FLT_MIN || a > FLT_MAX)) return false;
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    // For a normal float, the low 29 of the double's 52 fraction bits are the ones the float
    // drops. Exactly 1 << 28 there means halfway, where a double-then-float rounding could differ
    // from direct rounding.
    if ((bits & ((uint64_t{1} << 29) - 1)) == (uint64_t{1} << 28)) return false;
    *out = static_cast<float>(d);
    return true;
}

template <typename T>
bool toReal(std::string_view token, T (*convert)(const char*, char**), T* out) {
    if (plainDecimal(token, out)) return true;
    T v{};
    const char* end = token.data() + token.size();
    const auto r = std::from_chars(token.data(), end, v);
    if (r.ec == std::errc() && (r.ptr == end || (*r.ptr != 'x' && *r.ptr != 'X'))) {
        *out = v;
        return true;
    }
    const std::string copy(token);
    const char* s = copy.c_str();
    char* stop = nullptr;
    errno = 0;
    v = convert(s, &stop);
    if (stop == s || (errno == ERANGE && std::isinf(v))) return false;
    *out = v;
    return true;
}

bool toDouble(std::string_view token, double* out) { return toReal<double>(token, strtod, out); }

bool toFloat(std::string_view token, float* out) { return toReal<float>(token, strtof, out); }

// A delimiter set as a table, for splitting long value lines quickly.
class Delimiters {
  public:
    // Characters are indexed as unsigned bytes, so bytes above 127 land in the upper half of the
    // table.
    explicit Delimiters(const char* set) {
        for (const char* c = set; *c; ++c) mIs[static_cast<unsigned char>(*c)] = true;
    }
    // The pieces of `line` between delimiters; they point into `line`.
    void split(std::string_view line, std::vector<std::string_view>* out) const {
        out->clear();
        size_t i = 0;
        const size_t n = line.size();
        while (true) {
            while (i < n && is(line[i])) ++i;
            if (i == n) return;
            const size_t start = i;
            while (i < n && !is(line[i])) ++i;
            out->push_back(line.substr(start, i - start));
        }
    }

  private:
    bool is(char c) const { return mIs[static_cast<unsigned char>(c)]; }
    bool mIs[256] = {};
};

bool contains(const std::string& line, const char* key) {
    return line.find(key) != std::string::npos;
}

// The one value line of a key whose value is a word; false, with the log line, at the end.
bool readValueLine(const char* caller, std::istream* file, const std::string& keyLine,
                   std::string* line) {
    if (std::getline(*file, *line)) return true;
    ALOGE("%s: Cannot find the value for %s", caller, keyLine.c_str());
    return false;
}

}  // namespace

// Appends to entries without clearing it. The result looks at the whole vector, so only a vector
// that is still empty after splitting gives -EINVAL; both callers pass an empty one.
int HalvoTestBurstInput::extractEntries(std::vector<std::string>* entries, std::string line,
                                        const char* delimiters) {
    if (entries == nullptr) return -EINVAL;
    std::vector<std::string_view> tokens;
    Delimiters(delimiters ? delimiters : kDefaultDelimiters).split(line, &tokens);
    for (std::string_view t : tokens) entries->emplace_back(t);
    return entries->empty() ? -EINVAL : 0;
}

// Reads the digits after the last '[' and its following spaces, so "key [4]" gives 4. -1 means the
// line has no '['. A missing or oversized count gives -EINVAL, which callers tell apart by testing
// for values below -1.
int HalvoTestBurstInput::getNumEntriesFromLine(const std::string& line) {
    size_t bracket = line.rfind('[');
    if (bracket == std::string::npos) return -1;
    size_t pos = line.find_first_not_of(' ', bracket + 1);
    if (pos == std::string::npos || !isdigit(static_cast<unsigned char>(line[pos]))) {
        ALOGE("%s: No value count after \"[\" in line: %s", __FUNCTION__, line.c_str());
        return -EINVAL;
    }
    long long count = 0;
    for (; pos < line.size() && isdigit(static_cast<unsigned char>(line[pos])); ++pos) {
        count = count * 10 + (line[pos] - '0');
        if (count > INT_MAX) {
            ALOGE("%s: Value count out of range in line: %s", __FUNCTION__, line.c_str());
            return -EINVAL;
        }
    }
    return static_cast<int>(count);
}

// Reads value lines until the key line's count is reached (exactly one line without a count),
// converting `tokensPerValue` tokens into each value. 1 when the key line announces no values:
// then nothing is read, and nothing is to be stored.
template <typename T, typename Convert>
int HalvoTestBurstInput::loadValues(const char* caller, std::istream* file,
                                    const std::string& keyLine, const char* delimiters,
                                    size_t tokensPerValue, Convert convert,
                                    std::vector<T>* values) {
    // n counts converted values, not tokens or lines. For "[4]" with value lines "1 2" and "3 4",
    // two lines are read. A line that carries the total past n never matches the exact count, so
    // reading continues until the file ends and fails.
    if (file == nullptr || values == nullptr) return -EINVAL;
    const int n = getNumEntriesFromLine(keyLine);
    if (n < -1) return n;
    if (n == 0) return 1;
    const Delimiters split(delimiters ? delimiters : kDefaultDelimiters);
    std::string line;
    std::vector<std::string_view> tokens;
    while (true) {
        if (!std::getline(*file, line)) {
            ALOGE("%s: Cannot find the value for %s", caller, line.c_str());
            return -EINVAL;
        }
        split.split(line, &tokens);
        if (tokens.empty()) {
            ALOGE("%s: Failed to extract entries from line: %s.", caller, line.c_str());
            return -EINVAL;
        }
        // Rationals take two tokens per value, so "1/2 3/4" splits into four tokens and gives two
        // values.
        if (tokens.size() % tokensPerValue != 0) {
            ALOGE("%s: Failed to extract even number of entries from line: %s.", caller,
                  line.c_str());
            return -EINVAL;
        }
        for (size_t i = 0; i < tokens.size(); i += tokensPerValue) {
            T v;
            if (!convert(&tokens[i], &v)) {
                ALOGE("%s: Invalid value \"%s\" in line: %s", caller,
                      std::string(tokens[i]).c_str(), line.c_str());
                return -EINVAL;
            }
            values->push_back(v);
        }
        if (n == -1 || values->size() == static_cast<size_t>(n)) return 0;
    }
}

template <typename T>
int HalvoTestBurstInput::store(const char* caller, CameraMetadata* metadata, uint32_t tag,
                               const std::vector<T>& values) {
    // The CameraMetadata::update overload is chosen by T, so the vector's element type must match
    // the tag's type.
    int res = metadata->update(tag, values.data(), values.size());
    if (res != 0) {
        ALOGE("%s: Updating tag 0x%x failed: %s (%d)", caller, tag, strerror(-res), res);
    }
    return res;
}

int HalvoTestBurstInput::loadInt32Metadata(std::istream* file, const std::string& keyLine,
                                           CameraMetadata* metadata, uint32_t tag,
                                           const char* delimiters) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<int32_t> values;
    int res = loadValues(
            __FUNCTION__, file, keyLine, delimiters, 1,
            [](const std::string_view* t, int32_t* v) { return toInt32(*t, v); }, &values);
    // The 1 from loadValues for a zero count becomes 0 with nothing stored; errors pass through
    // unchanged.
    return res != 0 ? std::min(res, 0) : store(__FUNCTION__, metadata, tag, values);
}

int HalvoTestBurstInput::loadInt64Metadata(std::istream* file, const std::string& keyLine,
                                           CameraMetadata* metadata, uint32_t tag) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<int64_t> values;
    int res = loadValues(
            __FUNCTION__, file, keyLine, nullptr, 1,
            [](const std::string_view* t, int64_t* v) {
                long long x;
                if (!toInt64(*t, LLONG_MIN, LLONG_MAX, &x)) return false;
                *v = x;
                return true;
            },
            &values);
    return res != 0 ? std::min(res, 0) : store(__FUNCTION__, metadata, tag, values);
}

int HalvoTestBurstInput::loadByteMetadata(std::istream* file, const std::string& keyLine,
                                          CameraMetadata* metadata, uint32_t tag) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<uint8_t> values;
    int res = loadValues(
            __FUNCTION__, file, keyLine, nullptr, 1,
            [](const std::string_view* t, uint8_t* v) { return toByte(*t, v); }, &values);
    return res != 0 ? std::min(res, 0) : store(__FUNCTION__, metadata, tag, values);
}

int HalvoTestBurstInput::loadFloats(std::istream* file, const std::string& keyLine,
                                    const char* delimiters, std::vector<float>* values) {
    if (values == nullptr) return -EINVAL;
    // Cleared first because loadValues appends and compares the total with the count.
    values->clear();
    return loadValues(
            __FUNCTION__, file, keyLine, delimiters, 1,
            [](const std::string_view* t, float* v) { return toFloat(*t, v); }, values);
}

int HalvoTestBurstInput::loadFloatMetadata(std::istream* file, const std::string& keyLine,
                                           CameraMetadata* metadata, uint32_t tag,
                                           const char* delimiters) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<float> values;
    int res = loadFloats(file, keyLine, delimiters, &values);
    if (res < 0) {
        ALOGE("%s: Load floats failed: %s (%d)", __FUNCTION__, strerror(-res), res);
        return res;
    }
    // A key line announcing no values succeeds without storing the tag.
    if (res > 0) return 0;
    return store(__FUNCTION__, metadata, tag, values);
}

int HalvoTestBurstInput::loadDoubleMetadata(std::istream* file, const std::string& keyLine,
                                            CameraMetadata* metadata, uint32_t tag,
                                            const char* delimiters) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<double> values;
    int res = loadValues(
            __FUNCTION__, file, keyLine, delimiters, 1,
            [](const std::string_view* t, double* v) { return toDouble(*t, v); }, &values);
    return res != 0 ? std::min(res, 0) : store(__FUNCTION__, metadata, tag, values);
}

int HalvoTestBurstInput::loadRationalMetadata(std::istream* file, const std::string& keyLine,
                                              CameraMetadata* metadata, uint32_t tag,
                                              const char* delimiters) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<camera_metadata_rational_t> values;
    int res = loadValues(
            __FUNCTION__, file, keyLine, delimiters, 2,
            [](const std::string_view* t, camera_metadata_rational_t* v) {
                return toInt32(t[0], &v->numerator) && toInt32(t[1], &v->denominator);
            },
            &values);
    return res != 0 ? std::min(res, 0) : store(__FUNCTION__, metadata, tag, values);
}

int HalvoTestBurstInput::loadLensShadingMap(std::istream* file, const std::string& keyLine,
                                            CameraMetadata* metadata) {
    if (metadata == nullptr) return -EINVAL;
    std::vector<float> in;
    int res = loadFloats(file, keyLine, kLensShadingDelimiters, &in);
    if (res < 0) {
        ALOGE("%s: Load floats failed: %s (%d)", __FUNCTION__, strerror(-res), res);
        return res;
    }
    if (res > 0) return 0;
    // Channel blocks (R, G even, G odd, B) in, the four values of each grid point together out.
    const size_t n = in.size(), quarter = n / 4;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = in[quarter * (i % 4) + i / 4];
    return store(__FUNCTION__, metadata, ANDROID_STATISTICS_LENS_SHADING_MAP, out);
}

// Stores 1 when the next line contains the marker as a substring, else 0. The match is
// case-sensitive, which is why the tables pass "TRUE" for static keys and "true" for frame keys.
int HalvoTestBurstInput::loadBooleanMarker(const char* caller, std::istream* file,
                                           const std::string& keyLine, CameraMetadata* metadata,
                                           uint32_t tag, const char* marker) {
    std::string line;
    if (!readValueLine(caller, file, keyLine, &line)) return -EINVAL;
    std::vector<uint8_t> value = {static_cast<uint8_t>(contains(line, marker) ? 1 : 0)};
    return store(caller, metadata, tag, value);
}

// Lines such as "format width height OUTPUT" are read until the count is reached, and a line past
// it simply ends the loop. INPUT and OUTPUT become their enum values and every other token must be
// an int32. A count of 0 or no count stores an empty entry without reading.
int HalvoTestBurstInput::loadStreamConfigurations(std::istream* file, const std::string& keyLine,
                                                  CameraMetadata* metadata) {
    const int n = getNumEntriesFromLine(keyLine);
    if (n < -1) return n;
    std::vector<int32_t> values;
    if (n >= 1) {
        while (values.size() < static_cast<size_t>(n)) {
            std::string line;
            if (!std::getline(*file, line)) {
                ALOGE("%s: Cannot find the value for %s", __FUNCTION__, line.c_str());
                return -EINVAL;
            }
            std::vector<std::string> tokens;
            if (extractEntries(&tokens, line, nullptr) != 0) {
                ALOGE("%s: Failed to extract entries from line: %s.", __FUNCTION__, line.c_str());
                return -EINVAL;
            }
            for (const auto& token : tokens) {
                int32_t v;
                if (contains(token, "INPUT")) {
                    v = ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_INPUT;
                } else if (contains(token, "OUTPUT")) {
                    v = ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS_OUTPUT;
                } else if (!toInt32(token, &v)) {
                    ALOGE("%s: Invalid value \"%s\" in line: %s", __FUNCTION__, token.c_str(),
                          line.c_str());
                    return -EINVAL;
                }
                values.push_back(v);
            }
        }
    }
    return store(__FUNCTION__, metadata, ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS, values);
}

int HalvoTestBurstInput::loadColorFilterArrangement(std::istream* file, const std::string& keyLine,
                                                    CameraMetadata* metadata) {
    std::string line;
    if (!readValueLine(__FUNCTION__, file, keyLine, &line)) return -EINVAL;
    std::vector<std::string> tokens;
    if (extractEntries(&tokens, line, nullptr) != 0) {
        ALOGE("%s: Failed to extract entries from line: %s.", __FUNCTION__, line.c_str());
        return -EINVAL;
    }
    // The first token is matched by substring in table order.
    static const std::pair<const char*, uint8_t> kNames[] = {
            {"RGGB", ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_RGGB},
            {"GRBG", ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_GRBG},
            {"GBRG", ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_GBRG},
            {"BGGR", ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_BGGR},
            {"RGB", ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_RGB},
    };
    for (const auto& [name, value] : kNames) {
        if (contains(tokens[0], name)) {
            return store(__FUNCTION__, metadata, ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT,
                         std::vector<uint8_t>{value});
        }
    }
    ALOGE("%s: colorFilterArrangement: %s not supported.", __FUNCTION__, tokens[0].c_str());
    return -EINVAL;
}

int HalvoTestBurstInput::loadFocusDistanceCalibration(std::istream* file,
                                                      const std::string& keyLine,
                                                      CameraMetadata* metadata) {
    std::string line;
    if (!readValueLine(__FUNCTION__, file, keyLine, &line)) return -EINVAL;
    // UNCALIBRATED comes first because its name contains "CALIBRATED", which would otherwise match
    // it.
    static const std::pair<const char*, uint8_t> kNames[] = {
            {"UNCALIBRATED", ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION_UNCALIBRATED},
            {"CALIBRATED", ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION_CALIBRATED},
            {"APPROXIMATE", ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION_APPROXIMATE},
    };
    for (const auto& [name, value] : kNames) {
        if (contains(line, name)) {
            return store(__FUNCTION__, metadata, ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION,
                         std::vector<uint8_t>{value});
        }
    }
    ALOGE("%s: focusDistanceCalibration: %s not supported.", __FUNCTION__, line.c_str());
    return -EINVAL;
}

namespace {
// A recognised key: how to load it, and the line logged when that fails (null for none).
struct KeyHandler {
    const char* key;
    std::function<int(std::istream*, const std::string&, CameraMetadata*)> load;
    const char* failure;
};

// Loads the first key of the table found in the line; 0 when none is. A failing key logs its
// own line, naming `caller`.
template <size_t N>
int loadKeyLine(const KeyHandler (&keys)[N], const char* caller, std::istream* file,
                const std::string& line, CameraMetadata* metadata) {
    for (const auto& k : keys) {
        if (!contains(line, k.key)) continue;
        int res = k.load(file, line, metadata);
        if (res != 0 && k.failure) ALOGE(k.failure, caller);
        return res;
    }
    return 0;
}
}  // namespace

// The returned loaders capture this and must not outlive the object that made them.
HalvoTestBurstInput::KeyLoader HalvoTestBurstInput::int32Key(uint32_t tag, const char* delimiters) {
    return [this, tag, delimiters](std::istream* f, const std::string& l, CameraMetadata* m) {
        return loadInt32Metadata(f, l, m, tag, delimiters);
    };
}

HalvoTestBurstInput::KeyLoader HalvoTestBurstInput::int64Key(uint32_t tag) {
    return [this, tag](std::istream* f, const std::string& l, CameraMetadata* m) {
        return loadInt64Metadata(f, l, m, tag);
    };
}

HalvoTestBurstInput::KeyLoader HalvoTestBurstInput::byteKey(uint32_t tag) {
    return [this, tag](std::istream* f, const std::string& l, CameraMetadata* m) {
        return loadByteMetadata(f, l, m, tag);
    };
}

HalvoTestBurstInput::KeyLoader HalvoTestBurstInput::rationalKey(uint32_t tag,
                                                                const char* delimiters) {
    return [this, tag, delimiters](std::istream* f, const std::string& l, CameraMetadata* m) {
        return loadRationalMetadata(f, l, m, tag, delimiters);
    };
}

HalvoTestBurstInput::KeyLoader HalvoTestBurstInput::floatKey(uint32_t tag, const char* delimiters) {
    return [this, tag, delimiters](std::istream* f, const std::string& l, CameraMetadata* m) {
        return loadFloatMetadata(f, l, m, tag, delimiters);
    };
}

HalvoTestBurstInput::KeyLoader HalvoTestBurstInput::markerKey(const char* caller, uint32_t tag,
                                                              const char* marker) {
    return [this, caller, tag, marker](std::istream* f, const std::string& l, CameraMetadata* m) {
        return loadBooleanMarker(caller, f, l, m, tag, marker);
    };
}

// Stops at the first key that fails and returns its error; unknown lines are skipped.
int HalvoTestBurstInput::loadStaticMetadataFromFile(CameraMetadata* metadata) {
    if (metadata == nullptr) {
        ALOGE("%s: metadata cannot be null.", __FUNCTION__);
        return -EINVAL;
    }
    const KeyHandler keys[] = {
            {"android.flash.info.available",
             markerKey("loadStaticMetadataFromFile", ANDROID_FLASH_INFO_AVAILABLE, "TRUE"),
             nullptr},
            {"android.sensor.info.sensitivityRange",
             int32Key(ANDROID_SENSOR_INFO_SENSITIVITY_RANGE),
             "%s: Parsing sensitivityRange failed."},
            {"android.sensor.maxAnalogSensitivity", int32Key(ANDROID_SENSOR_MAX_ANALOG_SENSITIVITY),
             "%s: Parsing maxAnalogSensitivity failed."},
            {"android.sensor.info.pixelArraySize", int32Key(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE),
             "%s: Parsing pixelArraySize failed."},
            {"android.sensor.info.activeArraySize", int32Key(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE),
             "%s: Parsing activeArraySize failed."},
            {"android.sensor.opticalBlackRegions", int32Key(ANDROID_SENSOR_OPTICAL_BLACK_REGIONS),
             "%s: Parsing opticalBlackRegions failed."},
            {"android.scaler.availableStreamConfigurations",
             [this](std::istream* f, const std::string& l, CameraMetadata* m) {
                 return loadStreamConfigurations(f, l, m);
             },
             nullptr},
            {"android.sensor.referenceIlluminant1", byteKey(ANDROID_SENSOR_REFERENCE_ILLUMINANT1),
             "%s: Parsing referenceIlluminant1 failed."},
            {"android.sensor.referenceIlluminant2", byteKey(ANDROID_SENSOR_REFERENCE_ILLUMINANT2),
             nullptr},
            {"android.sensor.calibrationTransform1",
             rationalKey(ANDROID_SENSOR_CALIBRATION_TRANSFORM1),
             "%s: Parsing calibrationTransform1 failed."},
            {"android.sensor.calibrationTransform2",
             rationalKey(ANDROID_SENSOR_CALIBRATION_TRANSFORM2),
             "%s: Parsing calibrationTransform2 failed."},
            {"android.sensor.colorTransform1", rationalKey(ANDROID_SENSOR_COLOR_TRANSFORM1),
             "%s: Parsing colorTransform1 failed."},
            {"android.sensor.colorTransform2", rationalKey(ANDROID_SENSOR_COLOR_TRANSFORM2),
             nullptr},
            {"android.sensor.info.whiteLevel", int32Key(ANDROID_SENSOR_INFO_WHITE_LEVEL),
             "%s: Parsing whiteLevel failed."},
            {"android.sensor.info.colorFilterArrangement",
             [this](std::istream* f, const std::string& l, CameraMetadata* m) {
                 return loadColorFilterArrangement(f, l, m);
             },
             nullptr},
            {"android.lens.info.availableApertures",
             floatKey(ANDROID_LENS_INFO_AVAILABLE_APERTURES),
             "%s: Parsing availableApertures failed."},
            {"android.lens.info.availableFocalLengths",
             floatKey(ANDROID_LENS_INFO_AVAILABLE_FOCAL_LENGTHS),
             "%s: Parsing availableFocalLengths failed."},
            {"android.lens.info.shadingMapSize", int32Key(ANDROID_LENS_INFO_SHADING_MAP_SIZE),
             "%s: Parsing shadingMapSize failed."},
            {"android.lens.info.focusDistanceCalibration",
             [this](std::istream* f, const std::string& l, CameraMetadata* m) {
                 return loadFocusDistanceCalibration(f, l, m);
             },
             nullptr},
            {"android.control.aeCompensationRange", int32Key(ANDROID_CONTROL_AE_COMPENSATION_RANGE),
             "%s: Parsing aeCompensationRange failed."},
            {"android.control.aeCompensationStep",
             rationalKey(ANDROID_CONTROL_AE_COMPENSATION_STEP),
             "%s: Parsing aeCompensationStep failed."},
    };
    // The shortest key; shorter lines cannot hold one.
    constexpr size_t kShortestKey = 28;

    const std::string path = mBurstDir + "/static_metadata_hal3.txt";
    std::ifstream file(path);
    if (!file.is_open()) {
        ALOGE("%s: Cannot open file: %s", __FUNCTION__, path.c_str());
        return -EINVAL;
    }
    std::string line;
    // Handlers read value lines from the same stream, so this loop resumes after the last line
    // they consumed.
    while (std::getline(file, line)) {
        if (line.size() < kShortestKey) continue;
        int res = loadKeyLine(keys, __FUNCTION__, &file, line, metadata);
        if (res != 0) return res;
    }
    return 0;
}

// First finds the header for frame. Every header passed must carry a valid number, and "Result
// frame 3" is read through strtoll, which skips the leading space. A missing frame returns 0 with
// nothing loaded. Keys are then loaded until the next header or the end of the file.
int HalvoTestBurstInput::loadFrameMetadataFromFile(CameraMetadata* metadata, uint32_t frame,
                                                   const std::string& path) {
    if (metadata == nullptr) {
        ALOGE("%s: metadata cannot be null.", __FUNCTION__);
        return -EINVAL;
    }
    // Face keys are rejected, so a frame listing any of them fails to load after logging its line.
    auto unsupported = [](std::istream*, const std::string&, CameraMetadata*) { return -EINVAL; };
    const KeyHandler keys[] = {
            {"android.sensor.exposureTime", int64Key(ANDROID_SENSOR_EXPOSURE_TIME),
             "%s: Parsing exposureTime failed."},
            {"android.sensor.sensitivity", int32Key(ANDROID_SENSOR_SENSITIVITY, nullptr),
             "%s: Parsing sensitivity failed."},
            {"android.control.postRawSensitivityBoost",
             int32Key(ANDROID_CONTROL_POST_RAW_SENSITIVITY_BOOST, nullptr),
             "%s: Parsing postRawSensitivityBoost failed."},
            {"android.flash.mode", byteKey(ANDROID_FLASH_MODE), "%s: Parsing flash mode failed."},
            {"android.colorCorrection.gains",
             floatKey(ANDROID_COLOR_CORRECTION_GAINS, kGainsDelimiters),
             "%s: Parsing colorCorrection gains failed."},
            {"android.colorCorrection.transform",
             rationalKey(ANDROID_COLOR_CORRECTION_TRANSFORM, kTransformDelimiters),
             "%s: Parsing colorCorrection transform failed."},
            {"android.sensor.neutralColorPoint",
             rationalKey(ANDROID_SENSOR_NEUTRAL_COLOR_POINT, nullptr),
             "%s: Parsing sensor neutralColorPoint failed."},
            {"android.sensor.timestamp", int64Key(ANDROID_SENSOR_TIMESTAMP),
             "%s: Parsing sensor timestamp failed."},
            {"android.blackLevel.lock",
             markerKey("loadFrameMetadataFromFile", ANDROID_BLACK_LEVEL_LOCK, "true"), nullptr},
            {"android.statistics.faceDetectMode", byteKey(ANDROID_STATISTICS_FACE_DETECT_MODE),
             "%s: Parsing faceDetectMode failed."},
            {"android.statistics.faceIds", unsupported, "%s: Parsing faceIds not implemented yet."},
            {"android.statistics.faceLandmarks", unsupported,
             "%s: Parsing faceLandmarks not implemented yet."},
            {"android.statistics.faceRectangles", unsupported,
             "%s: Parsing faceRectangles not implemented yet."},
            {"android.statistics.faceScores", unsupported,
             "%s: Parsing faceScores not implemented yet."},
            {"android.statistics.sceneFlicker", byteKey(ANDROID_STATISTICS_SCENE_FLICKER),
             "%s: Parsing sceneFlicker failed."},
            {"android.sensor.noiseProfile",
             [this](std::istream* f, const std::string& l, CameraMetadata* m) {
                 return loadDoubleMetadata(f, l, m, ANDROID_SENSOR_NOISE_PROFILE, kNoiseDelimiters);
             },
             "%s: Parsing noiseProfile failed."},
            {"android.sensor.dynamicBlackLevel",
             floatKey(ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL, nullptr),
             "%s: Parsing dynamicBlackLevel failed."},
            {"android.statistics.lensShadingCorrectionMap",
             [this](std::istream* f, const std::string& l, CameraMetadata* m) {
                 return loadLensShadingMap(f, l, m);
             },
             "%s: Parsing lensShadingCorrectionMap failed."},
            {"android.lens.focusDistance", floatKey(ANDROID_LENS_FOCUS_DISTANCE, nullptr),
             "%s: Parsing focusDistance failed."},
            {"android.control.aeExposureCompensation",
             int32Key(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, nullptr),
             "%s: Parsing aeExposureCompensation failed."},
            {"android.control.aeMode", byteKey(ANDROID_CONTROL_AE_MODE),
             "%s: Parsing aeMode failed."},
            {"android.control.aeLock",
             markerKey("loadFrameMetadataFromFile", ANDROID_CONTROL_AE_LOCK, "true"), nullptr},
            {"android.control.aeState", byteKey(ANDROID_CONTROL_AE_STATE),
             "%s: Parsing aeState failed."},
            {"android.control.aePrecaptureTrigger", byteKey(ANDROID_CONTROL_AE_PRECAPTURE_TRIGGER),
             "%s: Parsing aePrecaptureTrigger failed."},
            {"android.control.aeRegions", int32Key(ANDROID_CONTROL_AE_REGIONS, kRegionsDelimiters),
             nullptr},
    };

    std::ifstream file(path);
    if (!file.is_open()) {
        ALOGE("%s: Cannot open file: %s", __FUNCTION__, path.c_str());
        return -EINVAL;
    }
    std::string line;
    bool found = false;
    while (!found && std::getline(file, line)) {
        size_t at = line.find(kResultFrame);
        if (at == std::string::npos) continue;
        long long number;
        if (!toInt64(line.substr(at + strlen(kResultFrame)), 0, UINT32_MAX, &number)) {
            ALOGE("%s: Invalid frame number in line: %s", __FUNCTION__, line.c_str());
            return -EINVAL;
        }
        found = static_cast<uint32_t>(number) == frame;
    }
    if (!found) return 0;

    while (std::getline(file, line)) {
        if (contains(line, kResultFrame)) return 0;
        int res = loadKeyLine(keys, __FUNCTION__, &file, line, metadata);
        if (res != 0) return res;
    }
    return 0;
}

// frame indexes both the sorted DNG list and the frame numbers in the payload file. The payload
// file is reopened and scanned from the start on every call.
int HalvoTestBurstInput::loadRaw10BufferAndMetadataFromFile(void* buffer, uint32_t bufferSize,
                                                            CameraMetadata* frameMetadata,
                                                            uint32_t frame) {
    if (frame >= mDngFilenames.size()) {
        ALOGE("%s: Frame number (%d) is invalid. There are only %d files.", __FUNCTION__,
              static_cast<int>(frame), static_cast<int>(mDngFilenames.size()));
        return -EINVAL;
    }
    int res = loadRaw10BufferFromFile(buffer, bufferSize, mDngFilenames[frame]);
    if (res != 0) {
        ALOGE("%s: Failed to load buffer %d from file: %s. %s (%d)", __FUNCTION__,
              static_cast<int>(frame), mDngFilenames[frame].c_str(), strerror(-res), res);
        return res;
    }
    const std::string path = mBurstDir + "/payload_burst_actual_hal3.txt";
    res = loadFrameMetadataFromFile(frameMetadata, frame, path);
    if (res != 0) {
        ALOGE("%s: Failed to load metadata %d from file: %s. %s (%d)", __FUNCTION__,
              static_cast<int>(frame), path.c_str(), strerror(-res), res);
        return res;
    }
    return 0;
}

}  // namespace android
