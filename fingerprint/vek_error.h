// Result codes shared by the fingerprint service and its trusted application.
//
// Functions that talk to the trusted application return 0, a negative VEK_ERROR_* code, or for
// some commands a positive status of the application. -214 and -215 have no name: the sensor
// is broken, or has too many dead pixels.
#pragma once

#define VEK_ERROR_INPUT (-201)
#define VEK_ERROR_TIMEDOUT (-202)
#define VEK_ERROR_ALLOC (-203)
#define VEK_ERROR_COMM (-204)
#define VEK_ERROR_NOSPACE (-205)
#define VEK_ERROR_IO (-206)
#define VEK_ERROR_CANCELLED (-207)
#define VEK_ERROR_NOENTITY (-208)
#define VEK_ERROR_HARDWARE (-209)
#define VEK_ERROR_CONFIG (-210)
#define VEK_ERROR_NOT_INITIALIZED (-211)
#define VEK_ERROR_RESET_HARDWARE (-212)
#define VEK_ERROR_PN (-213)
#define VEK_ERROR_CRYPTO (-216)
#define VEK_ERROR_DB (-217)
#define VEK_ERROR_TEMPLATE_CORRUPTED (-218)

// The constant name of a code; "UNKNOWN ERROR" for anything outside -218..-201 and for the
// two codes without a name.
const char* vek_error_str(int code);
