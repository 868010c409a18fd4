// Nodes every device carries for checking the fake kernel itself.
#pragma once

#include <stdint.h>
#include <sys/ioctl.h>

namespace vdev {

// /dev/vdevice_echo: bytes written are read back; this ioctl tells how many wait.
constexpr unsigned int kVdeviceEchoPending = _IOR('v', 1, uint32_t);

}  // namespace vdev
