// Serves an in-memory tree over FUSE in which directories, sysfs-like attributes and device nodes
// live in `mNodes`, keyed by full path. Every FUSE callback finds its node under the one shared
// lock, copies out the callback from `NodeOps` or `onWrite`, runs it with the lock released, then
// locks again to store the result. A `readiness` counter per node, the `mChanged` condition
// variable and the poll handles of open files together wake blocked readers and pollers. `mount`
// starts a multi-threaded loop on `mThread`, and `unmount` stops blocked readers, aborts the
// connection and joins that thread.
#define FUSE_USE_VERSION 312
#include "fake_kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vdev {

namespace {

// A sysfs attribute holds one page; a larger write is refused whole, as sysfs does.
constexpr size_t kPageSize = 4096;
// Server threads, and how many of them may sit in blocking reads: the rest keep serving
// everything else (a blocked reader must never starve what would wake it).
constexpr unsigned kMaxThreads = 64;
// With 64 threads and 40 of them allowed to block, 24 stay free for other requests, such as the
// write that would wake the readers. A forty-first blocking read is refused by `awaitReadiness`
// with -EAGAIN.
constexpr int kMaxBlockedReads = 40;

// `private_data` is the `FakeKernel` passed to `fuse_new` in `mount`, which `fkInit` returns
// again.
FakeKernel* self() { return static_cast<FakeKernel*>(fuse_get_context()->private_data); }

// `fh` carries the `OpenFile` that `fkOpen` allocated, and it stays valid until `fkRelease`
// deletes it.
FakeKernel::OpenFile* openFile(struct fuse_file_info* fi) {
    return reinterpret_cast<FakeKernel::OpenFile*>(fi->fh);
}

// For example, "/a/b" gives "/a" and "/a" gives "/", because `rfind` returns 0 there. The path
// must contain a slash.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

int fkGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    FakeKernel* k = self();
    std::lock_guard<std::mutex> guard(k->lock());
    FakeKernel::Node* node = k->find(path);
    if (node == nullptr) return -ENOENT;
    memset(st, 0, sizeof(*st));
    if (node->kind == FakeKernel::Node::Kind::Dir) {
        st->st_mode = S_IFDIR | node->mode;
        st->st_nlink = 2;
    } else {
        // Device nodes are regular files here: a character device would need a driver behind
        // its major/minor, while a regular file keeps open() on this server.
        st->st_mode = S_IFREG | node->mode;
        st->st_nlink = 1;
        st->st_size = 4096;  // as sysfs reports
    }
    return 0;
}

