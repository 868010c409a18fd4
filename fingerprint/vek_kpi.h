// Data-collection logs: with the property "vek_kpi" set, the trusted application measures
// each capture and match, and the service appends the measurements as tab-separated rows to
// a file under "/data/diag_logs".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct vek_tee;

#define VEK_KPI_DIR "/data/diag_logs"
#define VEK_KPI_RECORD_SIZE 92
#define VEK_KPI_MAX_RECORDS 50
#define VEK_KPI_REPLY_SIZE (2 + VEK_KPI_MAX_RECORDS * VEK_KPI_RECORD_SIZE)  // 4602

// Group 9 COMMAND with SIZE bytes of DATA (none when either is null) after the envelope; the
// reply's bytes are copied back to DATA and *SIZE is lowered to what the reply holds.
int vek_tee_kpi_ctrl(struct vek_tee* tee, uint32_t command, uint32_t* size, void* data);
void vek_tee_kpi_start(struct vek_tee* tee);
void vek_tee_kpi_stop(struct vek_tee* tee);

// The pieces, for tests.
// The tag from a build-information text: after "Manifesttag=" up to the next ":", at most 63
// characters, anything but letters, digits, "-", "." and "_" replaced by "X"; "" when the
// marker or the colon is missing.
std::string vek_kpi_manifest_tag(const char* text);
// One row (columns after the four leading ones of the properties) of a 92-byte record.
std::string vek_kpi_record_columns(const uint8_t* record);
// The header line, with its newline.
const char* vek_kpi_header(void);
// The file name the next start chooses (empty while collection is off).
std::string vek_kpi_file_name(void);
