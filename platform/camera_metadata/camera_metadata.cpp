/*
 * Implements the camera metadata C interface over a vector of entries, each holding a tag, its
 * type, a value count and the value bytes. A fixed table of known tags supplies each tag's name,
 * required type and text style; only tags in that table can be set, and only with their table
 * type. Entries stay in insertion order and are searched linearly. Lookups return pointers into an
 * entry's byte vector, so a later set or delete can invalidate them. The file also converts
 * metadata to and from a flat byte form, checking each field on input, and renders a text dump
 * laid out by tag style.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <system/camera_metadata.h>
#include <system/camera_metadata_tags.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

// Entries keep their values as raw bytes of the tag's type.
struct camera_metadata {
    // data.size() is always count times the unit size of type.
    struct Entry {
        uint32_t tag;
        uint8_t type;
        size_t count;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries;
};

// Bytes per value, indexed by type; set and deserialize multiply counts by these, and value()
// steps through data by them.
const size_t camera_metadata_type_size[NUM_TYPES] = {1, 4, 4, 8, 8, 8};
const char* camera_metadata_type_names[NUM_TYPES] = {"byte",  "int32",  "float",
                                                     "int64", "double", "rational"};

namespace {

// How the text dump writes a tag's values.
enum class Style {
    // kPlain is also the fallback for any entry whose type or count does not fit its tag's style.
    kPlain,
    kBoolUpper,  // TRUE / FALSE
    kBoolLower,  // true / false
    kCfa,        // RGGB, GRBG, ...
    kFocusCalibration,
    kStreamConfig,  // every fourth value OUTPUT / INPUT
    kGains,         // RggbChannelVector{R:.., G_even:.., G_odd:.., B:..}
    kTransform,     // ColorSpaceTransform([n/d, ..], [..], [..])
    kRegions,       // [(x:.., y:.., w:.., h:.., wt:..) ]
    kNoise,         // [Pair:s/o, ..]
    kLensShading,   // LensShadingMap{R:[..], G_even:[..], G_odd:[..], B:[..]}
};

// type is enforced by set_camera_metadata_entry and by deserialize, while textName only changes
// the key in the text dump; lookups by name use name.
struct TagInfo {
    uint32_t tag;
    const char* name;
    uint8_t type;
    Style style;
    const char* textName;  // the name the text files use, when it is not the tag's own
};

// tagInfo searches this table linearly by tag and get_camera_metadata_tag_by_name searches it by
// name, so a tag listed twice would resolve to its first row.
const TagInfo kTags[] = {
        {ANDROID_COLOR_CORRECTION_TRANSFORM, "android.colorCorrection.transform", TYPE_RATIONAL,
         Style::kTransform, nullptr},
        {ANDROID_COLOR_CORRECTION_GAINS, "android.colorCorrection.gains", TYPE_FLOAT, Style::kGains,
         nullptr},
        {ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, "android.control.aeExposureCompensation",
         TYPE_INT32, Style::kPlain, nullptr},
        {ANDROID_CONTROL_AE_LOCK, "android.control.aeLock", TYPE_BYTE, Style::kBoolLower, nullptr},
        {ANDROID_CONTROL_AE_MODE, "android.control.aeMode", TYPE_BYTE, Style::kPlain, nullptr},
        {ANDROID_CONTROL_AE_REGIONS, "android.control.aeRegions", TYPE_INT32, Style::kRegions,
         nullptr},
        {ANDROID_CONTROL_AE_PRECAPTURE_TRIGGER, "android.control.aePrecaptureTrigger", TYPE_BYTE,
         Style::kPlain, nullptr},
        {ANDROID_CONTROL_AE_COMPENSATION_RANGE, "android.control.aeCompensationRange", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_CONTROL_AE_COMPENSATION_STEP, "android.control.aeCompensationStep", TYPE_RATIONAL,
         Style::kPlain, nullptr},
        {ANDROID_CONTROL_AE_STATE, "android.control.aeState", TYPE_BYTE, Style::kPlain, nullptr},
        {ANDROID_CONTROL_POST_RAW_SENSITIVITY_BOOST, "android.control.postRawSensitivityBoost",
         TYPE_INT32, Style::kPlain, nullptr},
        {ANDROID_FLASH_MODE, "android.flash.mode", TYPE_BYTE, Style::kPlain, nullptr},
        {ANDROID_FLASH_INFO_AVAILABLE, "android.flash.info.available", TYPE_BYTE, Style::kBoolUpper,
         nullptr},
        {ANDROID_LENS_FOCUS_DISTANCE, "android.lens.focusDistance", TYPE_FLOAT, Style::kPlain,
         nullptr},
        {ANDROID_LENS_INFO_AVAILABLE_APERTURES, "android.lens.info.availableApertures", TYPE_FLOAT,
         Style::kPlain, nullptr},
        {ANDROID_LENS_INFO_AVAILABLE_FOCAL_LENGTHS, "android.lens.info.availableFocalLengths",
         TYPE_FLOAT, Style::kPlain, nullptr},
        {ANDROID_LENS_INFO_SHADING_MAP_SIZE, "android.lens.info.shadingMapSize", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_LENS_INFO_FOCUS_DISTANCE_CALIBRATION, "android.lens.info.focusDistanceCalibration",
         TYPE_BYTE, Style::kFocusCalibration, nullptr},
        {ANDROID_SCALER_CROP_REGION, "android.scaler.cropRegion", TYPE_INT32, Style::kPlain,
         nullptr},
        {ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS,
         "android.scaler.availableStreamConfigurations", TYPE_INT32, Style::kStreamConfig, nullptr},
        {ANDROID_SENSOR_EXPOSURE_TIME, "android.sensor.exposureTime", TYPE_INT64, Style::kPlain,
         nullptr},
        {ANDROID_SENSOR_FRAME_DURATION, "android.sensor.frameDuration", TYPE_INT64, Style::kPlain,
         nullptr},
        {ANDROID_SENSOR_SENSITIVITY, "android.sensor.sensitivity", TYPE_INT32, Style::kPlain,
         nullptr},
        {ANDROID_SENSOR_REFERENCE_ILLUMINANT1, "android.sensor.referenceIlluminant1", TYPE_BYTE,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_REFERENCE_ILLUMINANT2, "android.sensor.referenceIlluminant2", TYPE_BYTE,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_CALIBRATION_TRANSFORM1, "android.sensor.calibrationTransform1",
         TYPE_RATIONAL, Style::kPlain, nullptr},
        {ANDROID_SENSOR_CALIBRATION_TRANSFORM2, "android.sensor.calibrationTransform2",
         TYPE_RATIONAL, Style::kPlain, nullptr},
        {ANDROID_SENSOR_COLOR_TRANSFORM1, "android.sensor.colorTransform1", TYPE_RATIONAL,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_COLOR_TRANSFORM2, "android.sensor.colorTransform2", TYPE_RATIONAL,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_MAX_ANALOG_SENSITIVITY, "android.sensor.maxAnalogSensitivity", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_TIMESTAMP, "android.sensor.timestamp", TYPE_INT64, Style::kPlain, nullptr},
        {ANDROID_SENSOR_NEUTRAL_COLOR_POINT, "android.sensor.neutralColorPoint", TYPE_RATIONAL,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_NOISE_PROFILE, "android.sensor.noiseProfile", TYPE_DOUBLE, Style::kNoise,
         nullptr},
        {ANDROID_SENSOR_OPTICAL_BLACK_REGIONS, "android.sensor.opticalBlackRegions", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_DYNAMIC_BLACK_LEVEL, "android.sensor.dynamicBlackLevel", TYPE_FLOAT,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, "android.sensor.info.activeArraySize", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_INFO_SENSITIVITY_RANGE, "android.sensor.info.sensitivityRange", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT, "android.sensor.info.colorFilterArrangement",
         TYPE_BYTE, Style::kCfa, nullptr},
        {ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, "android.sensor.info.pixelArraySize", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_SENSOR_INFO_WHITE_LEVEL, "android.sensor.info.whiteLevel", TYPE_INT32,
         Style::kPlain, nullptr},
        {ANDROID_STATISTICS_FACE_DETECT_MODE, "android.statistics.faceDetectMode", TYPE_BYTE,
         Style::kPlain, nullptr},
        {ANDROID_STATISTICS_LENS_SHADING_MAP, "android.statistics.lensShadingMap", TYPE_FLOAT,
         Style::kLensShading, "android.statistics.lensShadingCorrectionMap"},
        {ANDROID_STATISTICS_SCENE_FLICKER, "android.statistics.sceneFlicker", TYPE_BYTE,
         Style::kPlain, nullptr},
        {ANDROID_BLACK_LEVEL_LOCK, "android.blackLevel.lock", TYPE_BYTE, Style::kBoolLower,
         nullptr},
};

// nullptr for any tag outside the table, which makes set refuse the tag and makes the dump print
// it as unknown.
const TagInfo* tagInfo(uint32_t tag) {
    for (const auto& t : kTags) {
        if (t.tag == tag) return &t;
    }
    return nullptr;
}

// Mutable lookup that set and deserialize use to keep at most one entry per tag.
camera_metadata::Entry* findEntry(camera_metadata* m, uint32_t tag) {
    for (auto& e : m->entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

// The result points into the entry's own byte vector, so it stays valid only while that entry is
// unchanged; an entry with no values gets null data, and index is the entry's position in
// insertion order.
template <typename Entry, typename Src>
void fillEntry(Entry* out, size_t index, Src& e) {
    out->index = index;
    out->tag = e.tag;
    out->type = e.type;
    out->count = e.count;
    out->data.u8 = e.count ? e.data.data() : nullptr;
}

}  // namespace

// data_capacity is ignored because values live in per-entry vectors; new(std::nothrow) returns
// nullptr instead of throwing when the object cannot be allocated.
camera_metadata_t* allocate_camera_metadata(size_t entry_capacity, size_t /*data_capacity*/) {
    auto* m = new (std::nothrow) camera_metadata;
    if (m != nullptr) m->entries.reserve(entry_capacity);
    return m;
}