// The offset is ignored, so every call lists all entries in one pass.
int fkReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    FakeKernel* k = self();
    std::lock_guard<std::mutex> guard(k->lock());
    FakeKernel::Node* node = k->find(path);
    if (node == nullptr) return -ENOENT;
    if (node->kind != FakeKernel::Node::Kind::Dir) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& child : node->children) {
        fill(buf, child.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// Access is checked only against the mode bits of any class, with no uid check. For example, mode
// 0200 opened O_RDONLY gives -EACCES. `seenEvent` starts at the current event, so a fresh open
// reports no POLLPRI until the next `setAttribute`.
int fkOpen(const char* path, struct fuse_file_info* fi) {
    FakeKernel* k = self();
    std::lock_guard<std::mutex> guard(k->lock());
    FakeKernel::Node* node = k->find(path);
    if (node == nullptr) return -ENOENT;
    if (node->kind == FakeKernel::Node::Kind::Dir) return -EISDIR;
    int acc = fi->flags & O_ACCMODE;
    if ((acc == O_RDONLY || acc == O_RDWR) && !(node->mode & 0444)) return -EACCES;
    if ((acc == O_WRONLY || acc == O_RDWR) && !(node->mode & 0222)) return -EACCES;
    auto* file = new FakeKernel::OpenFile;
    file->node = node;
    file->path = path;
    file->seenEvent = node->event;
    node->openFiles.insert(file);
    fi->fh = reinterpret_cast<uint64_t>(file);
    // Direct I/O bypasses the page cache, so every read reaches `fkRead` and renders the current
    // value.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->nonseekable = node->kind == FakeKernel::Node::Kind::Device;
    return 0;
}

// The release callback is copied out under the lock and called after it, with `fh` as a plain
// number matching the id given earlier to `writeFile` and `ioctlFile`.
int fkRelease(const char*, struct fuse_file_info* fi) {
    FakeKernel* k = self();
    FakeKernel::OpenFile* file = openFile(fi);
    std::function<void(uint64_t)> release;
    {
        std::lock_guard<std::mutex> guard(k->lock());
        file->node->openFiles.erase(file);
        if (file->pollHandle) fuse_pollhandle_destroy(file->pollHandle);
        release = file->node->ops.release;
        delete file;
    }
    if (release) release(fi->fh);
    return 0;
}

// A device node is a stream with one queue: what a read rendered beyond its size waits on the
// node for the next read of any file, as a character device's buffer does.
int readStream(FakeKernel* k, FakeKernel::Node* node, char* buf, size_t size, bool blocking) {
    // Never more than asked; the rest stays queued. Under the lock.
    auto take = [&] {
        // Copies from the front of the queue. For example, with 10 bytes queued and `size` 4, it
        // returns 4 and leaves 6.
        const size_t n = std::min(size, node->leftover.size());
        memcpy(buf, node->leftover.data(), n);
        node->leftover.erase(0, n);
        return static_cast<int>(n);
    };
    // Each round re-checks under the lock, since another reader may have drained or filled
    // `leftover` while this one rendered or waited.
    for (;;) {
        std::function<int(std::string*)> render;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(k->lock());
            if (node->removed) return -ENODEV;
            if (!node->leftover.empty()) return take();
            if (!node->ops.read) return -EINVAL;
            render = node->ops.read;
            // `seen` is taken before rendering, so a wake that lands between the render and the
            // wait is not lost: `awaitReadiness` returns at once when `readiness` has moved past
            // `seen`.
            seen = node->readiness;
        }
        // Outside the lock: a simulator may take its time or touch other nodes.
        std::string content;
        int err = render(&content);
        if (err == -EAGAIN && blocking) {
            // Empty: a blocking reader waits until the node is woken; a signal ends the wait.
            int waited = k->awaitReadiness(node, seen, [] { return fuse_interrupted(); });
            // This may be -EAGAIN when the blocked-read cap is reached, -ENODEV after removal,
            // -EIO while stopping or -EINTR.
            if (waited != 0) return waited;
            continue;
        }
        // A non-blocking reader's -EAGAIN leaves here unchanged.
        if (err < 0) return err;
        std::lock_guard<std::mutex> guard(k->lock());
        node->leftover += content;
        const int n = take();
        // Raising `readiness` lets pollers see POLLIN and lets other blocked readers retry.
        if (!node->leftover.empty()) k->notifyLocked(node);  // others may take the rest
        return n;
    }
}

// Stream devices go to `readStream` and ignore the offset. Everything else reads from a per-file
// snapshot.
int fkRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    FakeKernel* k = self();
    FakeKernel::OpenFile* file = openFile(fi);
    FakeKernel::Node* node = file->node;
    if (node->kind == FakeKernel::Node::Kind::Device && node->ops.stream) {
        return readStream(k, node, buf, size, !(fi->flags & O_NONBLOCK));
    }
    std::function<int(std::string*)> render;
    {
        std::lock_guard<std::mutex> guard(k->lock());
        if (node->removed) return -ENODEV;
        // For example, a first read at offset 0 renders "42\n", and a read at offset 3 then hits
        // the end of the snapshot and returns 0. A later read at offset 0 renders again. An
        // attribute without a read op copies its `value` instead.
        if (offset == 0 || !file->rendered) {
            // Attributes render at offset 0, and for a first read at any offset (sysfs gives
            // the rest of the value from there).
            file->rendered = true;
            file->seenEvent = node->event;
            if (node->ops.read) {
                render = node->ops.read;
            } else if (node->kind == FakeKernel::Node::Kind::Device) {
                return -EINVAL;
            } else {
                file->snapshot = node->value;
            }
        }
    }
    if (render) {
        // Outside the lock: a simulator may take its time or touch other nodes.
        std::string content;
        int err = render(&content);
        if (err < 0) return err;
        std::lock_guard<std::mutex> guard(k->lock());
        file->snapshot = std::move(content);
    }
    std::lock_guard<std::mutex> guard(k->lock());
    // An offset at or past the end of the snapshot is end of file.
    if (offset < 0 || static_cast<size_t>(offset) >= file->snapshot.size()) return 0;
    size_t n = std::min(size, file->snapshot.size() - static_cast<size_t>(offset));
    memcpy(buf, file->snapshot.data() + offset, n);
    return static_cast<int>(n);
}

