// Shell helpers of the burst pipeline client test.
#pragma once

#include <string>

namespace halvo_test_utils {

// True when the file can be opened for reading.
bool fileExist(const std::string& path);

// Runs the command through the shell without reading its output: the status pclose reports
// (0 when the command exited with 0), or INT32_MIN when it could not be started.
int runCommand(const std::string& command);

}  // namespace halvo_test_utils
