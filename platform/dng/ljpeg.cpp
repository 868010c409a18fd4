/*
 * Encodes and decodes lossless JPEG streams with one interleaved scan, predictors 1 to 7 and
 * restart intervals of whole lines. Decoding runs parse, which checks the markers and builds
 * Huffman tables with buildTable. ljpegDecode then pulls codes through BitReader and decodeSymbol
 * and adds each difference to predictAt's prediction. ljpegEncode works the other way: it computes
 * every difference with the same predictAt, fits one length-limited table to their categories with
 * fitTable, and writes the headers and then the BitWriter bits. Because both sides share predictAt
 * and the restart-line rule, their predictions agree sample for sample.
 */
#include "ljpeg.h"

#include <algorithm>
#include <array>

namespace vp {

namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDHT = 0xC4, kDRI = 0xDD, kSOF3 = 0xC3;

// JPEG fields are big-endian whatever the TIFF byte order.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// maxcode, mincode and valptr are indexed by code length 1 to 16, with index 0 unused; values
// holds the symbols in code order.
struct HuffTable {
    bool defined = false;
    // Codes of up to kFastBits bits are found in one look-up: (length << 8) | symbol, 0 if none.
    static constexpr int kFastBits = 9;
    // A filled entry is never 0, since its length is at least 1, so 0 can safely mean no short
    // code.
    std::array<uint16_t, 1 << kFastBits> fast{};
    std::array<int32_t, 17> maxcode{};  // -1: no code of that length
    std::array<int32_t, 17> valptr{};
    std::array<int32_t, 17> mincode{};
    std::array<uint8_t, 256> values{};
};

// Builds the decoding tables of Annex C and F.2.2.3. False when the counts describe more
// codes than fit their lengths.
bool buildTable(const uint8_t counts[16], const uint8_t* values, int n, HuffTable* t) {
    *t = HuffTable{};
    // The caller guarantees that values has n bytes and that n is at most 256.
    std::copy(values, values + n, t->values.begin());
    int32_t code = 0;
    int k = 0;
    // Codes are canonical: they count up within a length and double when moving to the next, so
    // one code of length 1 and two of length 2 give 0, 10 and 11.
    for (int len = 1; len <= 16; ++len) {
        t->valptr[len] = k;
        t->mincode[len] = code;
        for (int i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
            // A code needing more than len bits means the counts overfill this length, as three
            // codes of length 1 would.
            if (code >= (1 << len)) return false;
            if (len <= HuffTable::kFastBits) {
                const int shift = HuffTable::kFastBits - len;
                // A short code fills every 9-bit slot it is a prefix of: the length-2 code 01
                // fills slots 128 to 255.
                for (int j = 0; j < (1 << shift); ++j) {
                    t->fast[(code << shift) | j] = static_cast<uint16_t>(len << 8 | values[k]);
                }
            }
        }
        t->maxcode[len] = counts[len - 1] ? code - 1 : -1;
        code <<= 1;
    }
    t->defined = true;
    return true;
}

// Entropy-coded bits, with the 0xFF 0x00 stuffing removed; stops at a marker or the end.
class BitReader {
  public:
    // mAcc keeps the mBits newest bits at its low end; fill stops above 56 bits, so one more byte
    // always fits in 64.
    BitReader(const uint8_t* p, const uint8_t* end) : mP(p), mEnd(end) {}

