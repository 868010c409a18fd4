// The device's fake kernel: sysfs attributes and device nodes served over FUSE.
//
// Attributes behave as sysfs does: a read at offset 0 (or the first read at any offset) renders
// the value for that open file, a write holds at most a page, a read-only one refuses
// truncation, and a kernel-side change (setAttribute) wakes every poll() waiting on the
// attribute with POLLPRI|POLLERR until the file is read again. Nodes with side effects hand their
// reads, writes, ioctls and polls to a simulator through NodeOps. Files are opened with direct I/O
// so every read reaches the server.
//
// Paths are absolute within the mount, for instance "/ap/sys/kernel/vdevice/test_attr".
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct fuse;
struct fuse_pollhandle;

namespace vdev {

struct NodeOps {
    // Renders the content for a read at offset 0; 0 or -errno.
    std::function<int(std::string* content)> read;
    // Takes one write; returns the bytes taken or -errno.
    std::function<int(const std::string& data)> write;
    // Restricted ioctl: `data` holds _IOC_SIZE(cmd) bytes in and out; 0 or -errno.
    std::function<int(unsigned int cmd, void* data)> ioctl;
    // Current readiness as poll events; when unset, the node is always readable and writable.
    std::function<unsigned int()> poll;
    // Per open file, for devices whose state belongs to each open (the file is an id unique
    // while it is open): a write, an ioctl, and the last close. When set, they are used in
    // place of `write` and `ioctl`.
    std::function<int(uint64_t file, const std::string& data)> writeFile;
    std::function<int(uint64_t file, unsigned int cmd, void* data)> ioctlFile;
    std::function<void(uint64_t file)> release;
    // A stream (a /dev node) hands every read to `read`; otherwise (a sysfs node) a read at
    // offset 0 renders the content once and later offsets are served from it.
    bool stream = true;
};

class FakeKernel {
  public:
    FakeKernel();
    ~FakeKernel();
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    // Mounts on `dir` and serves on a thread of its own. 0 or -errno.
    int mount(const std::string& dir);
    // Unmounts and joins the server thread; safe to call twice.
    void unmount();

    // Creates `path` and any missing parent directories.
    void addDir(const std::string& path);
    // An attribute holding `value`; writes (when `mode` allows them) store what is written,
    // or go to `onWrite` when given (which returns the bytes taken or -errno).
    void addAttribute(const std::string& path, const std::string& value, mode_t mode = 0444,
                      std::function<int(const std::string&)> onWrite = nullptr);
    // A node whose every operation goes to `ops`.
    void addNode(const std::string& path, mode_t mode, NodeOps ops);
    void remove(const std::string& path);

    // Kernel-side change of an attribute: stores the value and wakes pollers. 0 or -ENOENT.
    int setAttribute(const std::string& path, const std::string& value);
    int getAttribute(const std::string& path, std::string* value) const;
    // Wakes pollers of a node whose readiness changed.
    void wake(const std::string& path);

    // FUSE entry points; internal.
    struct Node;
    struct OpenFile;
    Node* find(const std::string& path) const;
    std::mutex& lock() const { return mLock; }
    // Wakes pollers and blocked readers of `node`.
    void notifyLocked(Node* node);
    // A count that moves each time `node` is woken.
    uint64_t readiness(Node* node) const;
    // Blocks until `node` is woken past `seen`: 0, -EINTR when `interrupted` says so, -ENODEV
    // when the node goes, -EIO on unmount, -EAGAIN when too many readers already wait.
    int awaitReadiness(Node* node, uint64_t seen, const std::function<bool()>& interrupted);

  private:
    Node* makeNode(const std::string& path);

    mutable std::mutex mLock;
    std::condition_variable mChanged;  // some node was woken
    int mBlockedReads = 0;
    bool mStopping = false;
    std::map<std::string, std::unique_ptr<Node>> mNodes;
    // Removed nodes stay alive until the end: open files may still point at them.
    std::vector<std::unique_ptr<Node>> mRemoved;
    struct fuse* mFuse = nullptr;
    std::string mMountDir;
    std::thread mThread;
};

struct FakeKernel::Node {
    enum class Kind { Dir, Attribute, Device } kind = Kind::Dir;
    mode_t mode = 0755;
    std::string value;
    std::function<int(const std::string&)> onWrite;
    NodeOps ops;
    uint64_t event = 1;
    uint64_t readiness = 0;  // moves on every wake
    std::string leftover;    // stream bytes rendered but not yet asked for
    bool removed = false;
    std::set<std::string> children;
    std::set<OpenFile*> openFiles;
};

struct FakeKernel::OpenFile {
    Node* node = nullptr;
    std::string path;
    std::string snapshot;
    bool rendered = false;  // the snapshot was taken
    uint64_t seenEvent = 0;
    struct fuse_pollhandle* pollHandle = nullptr;
};

}  // namespace vdev
