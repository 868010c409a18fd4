/*
 * Reads a DNG file into memory, lets libtiff parse it through in-memory callbacks, and records
 * where the main image's strips or tiles lie; a second step decodes their stored samples into one
 * row-by-row buffer. DngFile::open(path) reads the bytes and hands them to open(bytes). That
 * function finds the main image in IFD 0 or a SubIFD, fills mInfo with its layout and builds
 * mStriles, the offset and size of each strip or tile in file order. readStage1 relies on that
 * state: it checks every strip or tile against the file before allocating, then unpacks
 * uncompressed rows or passes lossless JPEG data to ljpeg.
 */
#include "dng_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ljpeg.h"

namespace vp {

namespace {

// TIFF Compression tag values: 1 is uncompressed and 7 is JPEG, which readStage1 decodes only as
// lossless JPEG through ljpeg.
constexpr uint16_t kCompressionNone = 1;
constexpr uint16_t kCompressionJpeg = 7;
// Larger images are refused before anything is allocated for them.
constexpr uint64_t kMaxSamples = uint64_t{1} << 28;

// libtiff reads the file from memory: the bytes are already checked against nothing else.
struct Memory {
    // Borrowed: the vector must outlive the TIFF handle; open(bytes) points it at mBytes.
    const std::vector<uint8_t>* bytes;
    // Read position; memSeek may move it past the end, and memRead then returns 0.
    uint64_t pos = 0;
};

// Copies at most n bytes from pos, fewer near the end; a negative n or a position at or past the
// end reads nothing. Example: with 10 bytes, pos 8 and n 4, it copies 2 and leaves pos at 10.
tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    const uint64_t size = m->bytes->size();
    if (n < 0 || m->pos >= size) return 0;
    const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), size - m->pos);
    memcpy(buf, m->bytes->data() + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}
// Writing is refused with -1, since the handle is opened for reading only.
tmsize_t memWrite(thandle_t, void*, tmsize_t) { return -1; }
// Sets pos relative to the start, the current position or the end without clamping it; memRead
// returns 0 for any position at or past the end.
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes->size() : 0;
    m->pos = base + off;
    return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<Memory*>(h)->bytes->size(); }
// Returning 0 declines mapping, so libtiff reads through memRead.
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

// A tag libtiff returns as a count and an array. Its version decides whether the count is 16
// or 32 bits: a zeroed 32-bit home holds either on this little-endian machine.
template <typename T>
bool arrayField(TIFF* t, uint32_t tag, uint32_t* count, const T** values) {
    uint32_t n = 0;
    void* p = nullptr;
    // Fails when the tag is absent, empty or has no array, so a caller may take values[0] once
    // this returns true.
    if (!TIFFGetField(t, tag, &n, &p) || n == 0 || p == nullptr) return false;
    *count = n;
    *values = static_cast<const T*>(p);
    return true;
}

// Lets unique_ptr call TIFFClose on every return path of open(bytes).
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

}  // namespace

// A failed open, a failed fstat or a non-regular file (a directory, a device) gives -EINVAL; the
// message carries errno's text for a failed open and EINVAL's text otherwise.
int DngFile::open(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot read " + path + ": " + strerror(fd < 0 ? errno : EINVAL);
        if (fd >= 0) close(fd);
        return -EINVAL;
    }
    std::vector<uint8_t> bytes;
    try {
        // st_size sizes the buffer; a size too large to allocate is reported, not thrown.
        bytes.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        close(fd);
        *error = "cannot read " + path + ": file too large";
        return -EINVAL;
    }
    size_t got = 0;
    // Reads until the buffer is full, retrying on EINTR; an error or an early end stops the loop.
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // If the file shrank while it was being read, only what was read is kept; later checks refuse
    // whatever data is then missing.
    bytes.resize(got);
    // Errors from parsing get the path prefixed; errors from reading already name it.
    int rc = open(std::move(bytes), error);
    if (rc != 0) *error = path + ": " + *error;
    return rc;
}