    // The next n (<= 16) bits, padded with zeros past what is there.
    uint32_t peek(int n) {
        if (mBits < n) fill();
        if (mBits >= n) return static_cast<uint32_t>(mAcc >> (mBits - n)) & ((1u << n) - 1);
        // Past the end, the bits present move up and zeros fill in: with 3 bits left and n = 5,
        // they shift up 2 places.
        return static_cast<uint32_t>(mAcc << (n - mBits)) & ((1u << n) - 1);
    }
    // False when fewer than n bits were there: the data ended before the code did.
    bool skip(int n) {
        if (mBits < n) fill();
        // Nothing is consumed on failure, so a truncated code is reported rather than half read.
        if (mBits < n) return false;
        mBits -= n;
        return true;
    }
    bool read(int n, uint32_t* v) {
        *v = peek(n);
        return skip(n);
    }
    // Drops the bits of a partial byte and expects the restart marker `m`.
    bool restart(uint8_t m) {
        // Buffered bits are thrown away. fill never reads past a marker, so mP is at the marker's
        // first 0xFF, and extra 0xFF fill bytes before it are skipped.
        mBits = 0;
        mAcc = 0;
        while (mP < mEnd && *mP == 0xFF && mP + 1 < mEnd && mP[1] == 0xFF) ++mP;
        if (mEnd - mP < 2 || mP[0] != 0xFF || mP[1] != m) return false;
        mP += 2;
        return true;
    }

  private:
    void fill() {
        while (mBits <= 56 && mP < mEnd) {
            uint8_t b = *mP;
            if (b == 0xFF) {
                // mP stays on the 0xFF so restart can match the marker; a lone 0xFF at the very
                // end is handled the same way.
                if (mP + 1 >= mEnd || mP[1] != 0x00) return;  // a marker: the data ends here
                mP += 2;
            } else {
                ++mP;
            }
            mAcc = (mAcc << 8) | b;
            mBits += 8;
        }
    }

