// Unix SEQPACKET sockets with file-descriptor passing: the transport between vdevice and
// the daemons of a device.
#pragma once

#include <string>
#include <vector>

namespace vdev {

// A listening socket bound at `path` (an old socket file is replaced). fd or -errno.
int listenSeqpacket(const std::string& path, int backlog = 16);
// Connected socket, or -errno.
int connectSeqpacket(const std::string& path);
// One packet with optional fds. 0 or -errno.
// With MSG_DONTWAIT in `flags`, -EAGAIN when the peer has not read what it was sent.
int sendPacket(int sock, const std::string& data, const std::vector<int>& fds = {}, int flags = 0);
// One packet (up to `max` bytes) and the fds that came with it. Bytes received (0 at the
// peer's end of stream) or -errno.
int recvPacket(int sock, std::string* data, std::vector<int>* fds = nullptr, size_t max = 65536);
// The same into a caller's buffer, with recvmsg flags (MSG_DONTWAIT): bytes, -EMSGSIZE for a
// packet larger than `capacity` (its fds closed), or -errno.
int recvPacketInto(int sock, char* buf, size_t capacity, std::vector<int>* fds, int flags);

// Bounds how long a receive on `sock` may wait, so a peer that connects and says nothing
// cannot hold a single-threaded server. 0 or -errno.
int setReceiveTimeout(int sock, int milliseconds);

// NUL-separated fields, for requests that carry argument vectors.
std::string joinFields(const std::vector<std::string>& fields);
std::vector<std::string> splitFields(const std::string& packet);

}  // namespace vdev
