/*
 * Tests the Message byte buffer as the messengers use it. Writes append little-endian values and
 * count-prefixed strings into a buffer sized by init(). setData() loads bytes that reads then take
 * in order through a cursor. The tests pin down the exact wire bytes, round trips and the
 * init/reset/destroy lifecycle. They also pin down the error codes: -ENOMEM when a write or
 * setData exceeds capacity, -ENODATA when a read runs past the size, and -EINVAL for a null output
 * pointer.
 */
#include "Message.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qoti {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes written so far, getData() through getSize(), into a vector, so a failed
// comparison prints every byte.
Bytes wire(const Message& m) { return Bytes(m.getData(), m.getData() + m.getSize()); }

// Pairs a writer with the exact bytes it must produce. Chained writes return the bitwise OR of
// their codes, which is 0 only when every write returned 0.
struct WireCase {
    const char* name;
    std::function<int(Message&)> write;
    Bytes expected;
};

// Expects little-endian bytes with no padding. 30 becomes 1E 00 00 00. "ab" becomes the count 02
// 00 00 00 followed by 61 62, with no terminator. 0x0102030405060708 becomes 08 down to 01, so the
// low half comes first. A char takes one byte and the uint32 after it is not aligned, so that case
// is 5 bytes.
TEST(MessageTest, WireEncodingTable) {
    const std::vector<WireCase> cases = {
        {"uint32 uint32 string",
         [](Message& m) { return m.writeUint32(2) | m.writeUint32(30) | m.writeString("ab"); },
         {0x02, 0, 0, 0, 0x1E, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x62}},
        {"empty string", [](Message& m) { return m.writeString(""); }, {0, 0, 0, 0}},
        {"int64 -2", [](Message& m) { return m.writeInt64(-2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"int64 1", [](Message& m) { return m.writeInt64(1); }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"int64 low half first", [](Message& m) { return m.writeInt64(0x0102030405060708LL); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"float 1.0", [](Message& m) { return m.writeFloat(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"double 1.0", [](Message& m) { return m.writeDouble(1.0); },
         {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"int32 -1", [](Message& m) { return m.writeInt32(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"char then unaligned uint32",
         [](Message& m) { return m.writeChar('z') | m.writeUint32(0xA1B2C3D4u); },
         {'z', 0xD4, 0xC3, 0xB2, 0xA1}},
    };
    for (const auto& c : cases) {
        // All cases run in one test, so the trace names the case that failed.
        SCOPED_TRACE(c.name);
        Message m;
        ASSERT_EQ(0, m.init(64));
        ASSERT_EQ(0, c.write(m));
        EXPECT_EQ(c.expected, wire(m));
        // The size equals the bytes written, so nothing pads the end.
        EXPECT_EQ(c.expected.size(), m.getSize());
    }
}

TEST(MessageTest, ValuesReadBackInOrder) {
    Message out;
    ASSERT_EQ(0, out.init(4096));
    ASSERT_EQ(0, out.writeChar('\xff'));
    ASSERT_EQ(0, out.writeInt32(-123456));
    ASSERT_EQ(0, out.writeUint32(0xFFFFFFFFu));
    ASSERT_EQ(0, out.writeInt64(-9000000000LL));
    ASSERT_EQ(0, out.writeFloat(-2.5f));
    // The string has an embedded NUL. Reading back 3 characters shows the count comes from the
    // string's size, not from a terminator.
    ASSERT_EQ(0, out.writeString(std::string("a\0b", 3)));
    ASSERT_EQ(0, out.writeString(""));
    ASSERT_EQ(0, out.writeDouble(3.25));

    Message in;
    ASSERT_EQ(0, in.init(4096));
    Bytes bytes = wire(out);
    // A second message reads the first one's bytes. After setData, reads start at the first byte.
    ASSERT_EQ(0, in.setData(bytes.data(), bytes.size()));
    char c;
    int i;
    unsigned int u;
    long long l;
    float f;
    double d;
    std::string s1, s2;
    ASSERT_EQ(0, in.readChar(&c));
    ASSERT_EQ(0, in.readInt32(&i));
    ASSERT_EQ(0, in.readUint32(&u));
    ASSERT_EQ(0, in.readInt64(&l));
    ASSERT_EQ(0, in.readFloat(&f));
    ASSERT_EQ(0, in.readString(&s1));
    ASSERT_EQ(0, in.readString(&s2));
    ASSERT_EQ(0, in.readDouble(&d));
    EXPECT_EQ('\xff', c);
    EXPECT_EQ(-123456, i);
    EXPECT_EQ(0xFFFFFFFFu, u);
    EXPECT_EQ(-9000000000LL, l);
    EXPECT_EQ(-2.5f, f);
    EXPECT_EQ(std::string("a\0b", 3), s1);
    EXPECT_EQ("", s2);
    EXPECT_EQ(3.25, d);
    // Once every value is consumed, any further read reports -ENODATA.
    EXPECT_EQ(-ENODATA, in.readChar(&c));
}

TEST(MessageTest, DefaultAndLifecycle) {
    Message m;
    EXPECT_EQ(nullptr, m.getData());
    EXPECT_EQ(0u, m.getSize());
    EXPECT_EQ(-ENOMEM, m.writeChar('a'));  // no buffer: capacity 0

    ASSERT_EQ(0, m.init(16));
    ASSERT_EQ(0, m.writeUint32(7));
    // reset() drops the content but keeps the buffer, so the 8-byte write below still fits in 16.
    m.reset();
    EXPECT_EQ(0u, m.getSize());
    EXPECT_NE(nullptr, m.getData());
    ASSERT_EQ(0, m.writeInt64(1));  // the buffer stayed

    ASSERT_EQ(0, m.init(4));  // re-init releases and empties
    EXPECT_EQ(0u, m.getSize());
    EXPECT_EQ(-ENOMEM, m.writeInt64(1));

    m.destroy();
    EXPECT_EQ(nullptr, m.getData());
    EXPECT_EQ(-ENOMEM, m.writeChar('a'));
    m.destroy();  // twice is harmless

    // A negative capacity fails with -ENOMEM and leaves no buffer, so writes keep failing as
    // before init.
    EXPECT_EQ(-ENOMEM, m.init(-1));
    EXPECT_EQ(nullptr, m.getData());
    EXPECT_EQ(-ENOMEM, m.writeChar('a'));
}

TEST(MessageTest, WritesThatDoNotFit) {
    {
        SCOPED_TRACE("capacity 4: uint32 fits, a following char does not");
        Message m;
        ASSERT_EQ(0, m.init(4));
        EXPECT_EQ(0, m.writeUint32(1));
        // The uint32 fills all 4 bytes, so one more byte exceeds capacity, and the size stays 4.
        EXPECT_EQ(-ENOMEM, m.writeChar('x'));
        EXPECT_EQ(4u, m.getSize());
    }
    {
        SCOPED_TRACE("capacity 8: a 5-character string leaves its count written");
        Message m;
        ASSERT_EQ(0, m.init(8));
        // The 4-byte count fits in 8, but the 5 characters would need 9 in total. The count stays
        // written, so a failed string write can leave a partial value behind.
        EXPECT_EQ(-ENOMEM, m.writeString("hello"));
        EXPECT_EQ(4u, m.getSize());
        EXPECT_EQ(Bytes({5, 0, 0, 0}), wire(m));
    }
    {
        SCOPED_TRACE("capacity 3: not even the count fits");
        Message m;
        ASSERT_EQ(0, m.init(3));
        EXPECT_EQ(-ENOMEM, m.writeString(""));
        EXPECT_EQ(0u, m.getSize());
    }
    const std::vector<std::pair<const char*, std::function<int(Message&)>>> writers = {
        {"int32", [](Message& m) { return m.writeInt32(1); }},
        {"uint32", [](Message& m) { return m.writeUint32(1); }},
        {"int64", [](Message& m) { return m.writeInt64(1); }},
        {"float", [](Message& m) { return m.writeFloat(1); }},
        {"double", [](Message& m) { return m.writeDouble(1); }},
    };
    // After 4 chars in a capacity of 7, only 3 bytes remain. Every 4- or 8-byte writer fails, and
    // the size stays 4, so a fixed-width value is never written in part.
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        Message m;
        ASSERT_EQ(0, m.init(7));
        ASSERT_EQ(0, m.writeChar('a'));
        ASSERT_EQ(0, m.writeChar('b'));
        ASSERT_EQ(0, m.writeChar('c'));
        ASSERT_EQ(0, m.writeChar('d'));
        EXPECT_EQ(-ENOMEM, write(m));
        EXPECT_EQ(4u, m.getSize());
    }
}

TEST(MessageTest, WriteTruncatesWhatLayBehind) {
    Message m;
    ASSERT_EQ(0, m.init(16));
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(0, m.setData(ten, sizeof(ten)));
    EXPECT_EQ(10u, m.getSize());
    // With no read done, the write lands at the start and the size becomes 4. The 6 loaded bytes
    // past it no longer count.
    ASSERT_EQ(0, m.writeUint32(0xAABBCCDD));
    EXPECT_EQ(4u, m.getSize());
    EXPECT_EQ(Bytes({0xDD, 0xCC, 0xBB, 0xAA}), wire(m));
}

TEST(MessageTest, ReadsPastTheEnd) {
    Message m;
    ASSERT_EQ(0, m.init(64));
    ASSERT_EQ(0, m.writeUint32(9));
    Bytes bytes = wire(m);
    ASSERT_EQ(0, m.setData(bytes.data(), bytes.size()));
    unsigned int u = 0;
    ASSERT_EQ(0, m.readUint32(&u));
    EXPECT_EQ(9u, u);

    // Capacity is larger than size, but nothing valid remains.
    char c;
    int i;
    long long l;
    float f;
    double d;
    std::string s;
    EXPECT_EQ(-ENODATA, m.readChar(&c));
    EXPECT_EQ(-ENODATA, m.readInt32(&i));
    EXPECT_EQ(-ENODATA, m.readUint32(&u));
    EXPECT_EQ(-ENODATA, m.readInt64(&l));
    EXPECT_EQ(-ENODATA, m.readFloat(&f));
    EXPECT_EQ(-ENODATA, m.readDouble(&d));
    EXPECT_EQ(-ENODATA, m.readString(&s));

    // A partial value leaves the cursor where it was.
    uint8_t three[3] = {1, 2, 3};
    // setData also restarts the cursor. The earlier read had moved it past byte 4, yet the next
    // char read here returns the first byte, 1.
    ASSERT_EQ(0, m.setData(three, sizeof(three)));
    EXPECT_EQ(-ENODATA, m.readInt32(&i));
    ASSERT_EQ(0, m.readChar(&c));
    EXPECT_EQ(1, c);
}

// Each case has a count that claims more bytes than follow it, including 0xFFFFFFFF, whose size
// sum could overflow 32 bits. The last case has only 3 of the 4 count bytes.
TEST(MessageTest, CorruptStringCounts) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"count 1000, three bytes follow", {0xE8, 0x03, 0, 0, 'a', 'b', 'c'}},
        {"count one past the end", {4, 0, 0, 0, 'a', 'b', 'c'}},
        {"count 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"count cut short", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        ASSERT_EQ(0, m.init(4096));
        Bytes bytes = c.bytes;
        ASSERT_EQ(0, m.setData(bytes.data(), bytes.size()));
        std::string s = "untouched";
        EXPECT_EQ(-ENODATA, m.readString(&s));
    }
}

// Each read checks its output pointer before touching the cursor, so the 8 bytes stay unread until
// the final readInt64.
TEST(MessageTest, NullOutputPointers) {
    Message m;
    ASSERT_EQ(0, m.init(64));
    ASSERT_EQ(0, m.writeInt64(42));
    Bytes bytes = wire(m);
    ASSERT_EQ(0, m.setData(bytes.data(), bytes.size()));
    EXPECT_EQ(-EINVAL, m.readChar(nullptr));
    EXPECT_EQ(-EINVAL, m.readInt32(nullptr));
    EXPECT_EQ(-EINVAL, m.readUint32(nullptr));
    EXPECT_EQ(-EINVAL, m.readInt64(nullptr));
    EXPECT_EQ(-EINVAL, m.readFloat(nullptr));
    EXPECT_EQ(-EINVAL, m.readDouble(nullptr));
    EXPECT_EQ(-EINVAL, m.readString(nullptr));
    long long l = 0;
    ASSERT_EQ(0, m.readInt64(&l));  // the cursor never moved
    EXPECT_EQ(42, l);
}

// setData accepts up to the capacity, 8 here. Loading 9 bytes fails with -ENOMEM and leaves both
// the size and the cursor as they were.
TEST(MessageTest, SetDataLimits) {
    Message m;
    ASSERT_EQ(0, m.init(8));
    uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(0, m.setData(nine, 2));
    char c;
    ASSERT_EQ(0, m.readChar(&c));
    EXPECT_EQ(-ENOMEM, m.setData(nine, sizeof(nine)));
    EXPECT_EQ(2u, m.getSize());
    ASSERT_EQ(0, m.readChar(&c));  // position unchanged: the second byte comes next
    EXPECT_EQ(2, c);
    EXPECT_EQ(0, m.setData(nine, 8));
    EXPECT_EQ(0, m.setData(nullptr, 0));
    EXPECT_EQ(0u, m.getSize());

    // A message never initialized has capacity 0. Loading nothing succeeds, but a single byte is
    // refused.
    Message empty;
    EXPECT_EQ(0, empty.setData(nullptr, 0));
    EXPECT_EQ(-ENOMEM, empty.setData(nine, 1));
}

}  // namespace
}  // namespace qoti
