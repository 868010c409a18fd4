// A small TIFF writer of our own: it lays out DNGs the way camera files are (a preview in
// IFD 0 with the raw in a SubIFD, packed samples, lossless JPEG tiles, either byte order),
// which libtiff's writer does not all allow.
#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <map>

#include "dng_reader.h"
#include "ljpeg.h"

namespace vp {

namespace {

enum Type : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4 };

// The count written for an entry is values.size(), and its byte size is that count times typeSize;
// that size decides whether the value fits inline in the 12-byte entry.
struct Entry {
    Type type;
    std::vector<uint32_t> values;  // numbers, or the bytes of a BYTE or ASCII value
};

// An IFD with its image data (one blob per strip or tile). The offsets of the data and of the
// SubIFDs are filled in when the file is laid out.
struct Ifd {
    // The map keeps entries sorted by tag, so writeIfd emits them in ascending tag order, as TIFF
    // requires.
    std::map<uint16_t, Entry> entries;
    std::vector<std::vector<uint8_t>> data;
    // Layout writes the file offset of data[i] into values[i] of this tag's entry, so that entry
    // must already hold one value per blob.
    uint16_t offsetsTag = 0;  // StripOffsets or TileOffsets
    bool hasSubIfd = false;
};

// SHORT is 2 bytes and LONG 4; BYTE and ASCII take one byte per element.
size_t typeSize(Type t) { return t == kShort ? 2 : t == kLong ? 4 : 1; }
size_t valueBytes(const Entry& e) { return typeSize(e.type) * e.values.size(); }
// Must match what writeIfd emits byte for byte, since layout uses it to place the next IFD and the
// image data: 2 bytes of count, 12 per entry, 4 for the next pointer, and every value over 4 bytes
// rounded up to even, so a 7-byte ASCII string takes 8.
size_t ifdBytes(const Ifd& ifd) {
    size_t n = 2 + 12 * ifd.entries.size() + 4;
    for (const auto& [tag, e] : ifd.entries) {
        if (valueBytes(e) > 4) n += (valueBytes(e) + 1) & ~size_t{1};
    }
    return n;
}

// Appends numbers in the chosen byte order; u32 is two u16 halves, high half first when
// big-endian, so 0x01020304 comes out as 01 02 03 04 or as 04 03 02 01.
class Out {
  public:
    explicit Out(bool bigEndian) : mBig(bigEndian) {}
    std::vector<uint8_t> bytes;
    void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        if (mBig) {
            u8(v >> 8), u8(v);
        } else {
            u8(v), u8(v >> 8);
        }
    }
    void u32(uint32_t v) {
        if (mBig) {
            u16(v >> 16), u16(v);
        } else {
            u16(v), u16(v >> 16);
        }
    }
    // Any type other than SHORT and LONG is written one byte per value.
    void value(Type t, uint32_t v) { t == kShort ? u16(v) : t == kLong ? u32(v) : u8(v); }
    bool big() const { return mBig; }

  private:
    bool mBig;
};

// Emits the count, the entries, the next-IFD pointer and then the out-of-line values in entry
// order. It assumes bytes.size() on entry is this IFD's file offset, which holds because the
// buffer starts with the header and IFDs are written in layout order.
void writeIfd(Out* out, const Ifd& ifd, uint32_t next) {
    const size_t base = out->bytes.size();
    size_t extra = base + 2 + 12 * ifd.entries.size() + 4;
    std::vector<const Entry*> outOfLine;
    out->u16(static_cast<uint32_t>(ifd.entries.size()));
    for (const auto& [tag, e] : ifd.entries) {
        out->u16(tag);
        out->u16(e.type);
        out->u32(static_cast<uint32_t>(e.values.size()));
        if (valueBytes(e) > 4) {
            // Out-of-line values start right after this IFD's fixed part, counted from the start
            // of the file.
            out->u32(static_cast<uint32_t>(extra));
            extra += (valueBytes(e) + 1) & ~size_t{1};
            outOfLine.push_back(&e);
        } else {
            for (uint32_t v : e.values) out->value(e.type, v);
            // Inline values are left-justified and zero-filled to 4 bytes; one SHORT gives its 2
            // bytes and then 2 zeros.
            for (size_t k = valueBytes(e); k < 4; ++k) out->u8(0);
        }
    }
    out->u32(next);
    for (const Entry* e : outOfLine) {
        for (uint32_t v : e->values) out->value(e->type, v);
        // Keeps the next out-of-line value on an even offset, the same rounding ifdBytes counts.
        if (valueBytes(*e) & 1) out->u8(0);
    }
}

