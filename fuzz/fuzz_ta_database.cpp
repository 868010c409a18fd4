// Template database files as the fingerprint trusted application reads them back.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "trusted_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    sw::FingerprintDatabase db;
    if (sw::decodeDatabase(in, &db) != 0) return 0;
    if (db.templates.size() > sw::kMaxFingerprintTemplates) __builtin_trap();
    // What was read writes back to the same bytes.
    if (sw::encodeDatabase(db) != in) __builtin_trap();
    return 0;
}
