// HIDL parcels: the 64-bit wire layout of scalars, strings and vectors of structs as
// scatter-gather buffers, and the refusal of every parcel whose parts do not agree.
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>

#include "testing/sample_struct.h"

#include <functional>
#include <string>
#include <vector>

using android::BAD_VALUE;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::hardware::binder_buffer_object;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;

namespace {

using Inner = android::hardware::testing::SampleInner;
using Outer = android::hardware::testing::SampleOuter;

Outer sample() {
    Outer o;
    // The second element's empty name still needs a one-byte buffer holding just the NUL, which is
    // the fifth expected object below.
    o.title = "burst";
    o.items.resize(2);
    o.items[0].name = "first";
    o.items[0].value = 7;
    o.items[1].name = "";
    o.items[1].value = -9;
    o.id = 0x1122334455667788;
    return o;
}

void writeOuter(const Outer& o, Parcel* p) {
    // A failed ASSERT here only leaves this helper; the calling test carries on.
    ASSERT_EQ(OK, android::hardware::testing::writeSample(o, p));
}

android::status_t readOuter(const Parcel& p, const Outer** out) {
    return android::hardware::testing::readSample(p, out);
}

TEST(HidlParcelTest, ScalarsAndTheInterfaceToken) {
    Parcel p;
    p.writeInterfaceToken("a.b@1.0::IFoo");  // 13 characters and a NUL: 16 bytes
    p.writeUint8(0xab);                        // every scalar takes a multiple of 4 bytes
    p.writeBool(true);
    p.writeInt64(-2);
    p.writeInt32(5);
    // 16 for the token, 4 each for the byte and the bool, 8 for the int64 and 4 for the int32: 36
    // bytes.
    EXPECT_EQ(16u + 4 + 4 + 8 + 4, p.dataSize());
    std::vector<uint8_t> wire = p.flatten();
    Parcel r;
    ASSERT_EQ(OK, r.setFromWire(wire.data(), wire.size()));
    // The failed check must not consume the token, since the next line checks the same parcel
    // again and succeeds.
    EXPECT_FALSE(r.enforceInterface("a.b@1.0::IBar"));
    ASSERT_TRUE(r.enforceInterface("a.b@1.0::IFoo"));
    uint8_t u8;
    bool b;
    int64_t i64;
    int32_t i32;
    ASSERT_EQ(OK, r.readUint8(&u8));
    ASSERT_EQ(OK, r.readBool(&b));
    ASSERT_EQ(OK, r.readInt64(&i64));
    ASSERT_EQ(OK, r.readInt32(&i32));
    EXPECT_EQ(0xab, u8);
    EXPECT_TRUE(b);
    EXPECT_EQ(-2, i64);
    EXPECT_EQ(5, i32);
    // Every byte has been read, so one more read has nothing left.
    EXPECT_EQ(NOT_ENOUGH_DATA, r.readInt32(&i32));
}

TEST(HidlParcelTest, StructWithStringsAndAVectorOfStructs) {
    const Outer o = sample();
    Parcel p;
    writeOuter(o, &p);
    // Objects: the struct, its title, its vector, each element's name.
    const struct {
        uint64_t length;
        bool hasParent;
        uint64_t parent;
        uint64_t offset;
    } expected[] = {{40, false, 0, 0}, {6, true, 0, 0}, {48, true, 0, 16}, {6, true, 2, 0},
                    {1, true, 2, 24}};
    // Outer is 40 bytes (title at 0, items at 16, id at 32) and each element is 24 bytes (name at
    // 0, value at 16). The vector buffer is therefore 2 × 24 = 48 bytes, and the second element's
    // name lies at offset 24 within it.
    ASSERT_EQ(5u, p.objectCount());
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        binder_buffer_object object;
        ASSERT_TRUE(p.object(i, &object));
        const binder_buffer_object* b = &object;
        EXPECT_EQ(android::hardware::BINDER_TYPE_PTR, b->type);
        EXPECT_EQ(expected[i].length, b->length);
        // 1 is the has-parent flag; only the top-level struct lacks it.
        EXPECT_EQ(expected[i].hasParent ? 1u : 0u, b->flags);
        EXPECT_EQ(expected[i].parent, b->parent);
        EXPECT_EQ(expected[i].offset, b->parent_offset);
    }
    std::vector<uint8_t> wire = p.flatten();
    // Header, five offsets, five 40-byte objects, the buffers each padded to 8.
    ASSERT_EQ(16u + 5 * 4 + 5 * 40 + (40 + 8 + 48 + 8 + 8), wire.size());
    // Buffers start at 16 + 20 + 200 = 236. Within them the struct is at 0, "burst" at 40, the
    // vector at 48, "first" at 96 and the empty name at 104, giving the 112 bytes counted above.
    const uint8_t* buffers = wire.data() + 16 + 20 + 200;
    EXPECT_EQ(0, memcmp(buffers + 40, "burst", 6));
    EXPECT_EQ(0, memcmp(buffers + 40 + 8 + 48, "first", 6));
    int32_t value;
    memcpy(&value, buffers + 48 + 16, 4);  // the first element's value, in the vector buffer
    EXPECT_EQ(7, value);