Entry shorts(std::vector<uint32_t> v) { return {kShort, std::move(v)}; }
Entry longs(std::vector<uint32_t> v) { return {kLong, std::move(v)}; }
// The count includes the terminating NUL, so a 6-character string is 7 bytes and goes out of line.
Entry ascii(const std::string& s) {
    Entry e{kAscii, {}};
    for (char c : s) e.values.push_back(static_cast<uint8_t>(c));
    e.values.push_back(0);
    return e;
}

// Samples of one strip or tile, rows of `width` samples, packed as the file stores them.
std::vector<uint8_t> packUncompressed(const std::vector<uint16_t>& s, uint32_t width, int bits,
                                      bool bigEndian) {
    // Only whole rows are packed; samples past a multiple of width are dropped. Depths other than
    // 8 and 16 are packed MSB first, each row starting on a byte boundary.
    const size_t rows = s.size() / width;
    std::vector<uint8_t> out;
    out.reserve(rows * ((size_t{width} * bits + 7) / 8));
    for (size_t r = 0; r < rows; ++r) {
        const uint16_t* row = s.data() + r * width;
        if (bits == 16) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t hi = static_cast<uint8_t>(row[x] >> 8),
                              lo = static_cast<uint8_t>(row[x]);
                out.push_back(bigEndian ? hi : lo);
                out.push_back(bigEndian ? lo : hi);
            }
        } else if (bits == 8) {
            for (uint32_t x = 0; x < width; ++x) out.push_back(static_cast<uint8_t>(row[x]));
        } else {
            uint32_t acc = 0;
            int have = 0;
            for (uint32_t x = 0; x < width; ++x) {
                // Only the low `bits` bits of a sample are kept. At most 7 bits are pending before
                // the shift, so with up to 16 bits acc needs at most 23. With 12 bits, 0xABC then
                // 0x123 emit 0xAB, 0xC1 and 0x23.
                acc = (acc << bits) | (row[x] & ((1u << bits) - 1));
                have += bits;
                while (have >= 8) {
                    have -= 8;
                    out.push_back(static_cast<uint8_t>(acc >> have));
                }
            }
            // A leftover partial byte is left-aligned with zeros below; a row of one 10-bit sample
            // ends with its last 2 bits in the top of the second byte.
            if (have > 0) out.push_back(static_cast<uint8_t>(acc << (8 - have)));
        }
    }
    return out;
}

}  // namespace

