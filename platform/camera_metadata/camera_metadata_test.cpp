/*
 * Exercises CameraMetadata and the flat byte form together. Refused updates must leave the object
 * untouched, and find must return typed values with their count. Other cases check that a locked
 * object refuses changes until unlocked with its own buffer, and that the flat form round-trips
 * while rejecting damaged or mistyped bytes. The text dump is expected to name enumerations and
 * lay out structured values.
 */
#include <camera/CameraMetadata.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace android {
namespace {

// Each case triggers a different refusal path; none may leave a partial entry behind.
TEST(CameraMetadataTest, UpdateRefusals) {
    CameraMetadata m;
    const int32_t i32[2] = {4048, 3036};
    const int64_t i64 = 5;
    const float f = 1.5f;
    struct Case {
        const char* name;
        std::function<status_t()> call;
    };
    const std::vector<Case> cases = {
            {"unknown tag", [&] { return m.update(0x7fff0001, i32, 2); }},
            {"int64 into an int32 tag",
             [&] { return m.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, &i64, 1); }},
            {"float into an int64 tag", [&] { return m.update(ANDROID_SENSOR_TIMESTAMP, &f, 1); }},
            {"null data with a count",
             [&] { return m.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, (int32_t*)nullptr, 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(0, c.call());
        // Checked after every case, so a refusal that still wrote something is caught at the case
        // that caused it.
        EXPECT_TRUE(m.isEmpty());
    }
}

TEST(CameraMetadataTest, FindGivesTypedValuesAndCount) {
    CameraMetadata m;
    // An absent tag is not an error for find: it yields an entry whose count is 0.
    EXPECT_EQ(0u, m.find(ANDROID_SENSOR_TIMESTAMP).count);
    const int32_t size[2] = {4048, 3036};
    const int64_t ts = 123456789012345;
    const camera_metadata_rational_t r[2] = {{1, 2}, {-3, 4}};
    ASSERT_EQ(0, m.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, size, 2));
    ASSERT_EQ(0, m.update(ANDROID_SENSOR_TIMESTAMP, &ts, 1));
    ASSERT_EQ(0, m.update(ANDROID_SENSOR_NEUTRAL_COLOR_POINT, r, 2));
    ASSERT_EQ(0, m.update(ANDROID_FLASH_MODE, std::vector<uint8_t>{2}));
    // Four distinct tags give four entries, one per tag.
    EXPECT_EQ(4u, m.entryCount());

    auto e = m.find(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE);
    ASSERT_EQ(2u, e.count);
    EXPECT_EQ(TYPE_INT32, e.type);
    EXPECT_EQ(4048, e.data.i32[0]);
    EXPECT_EQ(3036, e.data.i32[1]);
    EXPECT_EQ(ts, m.find(ANDROID_SENSOR_TIMESTAMP).data.i64[0]);
    EXPECT_EQ(-3, m.find(ANDROID_SENSOR_NEUTRAL_COLOR_POINT).data.r[1].numerator);

    // An update replaces the values, never adds a second entry.
    const int64_t later = ts + 1000000000;
    ASSERT_EQ(0, m.update(ANDROID_SENSOR_TIMESTAMP, &later, 1));
    EXPECT_EQ(later, m.find(ANDROID_SENSOR_TIMESTAMP).data.i64[0]);
    // Still four after the timestamp update, so the second update replaced the first entry's
    // value.
    EXPECT_EQ(4u, m.entryCount());

    // Copies are deep.
    CameraMetadata copy = m;
    // Only the original loses the timestamp; the copy keeping it shows the copy constructor made a
    // separate buffer.
    ASSERT_EQ(0, m.erase(ANDROID_SENSOR_TIMESTAMP));
    EXPECT_EQ(0u, m.find(ANDROID_SENSOR_TIMESTAMP).count);
    EXPECT_EQ(1u, copy.find(ANDROID_SENSOR_TIMESTAMP).count);
}

TEST(CameraMetadataTest, LockedObjectRefusesUpdates) {
    CameraMetadata m;
    const int32_t comp = 0;
    const camera_metadata_t* buffer = m.getAndLock();
    ASSERT_NE(nullptr, buffer);
    // A second lock while the first is held yields null rather than a second handle.
    EXPECT_EQ(nullptr, m.getAndLock());
    EXPECT_NE(0, m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1));
    // Unlock accepts only the exact buffer getAndLock gave, so null is refused and the object
    // stays locked.
    EXPECT_NE(0, m.unlock(nullptr));
    EXPECT_EQ(0, m.unlock(buffer));
    // After the matching unlock, updates work again.
    EXPECT_EQ(0, m.update(ANDROID_CONTROL_AE_EXPOSURE_COMPENSATION, &comp, 1));
}

