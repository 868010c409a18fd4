// System properties of the device, with the semantics of Android's libcutils.
//
// One store per processor of a device, shared by all of its processes. Values hold at most
// PROPERTY_VALUE_MAX - 1 characters; names that start with "ro." can be set once only.
#pragma once

#include <stdint.h>
#include <sys/cdefs.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92
// Longest name the store accepts; longer names are refused.
#define PROPERTY_NAME_LIMIT 255

// Copies the value of `key` into `value` (PROPERTY_VALUE_MAX bytes) and returns its length.
// When the property is missing or empty, copies `default_value` instead (when not NULL) and
// returns its length, or stores "" and returns 0.
int property_get(const char* key, char* value, const char* default_value);

// Sets `key` to `value`. Returns 0, or -1 when the name is invalid, the value is too long, the
// property is a "ro." property that is already set, or the store cannot be written.
int property_set(const char* key, const char* value);

// True for "1", "y", "yes", "on", "true"; false for "0", "n", "no", "off", "false";
// `default_value` otherwise.
int8_t property_get_bool(const char* key, int8_t default_value);

// The value parsed as a whole decimal, hex (0x) or octal number in range; else `default_value`.
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);

// Calls `propfn` for every property, in name order. Returns 0, or -1 when the store is missing.
int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie);

#ifdef __cplusplus
}
#endif