    const uint8_t* mP;
    const uint8_t* mEnd;
    uint64_t mAcc = 0;
    int mBits = 0;
};

// The 9-bit table is tried first; longer codes are matched length by length against mincode and
// maxcode. Because peek pads with zeros, a code cut off by the end of the data can still match,
// and skip's false return then reports it.
bool decodeSymbol(BitReader* in, const HuffTable& t, int* symbol) {
    const uint16_t e = t.fast[in->peek(HuffTable::kFastBits)];
    if (e != 0) {
        *symbol = e & 0xFF;
        return in->skip(e >> 8);
    }
    for (int len = HuffTable::kFastBits + 1; len <= 16; ++len) {
        const int32_t code = static_cast<int32_t>(in->peek(len));
        if (t.maxcode[len] >= 0 && code <= t.maxcode[len] && code >= t.mincode[len]) {
            *symbol = t.values[t.valptr[len] + code - t.mincode[len]];
            return in->skip(len);
        }
    }
    return false;  // no such code
}

// As predictAt passes them, ra is the sample to the left, rb the one above and rc the one
// above-left. Anything else, 7 included, averages ra and rb. Predictor 4 with ra 100, rb 110 and
// rc 105 gives 105.
int32_t predict(int predictor, int32_t ra, int32_t rb, int32_t rc) {
    switch (predictor) {
        case 1:
            return ra;
        case 2:
            return rb;
        case 3:
            return rc;
        case 4:
            return ra + rb - rc;
        case 5:
            return ra + ((rb - rc) >> 1);
        case 6:
            return rb + ((ra - rc) >> 1);
        default:
            return (ra + rb) >> 1;
    }
}

// The prediction of sample (x, c) of a line: first-line rules on the first line of the scan
// and of each restart interval, the left-column rule at x = 0.
template <typename Row>
int32_t predictAt(int predictor, bool firstLine, uint32_t x, int c, int comps, int32_t initial,
                  const Row& cur, const Row& prev) {
    // cur must already hold this line's samples left of x, and prev the whole previous line.
    const size_t i = size_t{x} * comps + c;
    if (firstLine) return x == 0 ? initial : cur[i - comps];
    if (x == 0) return prev[i];
    return predict(predictor, cur[i - comps], prev[i], prev[i - comps]);
}

// Every component is 1 by 1, so one MCU is one sample position and a line is width MCUs.
struct Parsed {
    LjpegFrame frame;
    uint8_t componentIds[4] = {};
    HuffTable tables[4];
    uint32_t restartInterval = 0;  // MCUs
    // Scan header
    int scanTable[4] = {};
    int predictor = 0;
    int pointTransform = 0;
    size_t scanData = 0;  // offset of the entropy-coded data
};

// Walks the markers up to the start of the scan (or, with stopAtFrame, the frame header).
bool parse(const uint8_t* data, size_t size, Parsed* p, bool stopAtFrame, std::string* error) {
    // Segments other than the frame, DHT, DRI and SOS are skipped by their length. The frame must
    // come before the scan, and only once.
    if (size < 2 || data[0] != 0xFF || data[1] != kSOI) {
        *error = "not a JPEG stream (no SOI)";
        return false;
    }
    size_t pos = 2;
    bool haveFrame = false;
    for (;;) {
        if (pos >= size || data[pos] != 0xFF) {
            *error = "JPEG stream ends or is damaged before its scan";
            return false;
        }
        while (pos < size && data[pos] == 0xFF) ++pos;
        if (pos >= size) {
            *error = "JPEG stream ends before its scan";
            return false;
        }
        // Runs of 0xFF fill bytes before a marker are allowed.
        const uint8_t m = data[pos++];
        if (m == kEOI) {
            *error = "JPEG stream has no scan";
            return false;
        }
        // TEM, RST0 to RST7 and SOI stand alone, with no length field.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // markers without a segment
        if (size - pos < 2) {
            *error = "JPEG segment header is cut short";
            return false;
        }
        // The length counts its own two bytes and must fit in what is left of the stream.
        const size_t len = be16(data + pos);
        if (len < 2 || len > size - pos) {
            *error = "JPEG segment length runs past the stream";
            return false;
        }
        const uint8_t* s = data + pos + 2;
        const size_t n = len - 2;
        // C4, C8 and CC are not frame markers; every other frame type but SOF3 is refused.
        if (m >= 0xC0 && m <= 0xCF && m != kDHT && m != 0xC8 && m != 0xCC) {
            if (m != kSOF3) {
                *error = "JPEG frame is not lossless (SOF" + std::to_string(m - 0xC0) + ")";
                return false;
            }
            if (haveFrame) {
                *error = "JPEG stream has two frames";
                return false;
            }
            // Six fixed bytes plus three per component.
            if (n < 6 || n != 6 + size_t{3} * s[5]) {
                *error = "JPEG frame header has a bad length";
                return false;
            }
            LjpegFrame& f = p->frame;
            f.precision = s[0];
            f.height = be16(s + 1);
            f.width = be16(s + 3);
            f.components = s[5];
            if (f.precision < 2 || f.precision > 16 || f.components < 1 || f.components > 4 ||
                f.width == 0 || f.height == 0) {
                *error = "JPEG frame header is out of range (precision " +
                         std::to_string(f.precision) + ", " + std::to_string(f.components) +
                         " components, " + std::to_string(f.width) + " x " +
                         std::to_string(f.height) + ")";
                return false;
            }
            for (int c = 0; c < f.components; ++c) {
                p->componentIds[c] = s[6 + 3 * c];
                // A sampling byte of 0x11 means 1 by 1.
                if (s[7 + 3 * c] != 0x11) {
                    *error = "JPEG component is subsampled";
                    return false;
                }
            }
            haveFrame = true;
            if (stopAtFrame) return true;
        } else if (m == kDHT) {
            size_t i = 0;
            while (i < n) {
                if (n - i < 17) {
                    *error = "JPEG Huffman table is cut short";
                    return false;
                }
                const uint8_t cls = s[i] >> 4, id = s[i] & 15;
                const uint8_t* counts = s + i + 1;
                int total = 0;
                for (int k = 0; k < 16; ++k) total += counts[k];
                // Only class-0 tables with ids 0 to 3 are taken, and their symbols must fit in the
                // segment after the 17 bytes of class, id and counts.
                if (cls != 0 || id > 3 || total > 256 || n - i - 17 < size_t(total)) {
                    *error = "JPEG Huffman table is malformed";
                    return false;
                }
                if (!buildTable(counts, s + i + 17, total, &p->tables[id])) {
                    *error = "JPEG Huffman table has more codes than fit";
                    return false;
                }
                // One DHT segment may hold several tables one after another.
                i += 17 + total;
            }
        } else if (m == kDRI) {
            if (n != 2) {
                *error = "JPEG restart interval has a bad length";
                return false;
            }
            p->restartInterval = be16(s);
        } else if (m == kSOS) {
            if (!haveFrame) {
                *error = "JPEG scan comes before its frame";
                return false;
            }
            // n is checked before s[0] is read, so an empty segment is not read past.
            const int ns = n ? s[0] : 0;
            if (n < 4 || n != 4 + size_t{2} * ns) {
                *error = "JPEG scan header has a bad length";
                return false;
            }
            if (ns != p->frame.components) {
                *error = "JPEG scan does not hold every component";
                return false;
            }
            for (int c = 0; c < ns; ++c) {
                if (s[1 + 2 * c] != p->componentIds[c]) {
                    *error = "JPEG scan components are not those of the frame";
                    return false;
                }
                const int td = s[2 + 2 * c] >> 4;
                if (td > 3 || !p->tables[td].defined) {
                    *error = "JPEG scan uses an undefined Huffman table";
                    return false;
                }
                p->scanTable[c] = td;
            }
            // The predictor sits in the scan-start field, and the point transform in the low
            // nibble of the last byte.
            p->predictor = s[1 + 2 * ns];
            p->pointTransform = s[3 + 2 * ns] & 15;
            if (p->predictor < 1 || p->predictor > 7 || p->pointTransform >= p->frame.precision) {
                *error = "JPEG scan has predictor " + std::to_string(p->predictor) +
                         " and point transform " + std::to_string(p->pointTransform);
                return false;
            }
            // Intervals must start at the start of a line, because ljpegDecode looks for markers
            // only between lines; 0, meaning no restarts, passes.
            if (p->restartInterval % p->frame.width != 0) {
                *error = "JPEG restart interval is not a whole number of lines";
                return false;
            }
            // Entropy-coded data begins right after the SOS segment.
            p->scanData = pos + len;
            return true;
        }
        pos += len;
    }
}

}  // namespace

