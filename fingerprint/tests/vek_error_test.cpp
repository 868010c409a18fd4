/*
 * Checks vek_error_str against a table in which each known code maps to its name, while gaps
 * inside the range (-214, -215), its neighbours (-200, -219), zero, a positive value and INT_MIN
 * all map to "UNKNOWN ERROR".
 */
#include <gtest/gtest.h>

#include <string>

#include "vek_error.h"

namespace {

TEST(VekErrorTest, NamesOfTheCodes) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
            {-201, "VEK_ERROR_INPUT"},    {-202, "VEK_ERROR_TIMEDOUT"},
            {-204, "VEK_ERROR_COMM"},     {-207, "VEK_ERROR_CANCELLED"},
            {-209, "VEK_ERROR_HARDWARE"}, {-212, "VEK_ERROR_RESET_HARDWARE"},
            {-213, "VEK_ERROR_PN"},       {-216, "VEK_ERROR_CRYPTO"},
            {-217, "VEK_ERROR_DB"},       {-218, "VEK_ERROR_TEMPLATE_CORRUPTED"},
            {-214, "UNKNOWN ERROR"},      {-215, "UNKNOWN ERROR"},
            {-200, "UNKNOWN ERROR"},      {-219, "UNKNOWN ERROR"},
            {0, "UNKNOWN ERROR"},         {263, "UNKNOWN ERROR"},
            {-2147483647 - 1, "UNKNOWN ERROR"},
    };
    // Several rows share one text, so the code streamed after the check is what tells a failing
    // row apart.
    for (const auto& c : cases) EXPECT_STREQ(c.text, vek_error_str(c.code)) << c.code;
}

}  // namespace
