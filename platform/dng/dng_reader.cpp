#include "dng_reader.h"

#include <errno.h>
#include <libraw/libraw.h>
#include <tiffio.h>

#include <memory>

namespace vp {

namespace {

// Bits and samples per pixel of the IFD that holds the raw image (IFD 0 or one of its
// sub-IFDs, the one with the raw image's size).
bool rawLayout(const std::string& path, uint32_t width, uint32_t height, int* bits, int* planes,
               bool* hasWhiteLevel, uint32_t* whiteLevel) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return false;
    auto matches = [&]() {
        uint32_t w = 0, h = 0;
        uint16_t b = 0, s = 1;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &b);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &s);
        if (w != width || h != height) return false;
        *bits = b;
        *planes = s;
        // The file's own value, even 0, which LibRaw would replace by a default.
        // libtiff stores the count as 16 or 32 bits depending on its version: a zeroed 32-bit
        // home holds either on this little-endian machine.
        uint32_t n = 0;
        void* levels = nullptr;
        *hasWhiteLevel = TIFFGetField(tiff, TIFFTAG_WHITELEVEL, &n, &levels) && n > 0;
        if (*hasWhiteLevel) *whiteLevel = static_cast<const uint32_t*>(levels)[0];
        return true;
    };
    bool found = matches();
    uint16_t count = 0;
    toff_t* offsets = nullptr;
    if (!found && TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets)) {
        std::vector<toff_t> subs(offsets, offsets + count);
        for (toff_t off : subs) {
            if (TIFFSetSubDirectory(tiff, off) && matches()) {
                found = true;
                break;
            }
        }
    }
    TIFFClose(tiff);
    return found;
}

}  // namespace

int readDngStage1(const std::string& path, DngStage1* out, std::string* error) {
    try {
        auto raw = std::make_unique<LibRaw>();
        int rc = raw->open_file(path.c_str());
        if (rc != LIBRAW_SUCCESS) {
            *error = std::string("cannot read ") + path + ": " + libraw_strerror(rc);
            return -EINVAL;
        }
        if (!raw->imgdata.idata.dng_version) {
            *error = path + " is not a DNG file";
            return -EINVAL;
        }
        const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
        out->width = sizes.raw_width;
        out->height = sizes.raw_height;
        int bits = 0, planes = 0;
        bool hasWhiteLevel = false;
        uint32_t whiteLevel = 0;
        if (!rawLayout(path, out->width, out->height, &bits, &planes, &hasWhiteLevel,
                       &whiteLevel)) {
            *error = std::string("cannot find the raw image of ") + path;
            return -EINVAL;
        }
        out->pixelType = bits <= 8 ? kDngPixelTypeByte : kDngPixelTypeShort;
        out->planes = static_cast<uint32_t>(planes);
        out->whiteLevel =
            hasWhiteLevel ? whiteLevel : raw->imgdata.color.dng_levels.dng_whitelevel[0];
        out->samples.clear();
        if (planes != 1 || bits != 16) return 0;  // the caller decides what it takes
        rc = raw->unpack();
        if (rc != LIBRAW_SUCCESS || raw->imgdata.rawdata.raw_image == nullptr) {
            *error = std::string("cannot read the raw image of ") + path + ": " +
                     libraw_strerror(rc);
            return -EINVAL;
        }
        out->samples.resize(size_t{out->width} * out->height);
        const size_t pitch = sizes.raw_pitch / sizeof(uint16_t);
        for (uint32_t y = 0; y < out->height; ++y) {
            const uint16_t* row = raw->imgdata.rawdata.raw_image + y * pitch;
            std::copy(row, row + out->width, out->samples.begin() + size_t{y} * out->width);
        }
        return 0;
    } catch (const std::exception& e) {
        *error = std::string("cannot read ") + path + ": " + e.what();
    } catch (...) {
        *error = std::string("cannot read ") + path;
    }
    return -EINVAL;
}

int writeDng(const std::string& path, uint32_t width, uint32_t height, int bitsPerSample,
             int planes, const std::vector<uint16_t>& samples, uint32_t whiteLevel) {
    if (samples.size() != size_t{width} * height * planes) return -EIO;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr) return -EIO;
    static const uint8_t kVersion[4] = {1, 4, 0, 0};
    static const uint16_t kRepeat[2] = {2, 2};
    static const uint8_t kRggb[4] = {0, 1, 1, 2};
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, planes);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, planes == 1 ? 32803 /* CFA */ : 34892 /* linear raw */);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_MAKE, "Vphone");
    TIFFSetField(t, TIFFTAG_MODEL, "Burst");
    TIFFSetField(t, TIFFTAG_DNGVERSION, kVersion);
    TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, kVersion);
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Vphone Burst");
    if (planes == 1) {
        TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, kRepeat);
        TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, kRggb);
    }
    std::vector<uint32_t> levels(static_cast<size_t>(planes), whiteLevel);
    TIFFSetField(t, TIFFTAG_WHITELEVEL, planes, levels.data());
    int rc = 0;
    if (bitsPerSample == 16) {
        rc = TIFFWriteEncodedStrip(t, 0, const_cast<uint16_t*>(samples.data()),
                                   static_cast<tmsize_t>(samples.size() * 2)) < 0;
    } else {
        std::vector<uint8_t> bytes(samples.begin(), samples.end());
        rc = TIFFWriteEncodedStrip(t, 0, bytes.data(), static_cast<tmsize_t>(bytes.size())) < 0;
    }
    TIFFClose(t);
    return rc ? -EIO : 0;
}

}  // namespace vp
