#include "device_paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

// The pid in the device's pid file and that process's command line (empty while it exits);
// false when there is no pid, or no such process.
bool recordedDaemon(const std::string& name, pid_t* pid, std::string* cmdline) {
    std::ifstream in(DevicePaths{deviceDir(name)}.pidFile());
    long n = 0;
    if (!(in >> n) || n <= 0) return false;
    std::ifstream text("/proc/" + std::to_string(n) + "/cmdline");
    if (!text) return false;
    cmdline->assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
    *pid = static_cast<pid_t>(n);
    return true;
}

}  // namespace

pid_t daemonPid(const std::string& name) {
    pid_t pid = 0;
    std::string cmdline;
    if (!recordedDaemon(name, &pid, &cmdline)) return 0;
    if (cmdline.find("vdevice") == std::string::npos) return 0;  // exiting, or its pid reused
    return pid;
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

// Clears the immutable and append-only flags of `name` in `dirFd`, so it can be removed.
void clearFlags(int dirFd, const char* name) {
    int fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
}

int removeAt(int dirFd, const char* name, int flags) {
    if (unlinkat(dirFd, name, flags) == 0 || errno == ENOENT) return 0;
    if (errno != EPERM) return -errno;
    clearFlags(dirFd, name);
    return unlinkat(dirFd, name, flags) == 0 ? 0 : -errno;
}

}  // namespace

int removeTree(const std::string& path) {
    // Descends by descriptors, holding one at a time and the names on the way down, so no
    // path is ever longer than one name: a device's tree may be deeper than PATH_MAX. Links
    // are removed, never followed; other file systems are not entered.
    struct stat top;
    if (lstat(path.c_str(), &top) != 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISDIR(top.st_mode)) return unlink(path.c_str()) == 0 ? 0 : -errno;
    int cur = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cur < 0) return -errno;
    std::vector<std::string> names;  // the directories entered below `path`
    int err = 0;
    while (true) {
        // The first entry that is not "." or "..": a directory to enter, or a file to remove.
        int scan = dup(cur);
        DIR* dir = scan >= 0 ? fdopendir(scan) : nullptr;
        if (dir == nullptr) {
            if (scan >= 0) close(scan);
            err = -errno;
            break;
        }
        bool descended = false, removedAny = false;
        while (struct dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            if (fstatat(cur, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode) && st.st_dev == top.st_dev) {
                int child = openat(cur, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0) {
                    clearFlags(cur, e->d_name);
                    names.push_back(e->d_name);
                    close(cur);
                    cur = child;
                    descended = true;
                    break;
                }
            }
            if (!S_ISDIR(st.st_mode) && removeAt(cur, e->d_name, 0) == 0) removedAny = true;
        }
        closedir(dir);
        if (descended || removedAny) continue;
        // Empty, or holding only what cannot go: back up one level, removing it.
        if (names.empty()) break;
        int parent = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(cur);
        if (parent < 0) return -errno;
        cur = parent;
        if (removeAt(cur, names.back().c_str(), AT_REMOVEDIR) != 0 && err == 0) err = -errno;
        names.pop_back();
        if (err != 0) break;
    }
    close(cur);
    if (err == 0 && rmdir(path.c_str()) != 0 && errno != ENOENT) err = -errno;
    return err != 0 ? err : access(path.c_str(), F_OK) == 0 ? -ENOTEMPTY : 0;
}

void detachMounts(const std::string& path) {
    for (const auto& point : mountsBelow(path)) umount2(point.c_str(), MNT_DETACH);
}

namespace {

// The process-count groups a killed daemon left ("vdevice-NAME-PROCESSOR-PID").
void removeProcessGroups(const std::string& name) {
    const std::string prefix = "vdevice-" + name + "-";
    for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        DIR* dir = opendir(base);
        if (dir == nullptr) continue;
        std::vector<std::string> groups;
        while (struct dirent* e = readdir(dir)) {
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
                groups.push_back(std::string(base) + "/" + e->d_name);
            }
        }
        closedir(dir);
        for (const auto& g : groups) rmdir(g.c_str());
    }
}

// A daemon that was killed may still be on its way out (its cmdline already gone): what it
// holds is removed only once it has gone, or after a bounded wait.
void awaitDaemonGone(const std::string& name) {
    pid_t pid = 0;
    std::string cmdline;
    if (!recordedDaemon(name, &pid, &cmdline)) return;                             // gone
    if (!cmdline.empty() && cmdline.find("vdevice") == std::string::npos) return;  // pid reused
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 30000);
    close(fd);
}

}  // namespace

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
        const std::string name = path.substr(home.size() + 1);
        awaitDaemonGone(name);
        removeProcessGroups(name);
        detachMounts(path);
        if (removeTree(path) == 0) ++cleaned;
    }
    return cleaned;
}

}  // namespace vdev