// parse stops at the frame header, so the tables and the scan are not checked here.
bool ljpegReadFrame(const uint8_t* data, size_t size, LjpegFrame* frame, std::string* error) {
    Parsed p;
    if (!parse(data, size, &p, true, error)) return false;
    *frame = p.frame;
    return true;
}

// expectedSamples must equal width x height x components. The output is interleaved by component,
// row-major, with each value shifted left by the point transform.
bool ljpegDecode(const uint8_t* data, size_t size, size_t expectedSamples,
                 std::vector<uint16_t>* out, std::string* error) {
    Parsed p;
    if (!parse(data, size, &p, false, error)) return false;
    const LjpegFrame& f = p.frame;
    const int comps = f.components;
    const size_t lineSamples = size_t{f.width} * comps;
    const size_t total = lineSamples * f.height;
    if (total != expectedSamples) {
        *error = "JPEG frame of " + std::to_string(f.width) + " x " + std::to_string(f.height) +
                 " x " + std::to_string(comps) + " samples does not match the " +
                 std::to_string(expectedSamples) + " expected";
        return false;
    }
    // Every sample takes at least one bit: a stream too short for that is refused before the
    // samples are allocated.
    if ((size - p.scanData) * 8 < total) {
        *error = "JPEG data is too short for " + std::to_string(total) + " samples";
        return false;
    }
    out->assign(total, 0);
    std::vector<int32_t> prevRow(lineSamples), curRow(lineSamples);
    BitReader in(data + p.scanData, data + size);
    const int pt = p.pointTransform;
    // The prediction for the first sample of each interval; precision 12 with point transform 0
    // gives 2048.
    const int32_t initial = 1 << (f.precision - pt - 1);
    const uint32_t linesPerInterval = p.restartInterval ? p.restartInterval / f.width : 0;
    uint32_t restarts = 0;
    bool firstLine = true;
    for (uint32_t y = 0; y < f.height; ++y) {
        // Markers cycle from RST0 to RST7, and the line after each one is predicted by first-line
        // rules again.
        if (linesPerInterval && y > 0 && y % linesPerInterval == 0) {
            if (!in.restart(static_cast<uint8_t>(0xD0 + (restarts++ & 7)))) {
                *error = "JPEG restart marker missing at line " + std::to_string(y);
                return false;
            }
            firstLine = true;
        }
        for (uint32_t x = 0; x < f.width; ++x) {
            for (int c = 0; c < comps; ++c) {
                int ssss = 0;
                if (!decodeSymbol(&in, p.tables[p.scanTable[c]], &ssss) || ssss > 16) {
                    *error = "JPEG data ends or is damaged at line " + std::to_string(y) +
                             ", sample " + std::to_string(x);
                    return false;
                }
                int32_t diff = 0;
                // Category 16 carries no extra bits and stands for 32768.
                if (ssss == 16) {
                    diff = 32768;
                } else if (ssss > 0) {
                    uint32_t v = 0;
                    if (!in.read(ssss, &v)) {
                        *error = "JPEG data ends at line " + std::to_string(y);
                        return false;
                    }
                    // Extra bits with a clear top bit stand for a negative value: with ssss 3, v =
                    // 2 gives -5 and v = 5 gives 5.
                    diff = v < (1u << (ssss - 1)) ? static_cast<int32_t>(v) - (1 << ssss) + 1
                                                  : static_cast<int32_t>(v);
                }
                const int32_t pred =
                        predictAt(p.predictor, firstLine, x, c, comps, initial, curRow, prevRow);
                // The sum is taken modulo 65536, so a wrapped difference from the encoder lands
                // back on the right sample.
                const int32_t value = (pred + diff) & 0xFFFF;
                // curRow keeps the value before the point-transform shift, since predictions work
                // on unshifted values.
                curRow[size_t{x} * comps + c] = value;
                (*out)[y * lineSamples + size_t{x} * comps + c] =
                        static_cast<uint16_t>(value << pt);
            }
        }
        // The old values left in curRow are read only at positions already rewritten on the
        // current line.
        std::swap(prevRow, curRow);
        firstLine = false;
    }
    return true;
}

