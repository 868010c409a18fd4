#include "vek_error.h"

const char* vek_error_str(int code) {
    static const char* const kNames[] = {
            "VEK_ERROR_INPUT",          "VEK_ERROR_TIMEDOUT",
            "VEK_ERROR_ALLOC",          "VEK_ERROR_COMM",
            "VEK_ERROR_NOSPACE",        "VEK_ERROR_IO",
            "VEK_ERROR_CANCELLED",      "VEK_ERROR_NOENTITY",
            "VEK_ERROR_HARDWARE",       "VEK_ERROR_CONFIG",
            "VEK_ERROR_NOT_INITIALIZED", "VEK_ERROR_RESET_HARDWARE",
            "VEK_ERROR_PN",             nullptr,
            nullptr,                    "VEK_ERROR_CRYPTO",
            "VEK_ERROR_DB",             "VEK_ERROR_TEMPLATE_CORRUPTED",
    };
    if (code > VEK_ERROR_INPUT || code < VEK_ERROR_TEMPLATE_CORRUPTED) return "UNKNOWN ERROR";
    const char* name = kNames[VEK_ERROR_INPUT - code];
    return name != nullptr ? name : "UNKNOWN ERROR";
}