// Resets the layout and the strip list first, so a failed open leaves no strips from an earlier
// file.
int DngFile::open(std::vector<uint8_t> bytes, std::string* error) {
    mBytes = std::move(bytes);
    mInfo = DngStage1{};
    mStriles.clear();
    // Null handlers silence libtiff's messages; failures reach the caller only through *error.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    // mem lives on this frame and tiff is declared after it, so the handle is closed before mem
    // goes away.
    Memory mem{&mBytes};
    // Mode "rmc" is read-only, with no memory mapping and no strip chopping, so the strip count
    // libtiff reports is the file's own, which the grid check below compares.
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpen(
            "dng", "rmc", &mem, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap));
    TIFF* t = tiff.get();
    if (t == nullptr) {
        *error = "not a TIFF or DNG file";
        return -EINVAL;
    }
    const uint8_t* version = nullptr;
    // DNGVersion is what tells a DNG apart from a plain TIFF.
    if (!TIFFGetField(t, TIFFTAG_DNGVERSION, &version) || version == nullptr) {
        *error = "not a DNG file (no DNGVersion)";
        return -EINVAL;
    }
    // Kept for 16-bit uncompressed samples, which readStage1 assembles byte by byte in the file's
    // order.
    mBigEndian = TIFFIsBigEndian(t);

    // The main image: NewSubFileType 0, in IFD 0 or one of its SubIFDs.
    auto isMain = [&]() {
        uint32_t type = 0;
        // Defaulted: a directory without the tag counts as type 0, the main image.
        TIFFGetFieldDefaulted(t, TIFFTAG_SUBFILETYPE, &type);
        return type == 0;
    };
    bool found = isMain();
    uint16_t subCount = 0;
    toff_t* subOffsets = nullptr;
    // Searched only when IFD 0 is not the main image; the first SubIFD of type 0 wins, and one
    // that cannot be entered is skipped.
    if (!found && TIFFGetField(t, TIFFTAG_SUBIFD, &subCount, &subOffsets)) {
        // Copied: moving to a SubIFD frees libtiff's array.
        std::vector<toff_t> subs;
        subs.reserve(subCount);
        for (uint16_t i = 0; i < subCount; ++i) subs.push_back(subOffsets[i]);
        for (toff_t off : subs) {
            if (TIFFSetSubDirectory(t, off) && isMain()) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        *error = "no main image (NewSubFileType 0) in IFD 0 or its SubIFDs";
        return -EINVAL;
    }

    uint32_t width = 0, height = 0;
    uint16_t bits = 0, planes = 0, compression = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    // Defaulted tags cover files that omit them; width and height have no default and stay 0 when
    // missing, which the check below refuses.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &planes);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    if (width == 0 || height == 0 || planes == 0 || bits == 0 || bits > 16) {
        *error = "main image has a bad layout (" + std::to_string(width) + " x " +
                 std::to_string(height) + ", " + std::to_string(planes) + " planes of " +
                 std::to_string(bits) + " bits)";
        return -EINVAL;
    }
    mInfo.width = width;
    mInfo.height = height;
    mInfo.planes = planes;
    mInfo.bitsPerSample = bits;
    // Eight bits or fewer give byte pixels, so a 10-bit image is short.
    mInfo.pixelType = bits <= 8 ? kDngPixelTypeByte : kDngPixelTypeShort;
    uint32_t n = 0;
    const uint32_t* levels = nullptr;
    // Only plane 0's value is kept; without the tag it is the largest value the sample width
    // holds, e.g. 16383 for 14 bits.
    mInfo.whiteLevel = arrayField(t, TIFFTAG_WHITELEVEL, &n, &levels)
                               ? levels[0]
                               : static_cast<uint32_t>((1u << bits) - 1);
    const uint16_t* table = nullptr;
    // Only the table's presence is recorded; the samples stay as stored.
    mInfo.linearized = arrayField(t, TIFFTAG_LINEARIZATIONTABLE, &n, &table);
    mCompression = compression;
    mTiled = TIFFIsTiled(t);
    if (mTiled) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &mStrileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &mStrileHeight);
    } else {
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
        // A strip spans the full width, and its row count is cut to the image height when
        // RowsPerStrip is larger.
        mStrileWidth = width;
        mStrileHeight = std::min(rows, height);
    }
    if (mStrileWidth == 0 || mStrileHeight == 0) {
        *error = "main image has no strip or tile size";
        return -EINVAL;
    }
    // The expected grid, rounded up: 101 columns in 32-wide tiles give 4 across.
    const uint64_t across = (uint64_t{width} + mStrileWidth - 1) / mStrileWidth;
    const uint64_t down = (uint64_t{height} + mStrileHeight - 1) / mStrileHeight;
    const uint64_t count = across * down;
    // Bounding the count by the file size keeps mStriles small before it is filled, and the grid
    // must equal libtiff's own count so that each index reads an existing entry.
    if (count > mBytes.size() || count != (mTiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t))) {
        *error = "main image's strip or tile count does not match its size";
        return -EINVAL;
    }
    // Entries run left to right, then down; readStage1 maps an index back to its place with the
    // across count.
    for (uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const uint64_t off = TIFFGetStrileOffsetWithErr(t, i, &err);
        // The byte count is not read once reading the offset has failed.
        const uint64_t size = err ? 0 : TIFFGetStrileByteCountWithErr(t, i, &err);
        if (err) {
            *error = "main image's strip or tile offsets cannot be read";
            return -EINVAL;
        }
        mStriles.push_back({off, size});
    }
    return 0;
}