namespace {

// Code lengths of at most 16 bits for the 17 difference categories (Annex K.2 and K.3),
// as the counts per length and the symbols in code order.
void fitTable(const std::array<uint64_t, 17>& counts, uint8_t bits[16],
              std::vector<uint8_t>* values) {
    // freq holds the 17 categories plus one reserved entry. Each round merges the two smallest
    // nonzero frequencies, and every symbol in both chains, linked through others, gets one bit
    // longer.
    std::array<uint64_t, 18> freq{};
    std::copy(counts.begin(), counts.end(), freq.begin());
    freq[17] = 1;  // reserved, so no code is all ones
    std::array<int, 18> size{}, others;
    others.fill(-1);
    for (;;) {
        int v1 = -1, v2 = -1;
        for (int i = 0; i < 18; ++i) {
            if (freq[i] == 0) continue;
            // Ties go to the higher index, since <= lets a later equal frequency take the place.
            if (v1 < 0 || freq[i] <= freq[v1]) {
                v2 = v1;
                v1 = i;
            } else if (v2 < 0 || freq[i] <= freq[v2]) {
                v2 = i;
            }
        }
        // A single remaining set means the tree is complete.
        if (v2 < 0) break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        for (++size[v1]; others[v1] >= 0; ++size[v1]) v1 = others[v1];
        others[v1] = v2;
        for (++size[v2]; others[v2] >= 0; ++size[v2]) v2 = others[v2];
    }
    std::array<int, 40> n{};
    // n[len] counts the symbols per code length; categories never seen have length 0 and are
    // dropped.
    for (int i = 0; i < 18; ++i) ++n[size[i]];
    n[0] = 0;
    // Lengths over 16 are cut: two codes at length i become one at i - 1, and one shorter code at
    // j becomes two at j + 1, which keeps the code set complete.
    for (int i = 39; i > 16; --i) {
        while (n[i] > 0) {
            int j = i - 2;
            while (n[j] == 0) --j;
            n[i] -= 2;
            n[i - 1] += 1;
            n[j + 1] += 2;
            n[j] -= 1;
        }
    }
    int i = 16;
    while (n[i] == 0) --i;
    n[i] -= 1;  // the reserved code point
    for (int k = 0; k < 16; ++k) bits[k] = static_cast<uint8_t>(n[k + 1]);
    values->clear();
    // Symbols are listed by untrimmed length and then by category, and lengths are handed out in
    // that order, shortest first. If every difference is category 0, the result is one code of
    // length 1 with symbol 0.
    for (int len = 1; len < 40; ++len) {
        for (int s = 0; s < 17; ++s) {
            if (size[s] == len) values->push_back(static_cast<uint8_t>(s));
        }
    }
    // The reserved code point was the last of the longest codes: it has no symbol.
    int kept = 0;
    for (int k = 0; k < 16; ++k) kept += bits[k];
    values->resize(kept);
}

// Writes bits MSB first and stuffs a 0x00 after each 0xFF byte, so the decoder's fill does not
// take data for a marker.
class BitWriter {
  public:
    explicit BitWriter(std::vector<uint8_t>* out) : mOut(out) {}
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            mByte = static_cast<uint8_t>(mByte << 1 | ((v >> i) & 1));
            if (++mCount == 8) emit();
        }
    }
    // Padding with 1 bits completes the partial byte before a marker or the end; the decoder drops
    // those bits at a restart.
    void flush() {
        while (mCount != 0) put(1, 1);  // pad with ones
    }

  private:
    void emit() {
        mOut->push_back(mByte);
        if (mByte == 0xFF) mOut->push_back(0x00);
        mByte = 0;
        mCount = 0;
    }
    std::vector<uint8_t>* mOut;
    uint8_t mByte = 0;
    int mCount = 0;
};

