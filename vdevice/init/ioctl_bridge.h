// By-value ioctls on the fake kernel's device nodes.
//
// Some kernel interfaces take an ioctl's argument by value (uinput's UI_SET_EVBIT and
// UI_SET_KEYBIT pass the bit number itself). A FUSE file only receives ioctls whose argument
// points at memory, so init installs a seccomp filter on itself, inherited by everything it
// starts, that hands exactly those ioctls to a helper process. The helper takes the caller's
// descriptor (pidfd_getfd), makes the same request with the value in memory, which reaches
// the same open file, and answers with its result. On any other file the call goes on as it
// was made.
#pragma once

namespace vdev {

// Starts the helper and filters the calling process (and its future children). False when
// the kernel refuses; the device then runs without the bridge.
bool startIoctlBridge();

}  // namespace vdev