// Handlers are tried in this order: `writeFile` (given `fh` as its id), then `write`, then
// `onWrite`. After those, a plain attribute stores the bytes itself and any other node refuses
// with -EINVAL. The offset is ignored, so each write is a whole value. A stored write leaves
// `event` untouched, so only `setAttribute` raises POLLPRI.
int fkWrite(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) {
    FakeKernel* k = self();
    FakeKernel::OpenFile* file = openFile(fi);
    std::function<int(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> guard(k->lock());
        FakeKernel::Node* node = file->node;
        if (node->removed) return -ENODEV;
        if (node->kind == FakeKernel::Node::Kind::Attribute && size > kPageSize) return -E2BIG;
        if (node->ops.writeFile) {
            auto perFile = node->ops.writeFile;
            const uint64_t id = fi->fh;
            handler = [perFile, id](const std::string& data) { return perFile(id, data); };
        } else if (node->ops.write) {
            handler = node->ops.write;
        } else if (node->onWrite) {
            handler = node->onWrite;
        } else if (node->kind == FakeKernel::Node::Kind::Attribute) {
            node->value.assign(buf, size);
            return static_cast<int>(size);
        } else {
            return -EINVAL;
        }
    }
    int n = handler(std::string(buf, size));
    // A handler's count is capped at `size`. For example, 10 reported for a 4-byte write returns
    // 4.
    return n < 0 ? n : std::min(n, static_cast<int>(size));
}

// The new length is ignored in every case.
int fkTruncate(const char* path, off_t, struct fuse_file_info*) {
    // `echo 1 > attr` truncates first; sysfs ignores that on a writable file, so do we. A
    // read-only one refuses it.
    FakeKernel* k = self();
    std::lock_guard<std::mutex> guard(k->lock());
    FakeKernel::Node* node = k->find(path);
    if (node == nullptr) return -ENOENT;
    if (node->kind == FakeKernel::Node::Kind::Dir) return -EISDIR;
    return (node->mode & 0222) ? 0 : -EACCES;
}

// Ioctls from 32-bit callers, flagged compat, are refused with -ENOSYS. `ioctlFile` takes
// precedence over `ioctl`, and a node with neither gives -ENOTTY.
int fkIoctl(const char*, unsigned int cmd, void*, struct fuse_file_info* fi, unsigned int flags,
            void* data) {
    FakeKernel* k = self();
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    FakeKernel::OpenFile* file = openFile(fi);
    std::function<int(unsigned int, void*)> handler;
    {
        std::lock_guard<std::mutex> guard(k->lock());
        if (file->node->removed) return -ENODEV;
        handler = file->node->ops.ioctl;
        if (file->node->ops.ioctlFile) {
            auto perFile = file->node->ops.ioctlFile;
            const uint64_t id = fi->fh;
            handler = [perFile, id](unsigned int c, void* d) { return perFile(id, c, d); };
        }
    }
    if (!handler) return -ENOTTY;
    return handler(cmd, data);
}

// Keeps only the latest poll handle per file, destroying the one before, so that `notifyLocked`
// can call `fuse_notify_poll` on it.
int fkPoll(const char*, struct fuse_file_info* fi, struct fuse_pollhandle* ph, unsigned* reventsp) {
    FakeKernel* k = self();
    FakeKernel::OpenFile* file = openFile(fi);
    std::function<unsigned int()> readiness;
    {
        std::lock_guard<std::mutex> guard(k->lock());
        if (ph != nullptr) {
            if (file->pollHandle) fuse_pollhandle_destroy(file->pollHandle);
            file->pollHandle = ph;
        }
        FakeKernel::Node* node = file->node;
        if (node->removed) {
            *reventsp = POLLERR | POLLHUP;
            return 0;
        }
        // An attribute is always readable and writable. It adds POLLPRI|POLLERR once `event`
        // differs from what this file saw at open or at its last render.
        if (node->kind == FakeKernel::Node::Kind::Attribute) {
            unsigned mask = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
            if (file->seenEvent != node->event) mask |= POLLPRI | POLLERR;
            *reventsp = mask;
            return 0;
        }
        readiness = node->ops.poll;
    }
    // Without a poll op a device reports itself always ready. Queued leftover bytes force POLLIN
    // either way.
    unsigned mask = readiness ? readiness() : (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
    {
        std::lock_guard<std::mutex> guard(k->lock());
        if (!file->node->leftover.empty()) mask |= POLLIN | POLLRDNORM;
    }
    *reventsp = mask;
    return 0;
}

// Zero timeouts make the kernel ask again on every lookup, so nodes added or removed show up at
// once.
void* fkInit(struct fuse_conn_info*, struct fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    return fuse_get_context()->private_data;
}

struct fuse_operations makeOps() {
    struct fuse_operations ops;
    // Zeroing leaves every unassigned operation null, which libfuse treats as unsupported.
    memset(&ops, 0, sizeof(ops));
    ops.init = fkInit;
    ops.getattr = fkGetattr;
    ops.readdir = fkReaddir;
    ops.open = fkOpen;
    ops.release = fkRelease;
    ops.read = fkRead;
    ops.write = fkWrite;
    ops.truncate = fkTruncate;
    ops.ioctl = fkIoctl;
    ops.poll = fkPoll;
    return ops;
}

}  // namespace

