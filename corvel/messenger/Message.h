// A message between the two processors: a fixed-capacity byte buffer with one cursor.
//
// Writers append little-endian values at the cursor; readers consume them in the same order.
// The wire form is just the values in the order written: no header, tags, padding or alignment.
// Every operation returns 0 or a negated errno: -ENOMEM when a write or load does not fit,
// -EINVAL for a null output pointer, -ENODATA when a read needs more bytes than remain.
// No operation allocates except init() and the string readString() fills.
#pragma once

#include <stdint.h>

#include <string>

namespace qoti {

class Message {
  public:
    Message();
    virtual ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Releases any buffer, then allocates `capacity` bytes (content not cleared).
    // -ENOMEM, leaving no buffer, when the capacity is negative or cannot be allocated.
    int init(int capacity);
    // Empties the message; keeps the buffer.
    void reset();
    // Empties the message and releases the buffer.
    void destroy();

    unsigned int getSize() const { return size; }
    const uint8_t* getData() const { return data; }

    // Loads `length` received bytes for reading from the start; -ENOMEM if they do not fit.
    int setData(void* source, unsigned int length);

    int writeChar(char value);
    int writeInt32(int value);
    int writeUint32(unsigned int value);
    int writeInt64(long long value);
    int writeFloat(float value);
    int writeDouble(double value);
    // A 32-bit byte count, then the bytes. When only the count fits, the count stays written
    // and the result is -ENOMEM; callers drop a message whose write failed.
    int writeString(const std::string& text);

    int readChar(char* value);
    int readInt32(int* value);
    int readUint32(unsigned int* value);
    int readInt64(long long* value);
    int readFloat(float* value);
    int readDouble(double* value);
    // The count is checked against the bytes that remain before any storage is reserved.
    int readString(std::string* text);

  private:
    int writeBytes(const void* bytes, uint32_t width);
    int writeLe(uint64_t bits, uint32_t width);
    int readLe(uint64_t* bits, uint32_t width);

    uint8_t* data;
    uint32_t position;
    uint32_t size;
    uint32_t capacity;
};

}  // namespace qoti