    Parcel r;
    ASSERT_EQ(OK, r.setFromWire(wire.data(), wire.size()));
    const Outer* back = nullptr;
    ASSERT_EQ(OK, readOuter(r, &back));
    EXPECT_EQ(o.title, back->title);
    EXPECT_EQ(o.id, back->id);
    ASSERT_EQ(2u, back->items.size());
    EXPECT_EQ(o.items[0].name, back->items[0].name);
    EXPECT_EQ(-9, back->items[1].value);
    // Even an empty string comes back as a non-null, NUL-terminated view.
    EXPECT_STREQ("", back->items[1].name.c_str());
    // A copy owns its data; the parcel's view stays as it is.
    hidl_vec<Inner> copy = back->items;
    EXPECT_EQ("first", std::string(copy[0].name));
}

// Every parcel whose buffers, parents, offsets or sizes do not agree is refused.
TEST(HidlParcelTest, MalformedParcelsAreRefused) {
    Parcel p;
    const Outer o = sample();
    writeOuter(o, &p);
    const std::vector<uint8_t> good = p.flatten();
    // Objects begin after the 16-byte header and the five 4-byte offsets. Each 40-byte object has
    // its type at 0, flags at 4, buffer at 8, length at 16, parent at 24 and parent offset at 32.
    const size_t objects = 16 + 5 * 4;
    auto field = [&](size_t object, size_t at) { return objects + object * 40 + at; };
    auto put64 = [](std::vector<uint8_t>& w, size_t at, uint64_t v) { memcpy(&w[at], &v, 8); };
    auto put32 = [](std::vector<uint8_t>& w, size_t at, uint32_t v) { memcpy(&w[at], &v, 4); };
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
            {"magic", [&](auto& w) { w[0] ^= 1; }},
            {"cut", [&](auto& w) { w.pop_back(); }},
            {"longer", [&](auto& w) { w.push_back(0); }},
            {"object count", [&](auto& w) { put32(w, 8, 6); }},
            {"unaligned object", [&](auto& w) { put32(w, 16 + 4, 42); }},
            {"objects out of order", [&](auto& w) { put32(w, 16 + 4, 0); }},
            {"object past the data", [&](auto& w) { put32(w, 16 + 16, 200); }},
            {"type", [&](auto& w) { put32(w, field(1, 0), 0x73682a85); }},
            {"unknown flag", [&](auto& w) { put32(w, field(1, 4), 3); }},
            {"buffer out of sequence", [&](auto& w) { put64(w, field(1, 8), 48); }},
            {"length past the buffers", [&](auto& w) { put64(w, field(4, 16), 4096); }},
            {"length shorter: buffers left", [&](auto& w) { put64(w, field(2, 16), 40); }},
            {"parent not before", [&](auto& w) { put64(w, field(3, 24), 3); }},
            {"parent slot outside", [&](auto& w) { put64(w, field(4, 32), 44); }},
            {"top-level with a parent", [&](auto& w) { put64(w, field(0, 24), 1); }},
            {"buffers size", [&](auto& w) { put32(w, 12, 8); }},
    };
    // Each case damages a fresh copy of the good parcel, so only one inconsistency is tested at a
    // time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> w = good;
        c.damage(w);
        Parcel r;
        // Every case is refused by setFromWire itself, before any typed read.
        EXPECT_EQ(BAD_VALUE, r.setFromWire(w.data(), w.size()));
    }
    // Well-formed parcels that do not match what the reader expects.
    const struct {
        const char* name;
        std::function<void(Outer&, Parcel&)> write;
    } mismatches[] = {
            {"title without its buffer",
             [](Outer& x, Parcel& q) {
                 size_t top;
                 // The title's header is there, but no child buffer follows it.
                 q.writeBuffer(&x, sizeof(x), &top);
             }},
            {"string length disagrees",
             [](Outer& x, Parcel& q) {
                 size_t top;
                 q.writeBuffer(&x, sizeof(x), &top);
                 size_t h;
                 // The header says 5 characters, which needs 6 bytes with the NUL, but only 5 are
                 // attached.
                 q.writeEmbeddedBuffer("burs", 5, &h, top, 0);
             }},
            {"string without its NUL",
             [](Outer& x, Parcel& q) {
                 size_t top;
                 q.writeBuffer(&x, sizeof(x), &top);
                 size_t h;
                 // Six bytes of "bursts" match the expected length, but the last byte is 's' and
                 // not a NUL.
                 q.writeEmbeddedBuffer("bursts", 6, &h, top, 0);
             }},
            {"vector at the wrong offset",
             [](Outer& x, Parcel& q) {
                 size_t top, h;
                 q.writeBuffer(&x, sizeof(x), &top);
                 writeEmbeddedToParcel(x.title, &q, top, 0);
                 // The vector's buffer is attached at offset 24 of the struct, but items lies at
                 // 16.
                 q.writeEmbeddedBuffer(x.items.data(), 48, &h, top, 24);
             }},
            {"vector shorter than its count",
             [](Outer& x, Parcel& q) {
                 size_t top, h;
                 q.writeBuffer(&x, sizeof(x), &top);
                 writeEmbeddedToParcel(x.title, &q, top, 0);
                 // Two 24-byte elements need 48 bytes; only 24 are attached.
                 q.writeEmbeddedBuffer(x.items.data(), 24, &h, top, 16);
             }},
    };
    for (const auto& m : mismatches) {
        SCOPED_TRACE(m.name);
        Outer x = sample();
        Parcel q;
        m.write(x, q);
        std::vector<uint8_t> w = q.flatten();
        Parcel r;
        // These parcels pass the structural checks, so only readOuter can find the mismatch.
        ASSERT_EQ(OK, r.setFromWire(w.data(), w.size()));
        const Outer* back = nullptr;
        EXPECT_EQ(BAD_VALUE, readOuter(r, &back));
    }
}

TEST(HidlStatusTest, ExceptionsAndReturns) {
    EXPECT_TRUE(Status::ok().isOk());
    Status s = Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "null callback");
    // EX_ILLEGAL_ARGUMENT is -3, which description() prints alongside the name and the quoted
    // message.
    EXPECT_EQ(-3, s.exceptionCode());
    EXPECT_EQ("Status(-3, EX_ILLEGAL_ARGUMENT): 'null callback'", s.description());
    Status t = Status::fromStatusT(android::DEAD_OBJECT);
    // A transport status becomes its own exception code (-129 here). A Return holding it counts as
    // a dead object, so withDefault yields the fallback 4.
    EXPECT_EQ(-129, t.exceptionCode());
    Return<int32_t> dead(t);
    EXPECT_TRUE(dead.isDeadObject());
    EXPECT_EQ(4, dead.withDefault(4));
    Return<int32_t> fine(12);
    EXPECT_TRUE(fine.isOk());
    EXPECT_EQ(12, static_cast<int32_t>(fine));
}

}  // namespace