// Two passes over mStriles: the first checks each strip or tile against the file and its least
// size, and the second allocates the image and fills it. Lossless JPEG data is decoded whole and
// cropped, while uncompressed rows are read as 16-bit, 8-bit or packed samples.
int DngFile::readStage1(std::vector<uint16_t>* samples, std::string* error) const {
    const DngStage1& info = mInfo;
    const int bits = info.bitsPerSample;
    if (info.planes != 1) {
        *error =
                "only single-plane images are decoded (" + std::to_string(info.planes) + " planes)";
        return -EINVAL;
    }
    if (mCompression != kCompressionNone && mCompression != kCompressionJpeg) {
        *error = "compression " + std::to_string(mCompression) + " is not supported";
        return -EINVAL;
    }
    // Width times height in 64 bits, refused above kMaxSamples before anything is allocated.
    const uint64_t total = uint64_t{info.width} * info.height;
    if (total > kMaxSamples) {
        *error = "image of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                 " is too large";
        return -EINVAL;
    }
    // Bytes per stored row, rounded up: 101 samples of 12 bits take 152 bytes.
    const uint64_t rowBytes = (uint64_t{mStrileWidth} * bits + 7) / 8;
    const uint32_t across = (info.width + mStrileWidth - 1) / mStrileWidth;
    // Every strip or tile must lie inside the file and be large enough for its samples before
    // the image is allocated: its declared size cannot outgrow what the file holds.
    for (size_t i = 0; i < mStriles.size(); ++i) {
        const Strile& s = mStriles[i];
        const uint32_t y0 = static_cast<uint32_t>(i / across) * mStrileHeight;
        // Only a strip can be shorter at the bottom; a tile always counts its full height.
        const uint32_t rows = mTiled ? mStrileHeight : std::min(mStrileHeight, info.height - y0);
        // Uncompressed data needs whole rows; lossless JPEG needs at least one bit per sample. For
        // example, a 3516 x 2328 tile needs 1023156 bytes.
        const uint64_t need = mCompression == kCompressionNone
                                      ? rowBytes * rows
                                      : (uint64_t{mStrileWidth} * rows + 7) / 8;
        // The offset is checked first and the size is then checked against the room left, so
        // offset + size is never formed in the test itself.
        if (s.offset > mBytes.size() || s.size > mBytes.size() - s.offset || s.size < need) {
            *error = std::string(mTiled ? "tile " : "strip ") + std::to_string(i) + " holds " +
                     std::to_string(s.size) + " bytes" +
                     (s.offset + s.size > mBytes.size() ? " past the end of the file" : "") +
                     ", too few for its " + std::to_string(uint64_t{mStrileWidth} * rows) +
                     " samples";
            return -EINVAL;
        }
    }
    samples->assign(total, 0);
    std::vector<uint16_t> decoded;
    for (size_t i = 0; i < mStriles.size(); ++i) {
        const Strile& s = mStriles[i];
        const uint8_t* data = mBytes.data() + s.offset;
        const uint32_t x0 = static_cast<uint32_t>(i % across) * mStrileWidth;
        const uint32_t y0 = static_cast<uint32_t>(i / across) * mStrileHeight;
        const uint32_t rows = mTiled ? mStrileHeight : std::min(mStrileHeight, info.height - y0);
        // Tiles on the right and bottom edges may overhang the image and only their inside part is
        // copied: at x0 96 in a 101-wide image, 5 of 32 columns.
        const uint32_t copyWidth = std::min(mStrileWidth, info.width - x0);
        const uint32_t copyRows = std::min(rows, info.height - y0);
        const std::string where = std::string(mTiled ? "tile " : "strip ") + std::to_string(i);
        if (mCompression == kCompressionJpeg) {
            LjpegFrame frame;
            if (!ljpegReadFrame(data, s.size, &frame, error)) {
                *error = where + ": " + *error;
                return -EINVAL;
            }
            // A last strip may be coded at the full strip height.
            const uint64_t coded = uint64_t{frame.width} * frame.components * frame.height;
            // expected is the sample count handed to ljpegDecode: the full strip when the frame is
            // coded at full size, otherwise only the rows this strip covers.
            const uint64_t expected = coded == uint64_t{mStrileWidth} * mStrileHeight
                                              ? coded
                                              : uint64_t{mStrileWidth} * rows;
            if (!ljpegDecode(data, s.size, expected, &decoded, error)) {
                *error = where + ": " + *error;
                return -EINVAL;
            }
            for (uint32_t r = 0; r < copyRows; ++r) {
                // Decoded rows are mStrileWidth samples apart, however many of them are copied.
                std::copy_n(decoded.begin() + size_t{r} * mStrileWidth, copyWidth,
                            samples->begin() + size_t{y0 + r} * info.width + x0);
            }
            continue;
        }
        for (uint32_t r = 0; r < copyRows; ++r) {
            // Each row starts on a byte boundary, as the size check above assumed.
            const uint8_t* row = data + r * rowBytes;
            uint16_t* out = samples->data() + size_t{y0 + r} * info.width + x0;
            if (bits == 16) {
                for (uint32_t x = 0; x < copyWidth; ++x) {
                    const uint8_t* p = row + 2 * x;
                    // The byte order follows the file header, not the host.
                    out[x] = mBigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                                        : static_cast<uint16_t>(p[1] << 8 | p[0]);
                }
            } else if (bits == 8) {
                std::copy_n(row, copyWidth, out);
            } else {
                // Packed, most significant bit first, each row starting on a byte.
                uint64_t acc = 0;
                int have = 0;
                const uint8_t* p = row;
                for (uint32_t x = 0; x < copyWidth; ++x) {
                    // Whole bytes are pulled in until a sample's bits are present; only the low
                    // `have` bits are unread, and older bits shift out harmlessly. For 12 bits,
                    // two bytes give 16 bits: the top 12 form the sample and 4 are left for the
                    // next.
                    while (have < bits) {
                        acc = (acc << 8) | *p++;
                        have += 8;
                    }
                    have -= bits;
                    // The mask keeps one sample's bits: 0xFFF for 12.
                    out[x] = static_cast<uint16_t>((acc >> have) & ((1u << bits) - 1));
                }
            }
        }
    }
    return 0;
}

int readDngStage1(const std::string& path, DngStage1* out, std::string* error) {
    DngFile file;
    int rc = file.open(path, error);
    if (rc != 0) return rc;
    *out = file.info();
    if (out->planes != 1) return 0;  // the caller decides what it takes
    rc = file.readStage1(&out->samples, error);
    // Errors from open already name the path; those from readStage1 get it here.
    if (rc != 0) *error = path + ": " + *error;
    return rc;
}

}  // namespace vp
