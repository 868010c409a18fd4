// Where a virtual device lives on the host, and small helpers shared by vdevice's commands.
//
// Every device has its own directory under the device home ($VDEVICE_HOME, by default
// /tmp/vdevice): the roots of its two processors, the fake kernel's mount, its logs and the
// sockets of its daemon and of each processor's init.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vdev {

enum class Processor { AP, CP };

inline const char* processorName(Processor p) { return p == Processor::AP ? "ap" : "cp"; }

std::string deviceHome();
std::string deviceDir(const std::string& name);
bool validDeviceName(const std::string& name);

// Names of the devices whose daemon is alive.
std::vector<std::string> listDevices();
// The daemon's pid when it is alive, else 0.
pid_t daemonPid(const std::string& name);

struct DevicePaths {
    std::string dir;
    std::string control() const { return dir + "/control.sock"; }
    std::string kernel() const { return dir + "/kernel"; }
    std::string daemonLog() const { return dir + "/vdeviced.log"; }
    std::string pidFile() const { return dir + "/daemon.pid"; }
    std::string root(Processor p) const { return dir + "/" + processorName(p); }
    std::string log(Processor p) const { return dir + "/log/" + processorName(p) + ".log"; }
    std::string properties(Processor p) const { return root(p) + "/properties"; }
    std::string shellSocket(Processor p) const { return root(p) + "/socket/vdevice-shell"; }
    std::string kernelRoot(Processor p) const { return kernel() + "/" + processorName(p); }
};

// Removes a tree without following symlinks or crossing into mounts. 0 or -errno.
int removeTree(const std::string& path);
// Detaches every mount at or below `path`.
void detachMounts(const std::string& path);
// Takes down what dead devices left: mounts, directories. Returns how many it cleaned.
int collectGarbage();

}  // namespace vdev
