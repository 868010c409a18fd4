#include "device_paths.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vdev {

std::string deviceHome() {
    const char* home = getenv("VDEVICE_HOME");
    return home != nullptr && home[0] != '\0' ? home : "/tmp/vdevice";
}

std::string deviceDir(const std::string& name) { return deviceHome() + "/" + name; }

bool validDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

pid_t daemonPid(const std::string& name) {
    std::ifstream in(DevicePaths{deviceDir(name)}.pidFile());
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return 0;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find("vdevice") == std::string::npos) return 0;  // gone, or its pid reused
    return static_cast<pid_t>(pid);
}

std::vector<std::string> listDevices() {
    std::vector<std::string> out;
    DIR* dir = opendir(deviceHome().c_str());
    if (dir == nullptr) return out;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (validDeviceName(name) && daemonPid(name) > 0) out.push_back(name);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

std::vector<std::string> mountsBelow(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point == path || point.compare(0, path.size() + 1, path + "/") == 0) {
            out.push_back(point);
        }
    }
    // Deepest first.
    std::sort(out.rbegin(), out.rend());
    return out;
}
}  // namespace

int removeTree(const std::string& path) {
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) return -errno;
    return access(path.c_str(), F_OK) == 0 ? -ENOTEMPTY : 0;
}

void detachMounts(const std::string& path) {
    for (const auto& point : mountsBelow(path)) umount2(point.c_str(), MNT_DETACH);
}

int collectGarbage() {
    int cleaned = 0;
    const std::string home = deviceHome();
    DIR* dir = opendir(home.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> dead;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = home + "/" + name;
        if (validDeviceName(name)) {
            if (daemonPid(name) == 0) dead.push_back(path);
        } else if (name[0] == '.') {
            // A device still being created; stale only once it is old.
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > 120) {
                dead.push_back(path);
            }
        }
    }
    closedir(dir);
    for (const auto& path : dead) {
        detachMounts(path);
        if (removeTree(path) == 0) ++cleaned;
    }
    return cleaned;
}

}  // namespace vdev