// Samples are interleaved per pixel, planes values each, row-major. The raw IFD is built and each
// strip or tile encoded; with previewInIfd0 an 8-bit preview becomes IFD 0 and points to the raw
// IFD. Offsets are laid out last and everything serialised in one buffer.
std::vector<uint8_t> encodeDng(const DngWriteOptions& o, const std::vector<uint16_t>& samples) {
    const uint32_t w = o.width, h = o.height;
    const int planes = o.planes;
    Ifd raw;
    raw.entries[254] = longs({0});
    raw.entries[256] = longs({w});
    raw.entries[257] = longs({h});
    raw.entries[258] = shorts(std::vector<uint32_t>(planes, o.bitsPerSample));
    raw.entries[259] = shorts({o.losslessJpeg ? 7u : 1u});
    raw.entries[262] = shorts({planes == 1 ? 32803u : 34892u});  // CFA or linear raw
    raw.entries[277] = shorts({static_cast<uint32_t>(planes)});
    raw.entries[284] = shorts({1});
    // Only a single-plane raw gets the 2 by 2 pattern entries.
    if (planes == 1) {
        raw.entries[33421] = shorts({2, 2});
        raw.entries[33422] = {kByte, {0, 1, 1, 2}};  // RGGB
    }
    if (!o.linearizationTable.empty()) {
        raw.entries[50712] = shorts({o.linearizationTable.begin(), o.linearizationTable.end()});
    }
    // The white level is written once per plane.
    if (o.writeWhiteLevel) raw.entries[50717] = longs(std::vector<uint32_t>(planes, o.whiteLevel));

    const bool tiled = o.tileWidth > 0 && o.tileHeight > 0;
    const uint32_t sw = tiled ? o.tileWidth : w;
    // A rowsPerStrip of 0 means one strip covering the whole height.
    const uint32_t sh = tiled ? o.tileHeight : (o.rowsPerStrip ? std::min(o.rowsPerStrip, h) : h);
    // Round-up division: a 100 x 70 image in 32 x 32 tiles gives 4 across and 3 down, 12 tiles;
    // with 16-row strips it gives 5 strips, the last of 6 rows.
    const uint32_t across = (w + sw - 1) / sw, down = (h + sh - 1) / sh;
    std::vector<uint32_t> counts;
    for (uint32_t ty = 0; ty < down; ++ty) {
        for (uint32_t tx = 0; tx < across; ++tx) {
            // Strips end with the image; tiles are whole, padded by repeating the edge.
            const uint32_t rows = tiled ? sh : std::min(sh, h - ty * sh);
            std::vector<uint16_t> part(size_t{sw} * rows * planes);
            for (uint32_t r = 0; r < rows; ++r) {
                for (uint32_t x = 0; x < sw; ++x) {
                    // Clamping repeats the last row and column into the padding of edge tiles; for
                    // strips sy never passes h - 1 anyway.
                    const uint32_t sy = std::min(ty * sh + r, h - 1);
                    const uint32_t sx = std::min(tx * sw + x, w - 1);
                    for (int p = 0; p < planes; ++p) {
                        part[(size_t{r} * sw + x) * planes + p] =
                                samples[(size_t{sy} * w + sx) * planes + p];
                    }
                }
            }
            std::vector<uint8_t> blob;
            // When set, every strip or tile gets these same bytes instead of the encoded samples.
            if (!o.replaceStrileData.empty()) {
                blob.assign(o.replaceStrileData.begin(), o.replaceStrileData.end());
            } else if (o.losslessJpeg) {
                const int comps = std::max(1, o.jpegComponents);  // as converters split a row
                LjpegEncodeOptions jo;
                jo.predictor = o.jpegPredictor;
                jo.restartInterval = o.jpegRestartLines;
                jo.sofMarker = o.jpegSofMarker;
                // The component count must divide the samples of a row, or one component is used:
                // 256 samples per row with 2 components become JPEG lines of 128 samples by 2.
                const int c = (sw * planes) % comps == 0 ? comps : 1;
                blob = ljpegEncode(part.data(), sw * planes / c, rows, c, o.bitsPerSample, jo);
            } else {
                blob = packUncompressed(part, sw * planes, o.bitsPerSample, o.bigEndian);
            }
            // Each blob loses cutStrileBytes from its end, down to empty at most, and the byte
            // count records the shortened size.
            blob.resize(blob.size() - std::min<size_t>(blob.size(), o.cutStrileBytes));
            counts.push_back(static_cast<uint32_t>(blob.size()));
            raw.data.push_back(std::move(blob));
        }
    }
    if (tiled) {
        raw.entries[322] = longs({sw});
        raw.entries[323] = longs({sh});
        raw.entries[325] = longs(counts);
        raw.offsetsTag = 324;
    } else {
        raw.entries[278] = longs({sh});
        raw.entries[279] = longs(counts);
        raw.offsetsTag = 273;
    }
    // Zeros until layout knows where the data goes.
    raw.entries[raw.offsetsTag] = longs(std::vector<uint32_t>(counts.size(), 0));

    std::vector<Ifd> ifds;
    if (o.previewInIfd0) {
        Ifd preview;
        preview.entries[254] = longs({1});
        preview.entries[256] = longs({w});
        preview.entries[257] = longs({h});
        preview.entries[258] = shorts({8, 8, 8});
        preview.entries[259] = shorts({1});
        preview.entries[262] = shorts({2});  // RGB
        preview.entries[277] = shorts({3});
        preview.entries[278] = longs({h});
        preview.entries[279] = longs({w * h * 3});
        preview.entries[284] = shorts({1});
        // Placeholder for the raw IFD's offset, set once layout is done.
        preview.entries[330] = longs({0});
        preview.offsetsTag = 273;
        preview.entries[273] = longs({0});
        preview.hasSubIfd = true;
        std::vector<uint8_t> rgb(size_t{w} * h * 3);
        // Keeps the top 8 bits of the first plane and repeats them in R, G and B; with 12 bits the
        // shift is 4, so 4095 becomes 255.
        const int shift = std::max(0, o.bitsPerSample - 8);
        for (size_t i = 0; i < size_t{w} * h; ++i) {
            const uint8_t v = static_cast<uint8_t>(samples[i * planes] >> shift);
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = v;
        }
        preview.data.push_back(std::move(rgb));
        ifds.push_back(std::move(preview));
    }
    ifds.push_back(std::move(raw));
    // The make, model and version entries go in the first IFD: the preview when there is one, else
    // the raw IFD.
    Ifd& first = ifds.front();
    static const std::vector<uint32_t> kVersion = {1, 4, 0, 0};
    first.entries[271] = ascii("Vphone");
    first.entries[272] = ascii("Burst");
    first.entries[50706] = {kByte, kVersion};
    first.entries[50707] = {kByte, kVersion};
    first.entries[50708] = ascii("Vphone Burst");

    // Layout: header, the IFDs one after another, then the image data.
    std::vector<uint32_t> ifdOffsets;
    // The 8-byte header comes first.
    size_t pos = 8;
    for (const Ifd& ifd : ifds) {
        ifdOffsets.push_back(static_cast<uint32_t>(pos));
        pos += ifdBytes(ifd);
    }
    for (Ifd& ifd : ifds) {
        std::vector<uint32_t>& offsets = ifd.entries[ifd.offsetsTag].values;
        for (size_t i = 0; i < ifd.data.size(); ++i) {
            // Each blob starts on an even offset; the write loop adds one zero after an odd blob,
            // so these positions match the bytes written.
            offsets[i] = static_cast<uint32_t>(pos);
            pos += (ifd.data[i].size() + 1) & ~size_t{1};
        }
    }
    // ifdOffsets[1] is the raw IFD, because the preview was pushed first.
    if (o.previewInIfd0) ifds[0].entries[330].values = {ifdOffsets[1]};

    Out out(o.bigEndian);
    out.u8(o.bigEndian ? 'M' : 'I');
    out.u8(o.bigEndian ? 'M' : 'I');
    out.u16(42);
    out.u32(ifdOffsets[0]);
    // Each next pointer is 0, so with a preview the raw IFD is reached only through the SubIFD
    // entry.
    for (const Ifd& ifd : ifds) writeIfd(&out, ifd, 0);  // SubIFDs are not chained
    for (const Ifd& ifd : ifds) {
        for (const auto& blob : ifd.data) {
            out.bytes.insert(out.bytes.end(), blob.begin(), blob.end());
            if (blob.size() & 1) out.u8(0);
        }
    }
    return std::move(out.bytes);
}

// Returns 0 or -EIO. The sample-count check keeps every index encodeDng reads inside samples. A
// failed write can leave a partial file at path.
int writeDng(const std::string& path, const DngWriteOptions& options,
             const std::vector<uint16_t>& samples) {
    if (options.width == 0 || options.height == 0 || options.planes < 1 ||
        samples.size() != size_t{options.width} * options.height * options.planes ||
        options.bitsPerSample < 1 || options.bitsPerSample > 16) {
        return -EIO;
    }
    const std::vector<uint8_t> bytes = encodeDng(options, samples);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return -EIO;
    // Success needs every byte written and fclose to succeed as well, since buffered data may only
    // fail to reach the file at close.
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return (fclose(f) == 0 && ok) ? 0 : -EIO;
}

// Every option not passed here keeps its DngWriteOptions default.
int writeDng(const std::string& path, uint32_t width, uint32_t height, int bitsPerSample,
             int planes, const std::vector<uint16_t>& samples, uint32_t whiteLevel) {
    DngWriteOptions o;
    o.width = width;
    o.height = height;
    o.bitsPerSample = bitsPerSample;
    o.planes = planes;
    o.whiteLevel = whiteLevel;
    return writeDng(path, o, samples);
}

}  // namespace vp
