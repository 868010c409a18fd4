/*
 * Message is one heap buffer of capacity bytes with a single cursor. Writes store bytes at
 * position and move size up to it; reads take bytes from position up to size. Every fixed-width
 * value goes through writeLe and readLe, which store and gather the low width bytes least
 * significant first, so the byte order does not depend on the host. Floats and doubles travel as
 * their bit patterns copied into integers. setData and reset put the cursor back to zero.
 */
#include "Message.h"

#include <errno.h>
#include <string.h>

#include <new>

namespace qoti {

Message::Message() : data(nullptr), position(0), size(0), capacity(0) {}

Message::~Message() { destroy(); }

// The old buffer is released before the capacity is checked, so any failure leaves the message
// with no buffer and capacity 0.
int Message::init(int newCapacity) {
    destroy();
    if (newCapacity < 0) return -ENOMEM;
    // The nothrow form turns an allocation failure into a null pointer, reported as -ENOMEM
    // instead of an exception.
    data = new (std::nothrow) uint8_t[static_cast<size_t>(newCapacity)];
    if (data == nullptr) return -ENOMEM;
    capacity = static_cast<uint32_t>(newCapacity);
    return 0;
}

void Message::reset() {
    position = 0;
    size = 0;
}

void Message::destroy() {
    reset();
    delete[] data;
    data = nullptr;
    capacity = 0;
}

int Message::setData(void* source, unsigned int length) {
    // Too long a load returns -ENOMEM and leaves the message as it was, which after reset is
    // empty.
    if (length > capacity) return -ENOMEM;
    if (length > 0) memcpy(data, source, length);
    position = 0;
    size = length;
    return 0;
}

int Message::writeBytes(const void* bytes, uint32_t width) {
    // Comparing against capacity - position cannot overflow, since position never passes capacity.
    // For example, capacity 4096, position 4094 and width 4 give -ENOMEM.
    if (width > capacity - position) return -ENOMEM;
    if (width > 0) memcpy(data + position, bytes, width);
    position += width;
    // Writing sets size to the cursor, so anything beyond it is no longer part of the message.
    size = position;
    return 0;
}

int Message::writeLe(uint64_t bits, uint32_t width) {
    uint8_t bytes[8];
    // For example, 0x01020304 at width 4 becomes the bytes 04 03 02 01.
    for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    return writeBytes(bytes, width);
}

int Message::readLe(uint64_t* bits, uint32_t width) {
    // size - position is the count of unread bytes; a short read fails without moving the cursor.
    if (width > size - position) return -ENODATA;
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data[position + i]) << (8 * i);
    position += width;
    *bits = v;
    return 0;
}

int Message::writeChar(char value) { return writeLe(static_cast<uint8_t>(value), 1); }

int Message::writeInt32(int value) { return writeLe(static_cast<uint32_t>(value), 4); }

int Message::writeUint32(unsigned int value) { return writeLe(value, 4); }

int Message::writeInt64(long long value) { return writeLe(static_cast<uint64_t>(value), 8); }

int Message::writeFloat(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return writeLe(bits, 4);
}

int Message::writeDouble(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return writeLe(bits, 8);
}

int Message::writeString(const std::string& text) {
    // The count travels as 32 bits, so longer text is refused before anything is written.
    if (text.size() > UINT32_MAX) return -ENOMEM;
    const uint32_t count = static_cast<uint32_t>(text.size());
    int result = writeLe(count, 4);
    if (result != 0) return result;
    return writeBytes(text.data(), count);
}

int Message::readChar(char* value) {
    if (value == nullptr) return -EINVAL;
    uint64_t bits;
    int result = readLe(&bits, 1);
    if (result == 0) *value = static_cast<char>(bits);
    return result;
}

int Message::readInt32(int* value) {
    if (value == nullptr) return -EINVAL;
    uint64_t bits;
    int result = readLe(&bits, 4);
    // The 32-bit pattern is taken as unsigned first, then converted to int, so negative values
    // written by writeInt32 come back intact.
    if (result == 0) *value = static_cast<int>(static_cast<uint32_t>(bits));
    return result;
}

int Message::readUint32(unsigned int* value) {
    if (value == nullptr) return -EINVAL;
    uint64_t bits;
    int result = readLe(&bits, 4);
    if (result == 0) *value = static_cast<unsigned int>(bits);
    return result;
}

int Message::readInt64(long long* value) {
    if (value == nullptr) return -EINVAL;
    uint64_t bits;
    int result = readLe(&bits, 8);
    if (result == 0) *value = static_cast<long long>(bits);
    return result;
}

int Message::readFloat(float* value) {
    if (value == nullptr) return -EINVAL;
    uint64_t bits;
    int result = readLe(&bits, 4);
    if (result == 0) {
        uint32_t narrow = static_cast<uint32_t>(bits);
        memcpy(value, &narrow, sizeof(narrow));
    }
    return result;
}

int Message::readDouble(double* value) {
    if (value == nullptr) return -EINVAL;
    uint64_t bits;
    int result = readLe(&bits, 8);
    if (result == 0) memcpy(value, &bits, sizeof(bits));
    return result;
}

int Message::readString(std::string* text) {
    if (text == nullptr) return -EINVAL;
    uint64_t count;
    int result = readLe(&count, 4);
    if (result != 0) return result;
    // The count is already consumed at this point. For example, a count of 100 with one byte left
    // gives -ENODATA, and the cursor stays after the count.
    if (count > size - position) return -ENODATA;
    text->assign(reinterpret_cast<const char*>(data + position), static_cast<size_t>(count));
    position += static_cast<uint32_t>(count);
    return 0;
}

}  // namespace qoti
