// Runs a command through a processor's shell socket (see shell_protocol.h).
#pragma once

#include <string>

#include "shell_protocol.h"

namespace vdev {

// Runs `request` with `in`, `out` and `err` as its standard streams and returns its exit
// status (128 + N when killed by signal N). SIGINT, SIGTERM, SIGHUP and SIGQUIT received
// meanwhile are passed on to it. Returns -1 with *error set when the command could not be run
// or its processor went away.
int runThroughShellSocket(const std::string& socketPath, const RunRequest& request, int in,
                          int out, int err, std::string* error);

}  // namespace vdev
