// Camera metadata buffers: a set of (tag, typed values) entries, one entry per tag.
//
// The tag table holds the name, number and value type of every tag this platform knows;
// entries can only be added for known tags with their own type. Buffers also travel between
// processes as a flat byte form (camera_metadata_serialize / camera_metadata_deserialize).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum {
    TYPE_BYTE = 0,
    TYPE_INT32 = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_DOUBLE = 4,
    TYPE_RATIONAL = 5,
    NUM_TYPES
};

typedef struct camera_metadata_rational {
    int32_t numerator;
    int32_t denominator;
} camera_metadata_rational_t;

typedef struct camera_metadata_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        uint8_t* u8;
        int32_t* i32;
        float* f;
        int64_t* i64;
        double* d;
        camera_metadata_rational_t* r;
    } data;
} camera_metadata_entry_t;

typedef struct camera_metadata_ro_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        const uint8_t* u8;
        const int32_t* i32;
        const float* f;
        const int64_t* i64;
        const double* d;
        const camera_metadata_rational_t* r;
    } data;
} camera_metadata_ro_entry_t;

struct camera_metadata;
typedef struct camera_metadata camera_metadata_t;

// Bytes of one value of each type.
extern const size_t camera_metadata_type_size[NUM_TYPES];
// "byte", "int32", "float", "int64", "double", "rational".
extern const char* camera_metadata_type_names[NUM_TYPES];

camera_metadata_t* allocate_camera_metadata(size_t entry_capacity, size_t data_capacity);
void free_camera_metadata(camera_metadata_t* metadata);
camera_metadata_t* clone_camera_metadata(const camera_metadata_t* src);
size_t get_camera_metadata_entry_count(const camera_metadata_t* metadata);

// Entries by position (0 .. count-1) or by tag: 0, or -ENOENT.
int get_camera_metadata_ro_entry(const camera_metadata_t* metadata, size_t index,
                                 camera_metadata_ro_entry_t* entry);
int find_camera_metadata_ro_entry(const camera_metadata_t* metadata, uint32_t tag,
                                  camera_metadata_ro_entry_t* entry);
int find_camera_metadata_entry(camera_metadata_t* metadata, uint32_t tag,
                               camera_metadata_entry_t* entry);

// Adds the tag's entry, or replaces its values when it exists. -EINVAL for an unknown tag, a
// type that is not the tag's or a null buffer; -ENOMEM when memory runs out.
int set_camera_metadata_entry(camera_metadata_t* metadata, uint32_t tag, uint8_t type,
                              const void* data, size_t count);
// 0, or -ENOENT when the tag has no entry.
int delete_camera_metadata_entry(camera_metadata_t* metadata, uint32_t tag);

// The tag table: name ("android.sensor.timestamp") and type, or null / -1 for unknown tags.
const char* get_camera_metadata_tag_name(uint32_t tag);
int get_camera_metadata_tag_type(uint32_t tag);
// The tag of a full name, or -ENOENT.
int get_camera_metadata_tag_by_name(const char* name, uint32_t* tag);

// Flat form for sending: entries in their order, little-endian as the host.
std::vector<uint8_t> camera_metadata_serialize(const camera_metadata_t* metadata);
// A new buffer, or null when the bytes are not a well-formed buffer (bad sizes, unknown types,
// a tag twice, trailing bytes). Unknown tags are kept only when their type is valid.
camera_metadata_t* camera_metadata_deserialize(const void* data, size_t size);

// Indented text dump: per entry a key line "name (hex): type[count]" and value lines.
// Enumerations the burst text files use appear by name (OUTPUT/INPUT, RGGB, TRUE/FALSE,
// CALIBRATED, ...); structured values in the forms those files hold them.
std::string dump_camera_metadata_text(const camera_metadata_t* metadata, int indentation);
void dump_indented_camera_metadata(const camera_metadata_t* metadata, int fd, int verbosity,
                                   int indentation);