TEST(CameraMetadataTest, FlatFormRoundTripsAndRejectsDamage) {
    CameraMetadata m;
    const double noise[4] = {1e-6, 2e-7, 3.5, -4};
    const float gains[4] = {2.0f, 1.0f, 1.0f, 1.75f};
    ASSERT_EQ(0, m.update(ANDROID_SENSOR_NOISE_PROFILE, noise, 4));
    ASSERT_EQ(0, m.update(ANDROID_COLOR_CORRECTION_GAINS, gains, 4));
    // Zero values with null data is accepted, unlike null with a count of 2, so the round trip
    // also covers an empty entry.
    ASSERT_EQ(0, m.update(ANDROID_SCALER_CROP_REGION, (int32_t*)nullptr, 0));
    const camera_metadata_t* locked = m.getAndLock();
    // Serializing needs the raw buffer, which only getAndLock hands out; unlock must follow before
    // m changes again.
    std::vector<uint8_t> flat = camera_metadata_serialize(locked);
    m.unlock(locked);

    CameraMetadata back(camera_metadata_deserialize(flat.data(), flat.size()));
    EXPECT_EQ(m.toString(), back.toString());
    // A byte comparison checks the exact double bits, beyond what the text dump shows.
    EXPECT_EQ(0, memcmp(noise, back.find(ANDROID_SENSOR_NOISE_PROFILE).data.d, sizeof(noise)));

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>*)> damage;
    };
    // Offsets follow the layout built by the next test: an 8-byte header with the entry count at
    // bytes 4–7, then the first entry's tag at 8, type at 12 and count at 16. Byte 7 is the high
    // byte of the little-endian entry count, so 0x7f there claims far more entries than the bytes
    // hold.
    const std::vector<Case> cases = {
            {"truncated", [](auto* b) { b->pop_back(); }},
            {"trailing byte", [](auto* b) { b->push_back(0); }},
            {"bad magic", [](auto* b) { (*b)[0] ^= 1; }},
            {"bad type", [](auto* b) { (*b)[12] = NUM_TYPES; }},
            {"count beyond the bytes", [](auto* b) { (*b)[16] = 0xff; }},
            {"entry count beyond the bytes", [](auto* b) { (*b)[7] = 0x7f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so the damage from different cases never adds up.
        std::vector<uint8_t> bad = flat;
        c.damage(&bad);
        camera_metadata_t* parsed = camera_metadata_deserialize(bad.data(), bad.size());
        EXPECT_EQ(nullptr, parsed);
        free_camera_metadata(parsed);
    }
}

// A known tag under another type (a colour transform as one byte, a white level as one byte)
// is refused: every reader takes a known tag's values as its own type. An unknown tag keeps
// whatever type it came with.
TEST(CameraMetadataTest, FlatFormKeepsEachKnownTagsType) {
    CameraMetadata empty;
    const camera_metadata_t* locked = empty.getAndLock();
    const std::vector<uint8_t> header = camera_metadata_serialize(locked);
    empty.unlock(locked);
    // An empty buffer flattens to the 8-byte header alone, which the builder below extends.
    ASSERT_EQ(8u, header.size());
    // Builds a one-entry flat buffer: the entry count 1 at offset 4, the 12-byte tag/type/count
    // record at 8, then `bytes` value bytes.
    auto flat = [&](uint32_t tag, uint32_t type, uint32_t count, size_t bytes) {
        std::vector<uint8_t> b = header;
        const uint32_t fields[4] = {1, tag, type, count};
        memcpy(b.data() + 4, &fields[0], 4);
        // The value bytes are padded with 1, so every case carries real data of the stated length.
        b.resize(8 + 12 + bytes, 1);
        memcpy(b.data() + 8, &fields[1], 12);
        return b;
    };
    const struct {
        uint32_t tag, type, count;
        size_t bytes;
        bool accepted;
    } cases[] = {
            {ANDROID_COLOR_CORRECTION_TRANSFORM, TYPE_BYTE, 1, 1, false},
            {ANDROID_SENSOR_INFO_WHITE_LEVEL, TYPE_BYTE, 1, 1, false},
            {ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS, TYPE_BYTE, 4, 4, false},
            {ANDROID_SENSOR_INFO_WHITE_LEVEL, TYPE_INT32, 1, 4, true},
            {0x7fff0000, TYPE_BYTE, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::vector<uint8_t> b = flat(c.tag, c.type, c.count, c.bytes);
        camera_metadata_t* parsed = camera_metadata_deserialize(b.data(), b.size());
        EXPECT_EQ(c.accepted, parsed != nullptr);
        free_camera_metadata(parsed);
    }
}

// Entries are dumped in insertion order, each key line showing the tag number in hex.
TEST(CameraMetadataTest, TextDumpForms) {
    CameraMetadata m;
    // Each stream configuration is four ints; the last one, 0 or 1, prints as OUTPUT or INPUT.
    const int32_t configs[8] = {35, 4048, 3036, 0, 37, 4048, 3036, 1};
    const float gains[4] = {2.5f, 1.0f, 1.0f, 0.25f};
    const uint8_t cfa = ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT_GBRG;
    const uint8_t flash = 1, lock = 0;
    const float shading[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // two grid points
    ASSERT_EQ(0, m.update(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS, configs, 8));
    ASSERT_EQ(0, m.update(ANDROID_COLOR_CORRECTION_GAINS, gains, 4));
    ASSERT_EQ(0, m.update(ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT, &cfa, 1));
    ASSERT_EQ(0, m.update(ANDROID_FLASH_INFO_AVAILABLE, &flash, 1));
    ASSERT_EQ(0, m.update(ANDROID_BLACK_LEVEL_LOCK, &lock, 1));
    // The eight floats are two grid points of R, G_even, G_odd, B, so R takes elements 0 and 4,
    // giving [1, 5].
    ASSERT_EQ(0, m.update(ANDROID_STATISTICS_LENS_SHADING_MAP, shading, 8));
    EXPECT_EQ(
            "  android.scaler.availableStreamConfigurations (d000a): int32[8]\n"
            "    [35 4048 3036 OUTPUT 37 4048 3036 INPUT ]\n"
            "  android.colorCorrection.gains (2): float[4]\n"
            "    RggbChannelVector{R:2.5, G_even:1, G_odd:1, B:0.25}\n"
            "  android.sensor.info.colorFilterArrangement (f0002): byte[1]\n"
            "    [GBRG ]\n"
            "  android.flash.info.available (50000): byte[1]\n"
            "    [TRUE ]\n"
            "  android.blackLevel.lock (160000): byte[1]\n"
            "    [false ]\n"
            "  android.statistics.lensShadingCorrectionMap (11000b): float[8]\n"
            "    LensShadingMap{R:[1, 5], G_even:[2, 6], G_odd:[3, 7], B:[4, 8]}\n",
            m.toString());
}

}  // namespace
}  // namespace android
