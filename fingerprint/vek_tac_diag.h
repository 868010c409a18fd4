// The diagnostics dump of the fingerprint trusted application: its build information, its
// diagnostic information and its log, written to the Android log. Sent with
// vek_tac_transfer_platform only, so a failing dump never starts another.
#pragma once

#include <stdint.h>

struct vek_tac;
struct vek_tee;

// 0, a code, or -1 when no buffer could be allocated.
int vek_tac_print_build_info(struct vek_tac* tac);
int vek_tee_print_build_info(struct vek_tee* tee);
int vek_tac_print_diagnostic_info(struct vek_tac* tac);
int vek_tee_print_diagnostic_info(struct vek_tee* tee);
// 0, VEK_ERROR_INPUT when the text does not fit in *length bytes, VEK_ERROR_ALLOC, or a code.
int vek_tac_fetch_ta_log(struct vek_tac* tac, char* out, uint32_t* length);
void vek_tac_log_ta_log(struct vek_tac* tac);
void vek_tee_log_ta_log(struct vek_tee* tee);