// Deleting a null pointer does nothing, so freeing null is allowed.
void free_camera_metadata(camera_metadata_t* metadata) { delete metadata; }

camera_metadata_t* clone_camera_metadata(const camera_metadata_t* src) {
    if (src == nullptr) return nullptr;
    // The implicit copy constructor copies every entry together with its bytes.
    return new (std::nothrow) camera_metadata(*src);
}

size_t get_camera_metadata_entry_count(const camera_metadata_t* metadata) {
    return metadata ? metadata->entries.size() : 0;
}

int get_camera_metadata_ro_entry(const camera_metadata_t* metadata, size_t index,
                                 camera_metadata_ro_entry_t* entry) {
    if (metadata == nullptr || entry == nullptr) return -EINVAL;
    // Indices follow insertion order and shift down when an earlier entry is deleted.
    if (index >= metadata->entries.size()) return -ENOENT;
    fillEntry(entry, index, metadata->entries[index]);
    return 0;
}

namespace {
// A single body serves the const and mutable lookups: the template types carry the constness, and
// the reported index is the matching entry's position.
template <typename Metadata, typename Entry>
int findEntryOf(Metadata* metadata, uint32_t tag, Entry* entry) {
    if (metadata == nullptr || entry == nullptr) return -EINVAL;
    for (size_t i = 0; i < metadata->entries.size(); ++i) {
        if (metadata->entries[i].tag == tag) {
            fillEntry(entry, i, metadata->entries[i]);
            return 0;
        }
    }
    return -ENOENT;
}
}  // namespace

