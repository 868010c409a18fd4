// The measurement stop reply and the build-information text from the trusted application,
// as the data collection lays them out: every whole record becomes a row; the text gives a
// manifest tag that must be a safe file-name component.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vek_kpi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + VEK_KPI_RECORD_SIZE <= size; at += VEK_KPI_RECORD_SIZE) {
        const std::string row = vek_kpi_record_columns(data + at);
        if (row.empty() || row.back() != '\n') abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string tag = vek_kpi_manifest_tag(text.c_str());
    if (tag.size() > 63 || tag.find('/') != std::string::npos) abort();
    return 0;
}
