/*
 * Helpers that open a file or run a shell command; the "e" mode flag makes each stream
 * close-on-exec.
 */
#include "HalvoTestUtils.h"

#include <stdint.h>
#include <stdio.h>

namespace halvo_test_utils {

bool fileExist(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

int runCommand(const std::string& command) {
    FILE* f = popen(command.c_str(), "re");
    // INT32_MIN stands apart from any status that pclose returns.
    if (f == nullptr) return INT32_MIN;
    return pclose(f);
}

}  // namespace halvo_test_utils