int find_camera_metadata_ro_entry(const camera_metadata_t* metadata, uint32_t tag,
                                  camera_metadata_ro_entry_t* entry) {
    return findEntryOf(metadata, tag, entry);
}

int find_camera_metadata_entry(camera_metadata_t* metadata, uint32_t tag,
                               camera_metadata_entry_t* entry) {
    return findEntryOf(metadata, tag, entry);
}

int set_camera_metadata_entry(camera_metadata_t* metadata, uint32_t tag, uint8_t type,
                              const void* data, size_t count) {
    // A count of 0 with null data is accepted and stores an entry with no values.
    if (metadata == nullptr || (count > 0 && data == nullptr)) return -EINVAL;
    const TagInfo* info = tagInfo(tag);
    // Refusing unknown tags and mismatched types means every stored entry of a known tag has its
    // table type, which the dump styles rely on.
    if (info == nullptr || info->type != type) return -EINVAL;
    const size_t unit = camera_metadata_type_size[type];
    // This guards count * unit against size_t overflow; with unit 8, any count above SIZE_MAX / 8
    // gets -ENOMEM.
    if (count > SIZE_MAX / unit) return -ENOMEM;
    // A failed vector allocation becomes -ENOMEM instead of an exception leaving the C interface.
    try {
        std::vector<uint8_t> bytes(count * unit);
        if (count > 0) memcpy(bytes.data(), data, bytes.size());
        // An existing entry keeps its position and type; swap puts the new bytes in, and the old
        // ones are freed when bytes goes out of scope.
        if (auto* e = findEntry(metadata, tag)) {
            e->count = count;
            e->data.swap(bytes);
        } else {
            metadata->entries.push_back({tag, type, count, std::move(bytes)});
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

int delete_camera_metadata_entry(camera_metadata_t* metadata, uint32_t tag) {
    if (metadata == nullptr) return -EINVAL;
    auto& v = metadata->entries;
    // Only the first match is removed, and that is enough because set and deserialize never store
    // a tag twice.
    auto it = std::find_if(v.begin(), v.end(), [tag](const auto& e) { return e.tag == tag; });
    if (it == v.end()) return -ENOENT;
    v.erase(it);
    return 0;
}

const char* get_camera_metadata_tag_name(uint32_t tag) {
    const TagInfo* info = tagInfo(tag);
    return info ? info->name : nullptr;
}

int get_camera_metadata_tag_type(uint32_t tag) {
    const TagInfo* info = tagInfo(tag);
    return info ? info->type : -1;
}

// Exact, case-sensitive match on name; textName is not searched.
int get_camera_metadata_tag_by_name(const char* name, uint32_t* tag) {
    if (name == nullptr || tag == nullptr) return -EINVAL;
    for (const auto& t : kTags) {
        if (strcmp(t.name, name) == 0) {
            *tag = t.tag;
            return 0;
        }
    }
    return -ENOENT;
}

// Flat form: "CMD1", entry count, then per entry tag, type, count and the value bytes.
namespace {
constexpr uint32_t kMagic = 0x31444d43;

// Writes v in the host's byte order, and get32 reads it back the same way.
void put32(std::vector<uint8_t>* out, uint32_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out->insert(out->end(), p, p + 4);
}
// When fewer than 4 bytes remain it fails without moving p; on success p advances through the
// reference.
bool get32(const uint8_t*& p, const uint8_t* end, uint32_t* v) {
    if (end - p < 4) return false;
    memcpy(v, p, 4);
    p += 4;
    return true;
}
}  // namespace

// A null metadata serializes as the 8-byte header with count 0.
std::vector<uint8_t> camera_metadata_serialize(const camera_metadata_t* metadata) {
    std::vector<uint8_t> out;
    put32(&out, kMagic);
    put32(&out, static_cast<uint32_t>(get_camera_metadata_entry_count(metadata)));
    if (metadata == nullptr) return out;
    for (const auto& e : metadata->entries) {
        put32(&out, e.tag);
        put32(&out, e.type);
        // Value bytes follow the 12-byte entry header without padding, so an int32 entry with 3
        // values takes 12 + 12 bytes.
        put32(&out, static_cast<uint32_t>(e.count));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

camera_metadata_t* camera_metadata_deserialize(const void* data, size_t size) {
    if (data == nullptr) return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + size;
    uint32_t magic, n;
    if (!get32(p, end, &magic) || magic != kMagic || !get32(p, end, &n)) return nullptr;
    // Each entry needs at least its 12-byte header, so a count above size / 12 cannot fit and is
    // rejected up front; a 100-byte input allows at most 8 entries.
    if (n > size / 12) return nullptr;
    // unique_ptr frees the partly built metadata on every early return.
    std::unique_ptr<camera_metadata> m(new (std::nothrow) camera_metadata);
    if (!m) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t tag, type, count;
        if (!get32(p, end, &tag) || !get32(p, end, &type) || !get32(p, end, &count)) {
            return nullptr;
        }
        // Unknown types and repeated tags are refused, which keeps the one-entry-per-tag rule that
        // set relies on.
        if (type >= NUM_TYPES || findEntry(m.get(), tag) != nullptr) return nullptr;
        // A known tag keeps its type: readers take its values as that type.
        const int known = get_camera_metadata_tag_type(tag);
        // A tag outside the table gets -1 here and is accepted with any valid type, which the dump
        // then prints in plain form.
        if (known >= 0 && static_cast<uint32_t>(known) != type) return nullptr;
        // The product is computed in 64 bits so a count near 2^32 times 8 cannot wrap, and it must
        // fit in the bytes still unread.
        const uint64_t bytes = uint64_t{count} * camera_metadata_type_size[type];
        if (bytes > static_cast<uint64_t>(end - p)) return nullptr;
        m->entries.push_back(
                {tag, static_cast<uint8_t>(type), count, std::vector<uint8_t>(p, p + bytes)});
        p += bytes;
    }
    // Any bytes left after the last entry make the whole input invalid.
    if (p != end) return nullptr;
    // The caller takes ownership and frees the result with free_camera_metadata.
    return m.release();
}

// ---- Text dump ----

namespace {

// Reals without exponents: some of the text forms use the letter e as a separator.
std::string real(double v, int digits) {
    char buf[64];
    // %g chooses between fixed and exponent notation, and the value is printed again in fixed form
    // only when an exponent appears.
    snprintf(buf, sizeof(buf), "%.*g", digits, v);
    if (strchr(buf, 'e') == nullptr) return buf;
    char wide[512];
    // 512 bytes holds the largest double, about 309 integer digits, plus 24 decimals.
    snprintf(wide, sizeof(wide), "%.*f", 24, v);
    std::string s = wide;
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

std::string value(const camera_metadata::Entry& e, size_t i) {
    char buf[64];
    // i counts values and is scaled by the unit size; each value is copied out with memcpy because
    // the byte vector gives no alignment for the wider types.
    const uint8_t* p = e.data.data() + i * camera_metadata_type_size[e.type];
    switch (e.type) {
        case TYPE_BYTE:
            return std::to_string(*p);
        case TYPE_INT32: {
            int32_t v;
            memcpy(&v, p, 4);
            return std::to_string(v);
        }
        case TYPE_FLOAT: {
            float v;
            memcpy(&v, p, 4);
            // 9 significant digits for float and 17 for double are enough for each printed value
            // to read back exactly.
            return real(v, 9);
        }
        case TYPE_INT64: {
            int64_t v;
            memcpy(&v, p, 8);
            return std::to_string(v);
        }
        case TYPE_DOUBLE: {
            double v;
            memcpy(&v, p, 8);
            return real(v, 17);
        }
        case TYPE_RATIONAL: {
            camera_metadata_rational_t r;
            memcpy(&r, p, 8);
            snprintf(buf, sizeof(buf), "(%d / %d)", r.numerator, r.denominator);
            return buf;
        }
    }
    return "?";
}

// Only the transform style uses this, and its table tag is rational; it prints n/d without spaces,
// for example 1/1.
std::string rationalSlash(const camera_metadata::Entry& e, size_t i) {
    camera_metadata_rational_t r;
    memcpy(&r, e.data.data() + i * 8, 8);
    return std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

std::string named(const camera_metadata::Entry& e, size_t i, const char* const* names, size_t n) {
    uint8_t v = e.data[i];
    // A code out of range or without a name prints as its number; with the five CFA names, code 7
    // prints 7.
    return v < n && names[v] != nullptr ? names[v] : std::to_string(v);
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    // The separator goes only between items, so an empty list gives an empty string.
    for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

// The value lines of one entry, each without indentation.
std::vector<std::string> valueLines(const camera_metadata::Entry& e, Style style) {
    std::vector<std::string> lines;
    const size_t n = e.count;
    // Each line holds up to perLine values, each followed by a space: 20 int32 values give [v0 …
    // v15 ] and [v16 … v19 ], and zero values give no line.
    auto plain = [&](size_t perLine, auto&& item) {
        for (size_t start = 0; start < n; start += perLine) {
            std::string line = "[";
            for (size_t i = start; i < std::min(n, start + perLine); ++i) line += item(i) + " ";
            lines.push_back(line + "]");
        }
    };
    auto numbers = [&](size_t i) { return value(e, i); };
    static const char* const kUpper[] = {"FALSE", "TRUE"};
    static const char* const kLower[] = {"false", "true"};
    static const char* const kCfa[] = {"RGGB", "GRBG", "GBRG", "BGGR", "RGB"};
    static const char* const kFocus[] = {"UNCALIBRATED", "APPROXIMATE", "CALIBRATED"};
    switch (style) {
        case Style::kBoolUpper:
            // A style that does not match the entry's type or count breaks out to the plain form
            // at the end instead of reading the bytes in the wrong shape.
            if (e.type != TYPE_BYTE) break;
            plain(16, [&](size_t i) { return named(e, i, kUpper, 2); });
            return lines;
        case Style::kBoolLower:
            if (e.type != TYPE_BYTE) break;
            plain(16, [&](size_t i) { return named(e, i, kLower, 2); });
            return lines;
        case Style::kCfa:
            if (e.type != TYPE_BYTE) break;
            plain(16, [&](size_t i) { return named(e, i, kCfa, 5); });
            return lines;
        case Style::kFocusCalibration:
            if (e.type != TYPE_BYTE) break;
            plain(16, [&](size_t i) { return named(e, i, kFocus, 3); });
            return lines;
        case Style::kStreamConfig:
            plain(16, [&](size_t i) {
                // Indices 3, 7, 11 and so on are the direction field: 0 prints OUTPUT, 1 prints
                // INPUT, and any other value prints its number.
                if (i % 4 != 3) return value(e, i);
                std::string v = value(e, i);
                return v == "0" ? std::string("OUTPUT") : v == "1" ? std::string("INPUT") : v;
            });
            return lines;
        case Style::kGains: {
            // Anything but exactly four values falls back to plain.
            if (n != 4) break;
            lines.push_back("RggbChannelVector{R:" + value(e, 0) + ", G_even:" + value(e, 1) +
                            ", G_odd:" + value(e, 2) + ", B:" + value(e, 3) + "}");
            return lines;
        }
        case Style::kTransform: {
            std::vector<std::string> rows;
            // Three rationals per row: nine values give three bracketed rows, a count that is not
            // a multiple of 3 leaves a short last row, and zero values give ColorSpaceTransform().
            for (size_t start = 0; start < n; start += 3) {
                std::vector<std::string> row;
                for (size_t i = start; i < std::min(n, start + 3); ++i) {
                    row.push_back(rationalSlash(e, i));
                }
                rows.push_back("[" + join(row, ", ") + "]");
            }
            lines.push_back("ColorSpaceTransform(" + join(rows, ", ") + ")");
            return lines;
        }
        case Style::kRegions: {
            // Five int32 values per region, so 10 values give two parenthesized groups on one
            // line.
            if (n % 5 != 0) break;
            std::vector<std::string> regions;
            for (size_t i = 0; i < n; i += 5) {
                regions.push_back("(x:" + value(e, i) + ", y:" + value(e, i + 1) +
                                  ", w:" + value(e, i + 2) + ", h:" + value(e, i + 3) +
                                  ", wt:" + value(e, i + 4) + ")");
            }
            lines.push_back("[" + join(regions, ", ") + "]");
            return lines;
        }
        case Style::kNoise: {
            // Values are taken in pairs, so an odd count falls back to plain.
            if (n % 2 != 0) break;
            std::vector<std::string> pairs;
            for (size_t i = 0; i < n; i += 2) {
                pairs.push_back("Pair:" + value(e, i) + "/" + value(e, i + 1));
            }
            lines.push_back("[" + join(pairs, ", ") + "]");
            return lines;
        }
        case Style::kLensShading: {
            // Stored per grid point (R, G_even, G_odd, B); written per channel.
            if (n % 4 != 0) break;
            static const char* const kChannels[] = {"R", "G_even", "G_odd", "B"};
            std::vector<std::string> blocks;
            for (size_t c = 0; c < 4; ++c) {
                std::vector<std::string> items;
                // Value 4p + c is channel c of grid point p; with 8 values, R takes indices 0 and
                // 4, G_even 1 and 5, G_odd 2 and 6, and B 3 and 7.
                for (size_t p = 0; p < n / 4; ++p) items.push_back(value(e, 4 * p + c));
                blocks.push_back(std::string(kChannels[c]) + ":[" + join(items, ", ") + "]");
            }
            lines.push_back("LensShadingMap{" + join(blocks, ", ") + "}");
            return lines;
        }
        case Style::kPlain:
            break;
    }
    // Rationals print wider as (n / d), so only 8 go on a line instead of 16.
    plain(e.type == TYPE_RATIONAL ? 8 : 16, numbers);
    return lines;
}

}  // namespace

std::string dump_camera_metadata_text(const camera_metadata_t* metadata, int indentation) {
    std::string out;
    if (metadata == nullptr) return out;
    // Negative indentation counts as none.
    const std::string indent(std::max(indentation, 0), ' ');
    for (const auto& e : metadata->entries) {
        const TagInfo* info = tagInfo(e.tag);
        // textName takes precedence over name, and each key reads name (tag in hex): type[count],
        // with its value lines indented two more spaces below it.
        const char* name = info ? (info->textName ? info->textName : info->name) : nullptr;
        char key[160];
        snprintf(key, sizeof(key), "%s (%x): %s[%zu]", name ? name : "unknown", e.tag,
                 camera_metadata_type_names[e.type], e.count);
        out += indent + key + "\n";
        for (const auto& line : valueLines(e, info ? info->style : Style::kPlain)) {
            out += indent + "  " + line + "\n";
        }
    }
    return out;
}

void dump_indented_camera_metadata(const camera_metadata_t* metadata, int fd, int /*verbosity*/,
                                   int indentation) {
    char head[128];
    // %*s with an empty string pads the header by indentation spaces, and the entries below are
    // indented two more.
    snprintf(head, sizeof(head), "%*sDumping camera metadata array: %zu entries\n",
             std::max(indentation, 0), "", get_camera_metadata_entry_count(metadata));
    std::string text = head + dump_camera_metadata_text(metadata, indentation + 2);
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the loop continues from where it stopped; EINTR
    // retries, and any other error or a zero-byte write ends the dump.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