// Writes JPEG's big-endian 16-bit fields.
void put16(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Works in two passes: all differences first so the Huffman table can be fitted to them, then the
// headers and the entropy data. samples holds height lines of width x components interleaved
// values.
std::vector<uint8_t> ljpegEncode(const uint16_t* samples, uint32_t width, uint32_t height,
                                 int components, int precision, const LjpegEncodeOptions& options) {
    const size_t line = size_t{width} * components;
    const uint32_t linesPerInterval = options.restartInterval;
    const int32_t initial = 1 << (precision - 1);
    const uint32_t mask = (1u << precision) - 1;
    // Differences first, so the table can be fitted to them.
    std::vector<int32_t> diffs(line * height);
    std::vector<int32_t> prev(line), cur(line);
    bool firstLine = true;
    for (uint32_t y = 0; y < height; ++y) {
        // Follows the same restart-line rule as the decoder, so prediction resets exactly where
        // the markers go.
        if (linesPerInterval && y > 0 && y % linesPerInterval == 0) firstLine = true;
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                const size_t i = size_t{x} * components + c;
                // Sample bits above the precision are discarded.
                cur[i] = samples[y * line + i] & mask;
                const int32_t pred = predictAt(options.predictor, firstLine, x, c, components,
                                               initial, cur, prev);
                // Differences are wrapped into -32768..32767: with precision 16, sample 0 and
                // prediction 40000 give 25536, and the decoder's (40000 + 25536) mod 65536 is 0
                // again.
                int32_t d = (cur[i] - pred) & 0xFFFF;
                if (d >= 32768) d -= 65536;
                diffs[y * line + i] = d;
            }
        }
        std::swap(prev, cur);
        firstLine = false;
    }
    // The category is the bit length of |d|, so 5 falls in category 3.
    auto category = [](int32_t d) {
        // -32768 goes in category 16, which has no extra bits; the decoder reads it as 32768, the
        // same value modulo 65536.
        if (d == -32768) return 16;
        uint32_t a = static_cast<uint32_t>(d < 0 ? -d : d);
        int s = 0;
        while (a) {
            ++s;
            a >>= 1;
        }
        return s;
    };
    std::array<uint64_t, 17> counts{};
    for (int32_t d : diffs) ++counts[category(d)];
    uint8_t bits[16];
    std::vector<uint8_t> values;
    fitTable(counts, bits, &values);
    // Codes per symbol (Annex C).
    std::array<uint32_t, 17> code{};
    std::array<int, 17> codeLen{};
    // Codes are assigned in the same canonical way as in buildTable, so the encoder and the
    // decoder agree.
    uint32_t c = 0;
    size_t k = 0;
    for (int len = 1; len <= 16; ++len, c <<= 1) {
        for (int i = 0; i < bits[len - 1]; ++i, ++k, ++c) {
            code[values[k]] = c;
            codeLen[values[k]] = len;
        }
    }

    std::vector<uint8_t> out = {0xFF, kSOI};
    // The frame marker comes from the options; ljpegDecode accepts only SOF3.
    out.insert(out.end(), {0xFF, options.sofMarker});
    put16(&out, 8 + 3 * components);
    out.push_back(static_cast<uint8_t>(precision));
    put16(&out, height);
    put16(&out, width);
    out.push_back(static_cast<uint8_t>(components));
    // Component ids run from 1, with 1 by 1 sampling and table selector 0.
    for (int i = 0; i < components; ++i) out.insert(out.end(), {uint8_t(i + 1), 0x11, 0});
    out.insert(out.end(), {0xFF, kDHT});
    // A single class-0 table with id 0, holding the counts and then the symbols.
    put16(&out, 2 + 17 + values.size());
    out.push_back(0x00);
    out.insert(out.end(), bits, bits + 16);
    out.insert(out.end(), values.begin(), values.end());
    if (linesPerInterval) {
        out.insert(out.end(), {0xFF, kDRI});
        put16(&out, 4);
        // DRI counts MCUs, one per sample position, so the interval is lines times width.
        put16(&out, linesPerInterval * width);
    }
    out.insert(out.end(), {0xFF, kSOS});
    put16(&out, 6 + 2 * components);
    out.push_back(static_cast<uint8_t>(components));
    for (int i = 0; i < components; ++i) out.insert(out.end(), {uint8_t(i + 1), 0x00});
    // The predictor, then end of selection 0 and point transform 0.
    out.insert(out.end(), {static_cast<uint8_t>(options.predictor), 0, 0});
    BitWriter w(&out);
    uint32_t restarts = 0;
    for (uint32_t y = 0; y < height; ++y) {
        if (linesPerInterval && y > 0 && y % linesPerInterval == 0) {
            // Flushing first puts the restart marker on a byte boundary; markers cycle from RST0
            // to RST7.
            w.flush();
            out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + (restarts++ & 7))});
        }
        for (size_t i = 0; i < line; ++i) {
            const int32_t d = diffs[y * line + i];
            const int s = category(d);
            w.put(code[s], codeLen[s]);
            // A negative difference sends d - 1 in s bits: d = -5 with s = 3 sends 2, which the
            // decoder reads back as -5.
            if (s > 0 && s < 16)
                w.put(static_cast<uint32_t>(d < 0 ? d - 1 : d) & ((1u << s) - 1), s);
        }
    }
    w.flush();
    out.insert(out.end(), {0xFF, kEOI});
    return out;
}

}  // namespace vp
