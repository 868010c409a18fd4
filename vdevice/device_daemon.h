// The daemon of one virtual device: it owns the fake kernel, the two processor sandboxes and
// the control socket, and takes all of them down when told to, when its owner dies or when it
// is killed (the sandboxes die with it, the mount is lazily unmounted by fusermount3).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "device_paths.h"

namespace vdev {

struct UpOptions {
    std::string name;
    bool corvel = true;                           // start the co-processor
    std::map<std::string, std::string> props[2];  // overrides of the default properties
    std::vector<std::string> rcFiles[2];          // extra .rc files for each processor's init
    pid_t owner = 0;                              // tear down when this process ends
    uint64_t tmpSizeMb = 256;                     // each processor's /tmp (tmpfs)
    uint64_t dataSizeMb = 1024;                   // each processor's /data (tmpfs on the host)
    int maxProcesses = 1024;                      // processes of each processor at once
    std::string fpSensor = "present";             // "present", "absent" or "wrong-modalias"
    std::map<std::string, std::string> firmware;  // application image name -> host file
};

// Forks the daemon and waits until the device is up. Returns 0, or 1 after printing one line
// that says why the device could not come up.
int bringUp(const UpOptions& options);

}  // namespace vdev