// The root is created here, so `find("/")` is never null and `makeNode` recursion ends.
FakeKernel::FakeKernel() { makeNode("/"); }

FakeKernel::~FakeKernel() { unmount(); }

// Takes no lock itself. Every caller shown holds `mLock`.
FakeKernel::Node* FakeKernel::find(const std::string& path) const {
    auto it = mNodes.find(path);
    return it == mNodes.end() ? nullptr : it->second.get();
}

// Creates any missing ancestors first. For example, "/a/b" on an empty tree creates "/a" and
// records "b" among its children. An existing node is returned as it is, so the `add*` methods
// re-type it in place.
FakeKernel::Node* FakeKernel::makeNode(const std::string& path) {
    if (Node* existing = find(path)) return existing;
    if (path != "/") {
        Node* parent = makeNode(parentOf(path));
        parent->children.insert(path.substr(path.rfind('/') + 1));
    }
    auto node = std::make_unique<Node>();
    Node* raw = node.get();
    mNodes[path] = std::move(node);
    return raw;
}

void FakeKernel::addDir(const std::string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    makeNode(path);
}

void FakeKernel::addAttribute(const std::string& path, const std::string& value, mode_t mode,
                              std::function<int(const std::string&)> onWrite) {
    std::lock_guard<std::mutex> guard(mLock);
    Node* node = makeNode(path);
    node->kind = Node::Kind::Attribute;
    node->mode = mode;
    node->value = value;
    node->onWrite = std::move(onWrite);
}

void FakeKernel::addNode(const std::string& path, mode_t mode, NodeOps ops) {
    std::lock_guard<std::mutex> guard(mLock);
    Node* node = makeNode(path);
    node->kind = Node::Kind::Device;
    node->mode = mode;
    node->ops = std::move(ops);
}

// Matching on "path/" keeps "/ab" out when removing "/a". Each doomed node is marked and woken, so
// blocked readers get -ENODEV and pollers get POLLERR|POLLHUP. Nodes then move to `mRemoved`, so
// open files keep valid pointers. Paths are collected first because erasing while iterating
// `mNodes` would invalidate the loop.
void FakeKernel::remove(const std::string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mNodes.find(path);
    if (it == mNodes.end() || path == "/") return;
    std::vector<std::string> doomed;
    for (auto& [p, n] : mNodes) {
        if (p == path || p.compare(0, path.size() + 1, path + "/") == 0) doomed.push_back(p);
    }
    for (const auto& p : doomed) {
        auto& node = mNodes[p];
        node->removed = true;
        notifyLocked(node.get());
        mRemoved.push_back(std::move(node));
        mNodes.erase(p);
    }
    if (Node* parent = find(parentOf(path)))
        parent->children.erase(path.substr(path.rfind('/') + 1));
}

// The caller must hold `mLock`. Bumping `readiness` is what ends the wait loop in
// `awaitReadiness`.
void FakeKernel::notifyLocked(Node* node) {
    ++node->readiness;
    for (OpenFile* file : node->openFiles) {
        if (file->pollHandle) fuse_notify_poll(file->pollHandle);
    }
    mChanged.notify_all();
}

uint64_t FakeKernel::readiness(Node* node) const {
    std::lock_guard<std::mutex> guard(mLock);
    return node->readiness;
}

