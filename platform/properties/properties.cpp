// cutils/properties.h over the device's property store.
#include <cutils/properties.h>
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "property_store.h"

namespace {

const vp::PropertyStore& deviceStore() {
    // Built on first use; the function-local static makes that initialisation happen once, even
    // with concurrent callers.
    static const vp::PropertyStore store(vp::kDevicePropertyDir);
    return store;
}

// Android's rule: the first PROPERTY_VALUE_MAX - 1 bytes of the default.
int copyOut(char* value, const char* text) {
    // value must hold PROPERTY_VALUE_MAX bytes. For example, a 200-character default copies 91
    // bytes plus the terminator and returns 91.
    size_t len = strnlen(text, PROPERTY_VALUE_MAX - 1);
    memcpy(value, text, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    std::string found;
    // An empty stored value falls through to the default, as do a null key and any store error.
    if (key != nullptr && deviceStore().get(key, &found) == 0 && !found.empty()) {
        return copyOut(value, found.c_str());
    }
    return copyOut(value, default_value != nullptr ? default_value : "");
}

extern "C" int property_set(const char* key, const char* value) {
    if (key == nullptr) return -1;
    // A null value is stored as empty, and every store error becomes -1.
    return deviceStore().set(key, value != nullptr ? value : "") == 0 ? 0 : -1;
}

extern "C" int8_t property_get_bool(const char* key, int8_t default_value) {
    char buf[PROPERTY_VALUE_MAX];
    // A length of 0 covers missing values, empty values and invalid names alike.
    if (property_get(key, buf, nullptr) <= 0) return default_value;
    static const char* const kTrue[] = {"1", "y", "yes", "on", "true"};
    static const char* const kFalse[] = {"0", "n", "no", "off", "false"};
    for (const char* t : kTrue) {
        if (strcmp(buf, t) == 0) return 1;
    }
    for (const char* f : kFalse) {
        if (strcmp(buf, f) == 0) return 0;
    }
    return default_value;
}

static intmax_t getIntMax(const char* key, intmax_t lower, intmax_t upper, intmax_t def) {
    char buf[PROPERTY_VALUE_MAX];
    if (property_get(key, buf, nullptr) <= 0) return def;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts 0x hex and leading-0 octal, so "010" is 8. Overflow sets ERANGE, and trailing
    // characters leave end short of the terminator; both give def.
    intmax_t v = strtoimax(buf, &end, 0);
    if (errno != 0 || end == buf || *end != '\0' || v < lower || v > upper) return def;
    return v;
}

extern "C" int64_t property_get_int64(const char* key, int64_t default_value) {
    return static_cast<int64_t>(getIntMax(key, INT64_MIN, INT64_MAX, default_value));
}

extern "C" int32_t property_get_int32(const char* key, int32_t default_value) {
    // The range check does the narrowing: "3000000000" fits int64 but exceeds INT32_MAX, so this
    // returns the default.
    return static_cast<int32_t>(getIntMax(key, INT32_MIN, INT32_MAX, default_value));
}

extern "C" int property_list(void (*propfn)(const char*, const char*, void*), void* cookie) {
    std::vector<std::pair<std::string, std::string>> all;
    if (deviceStore().list(&all) != 0) return -1;
    // Names arrive already sorted from the store.
    for (const auto& [name, value] : all) propfn(name.c_str(), value.c_str(), cookie);
    return 0;
}