// Returns 0 once `readiness` moves past `seen`. Otherwise it ends with -ENODEV, -EIO or -EINTR.
int FakeKernel::awaitReadiness(Node* node, uint64_t seen, const std::function<bool()>& interrupted) {
    std::unique_lock<std::mutex> guard(mLock);
    // This cap counts waiters across the whole server, not per node.
    if (mBlockedReads >= kMaxBlockedReads) return -EAGAIN;
    ++mBlockedReads;
    int result = 0;
    while (node->readiness == seen) {
        if (node->removed) {
            result = -ENODEV;
            break;
        }
        if (mStopping) {
            result = -EIO;
            break;
        }
        // The interrupt of a request is a flag, not a wake-up: look at it now and then.
        if (mChanged.wait_for(guard, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
            interrupted()) {
            result = -EINTR;
            break;
        }
    }
    --mBlockedReads;
    return result;
}

// Raising `event` makes every open file whose `seenEvent` differs poll with POLLPRI, as
// sysfs_notify does.
int FakeKernel::setAttribute(const std::string& path, const std::string& value) {
    std::lock_guard<std::mutex> guard(mLock);
    Node* node = find(path);
    if (node == nullptr || node->kind != Node::Kind::Attribute) return -ENOENT;
    node->value = value;
    ++node->event;
    notifyLocked(node);
    return 0;
}

int FakeKernel::getAttribute(const std::string& path, std::string* value) const {
    std::lock_guard<std::mutex> guard(mLock);
    Node* node = find(path);
    if (node == nullptr || node->kind != Node::Kind::Attribute) return -ENOENT;
    *value = node->value;
    return 0;
}

// Changes nothing but `readiness`, so blocked readers render again and pollers are asked again.
void FakeKernel::wake(const std::string& path) {
    std::lock_guard<std::mutex> guard(mLock);
    if (Node* node = find(path)) notifyLocked(node);
}

int FakeKernel::mount(const std::string& dir) {
    static const struct fuse_operations kOps = makeOps();
    // auto_unmount: fusermount3 takes the mount down even if this process is killed.
    const char* argv[] = {"vdevice-kernel", "-o", "auto_unmount,allow_other,fsname=vdevice"};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    mFuse = fuse_new(&args, &kOps, sizeof(kOps), this);
    fuse_opt_free_args(&args);
    if (mFuse == nullptr) return -EIO;
    if (fuse_mount(mFuse, dir.c_str()) != 0) {
        fuse_destroy(mFuse);
        mFuse = nullptr;
        return -EIO;
    }
    mMountDir = dir;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Cleared again so that blocked reads work after a remount following `unmount`.
        mStopping = false;
    }
    // The loop keeps 4 idle threads and grows to at most `kMaxThreads`, all sharing one device
    // descriptor because clone_fd is off.
    mThread = std::thread([this] {
        struct fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_idle_threads(config, 4);
        fuse_loop_cfg_set_max_threads(config, kMaxThreads);
        fuse_loop_mt(mFuse, config);
        fuse_loop_cfg_destroy(config);
    });
    return 0;
}

namespace {

// Aborts the FUSE connection with device number `dev`: every request, pending or to come,
// fails at once, so the server's loop ends even while files stay open somewhere.
void abortConnection(dev_t dev) {
    // A connection's directory here is named by the mount's device number, the `st_dev` that
    // `unmount` reads.
    const char* kControl = "/sys/fs/fuse/connections";
    const std::string abortFile = std::string(kControl) + "/" + std::to_string(dev) + "/abort";
    if (access(abortFile.c_str(), F_OK) != 0) {
        ::mount("fusectl", kControl, "fusectl", 0, nullptr);  // not mounted on this host yet
    }
    int fd = open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, "1", 1);
    close(fd);
}

}  // namespace

// The order matters. The device number is read first, while the server can still answer. Stopping
// wakes blocked readers, `fuse_exit` ends the loop, the abort fails pending requests, and the
// thread is joined before `fuse_destroy` frees what the loop uses.
void FakeKernel::unmount() {
    if (mFuse == nullptr) return;
    struct stat st;
    // This `stat` is served by this very server's getattr, which still answers because the loop is
    // running.
    const bool haveDev = stat(mMountDir.c_str(), &st) == 0;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;  // blocked readers give up their threads
    }
    mChanged.notify_all();
    fuse_exit(mFuse);
    // Without this, the loop waits behind files a process still holds open.
    if (haveDev) abortConnection(st.st_dev);
    fuse_unmount(mFuse);
    if (mThread.joinable()) mThread.join();
    fuse_destroy(mFuse);
    mFuse = nullptr;
}

}  // namespace vdev
