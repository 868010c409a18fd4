#include "device_daemon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "corvel_sim.h"
#include "fake_kernel.h"
#include "fake_kernel_test_nodes.h"
#include "fp_sensor.h"
#include "ion/ion.h"
#include "sim/uinput.h"
#include "property_store.h"
#include "sensor_hub.h"
#include "unix_socket.h"

namespace vdev {

namespace {
// How long a teardown may take before it is forced.
constexpr unsigned kTeardownLimitSeconds = 15;
}  // namespace

namespace {

constexpr int kBootTimeoutMs = 30000;

int mkdirs(const std::string& path) {
    std::string partial;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += "/" + part;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    return 0;
}

std::string parentDir(const std::string& path) { return path.substr(0, path.rfind('/')); }

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads until `pred` holds on what came, EOF, or the deadline. Returns what came.
std::string readUntil(int fd, int64_t deadline, bool (*pred)(const std::string&)) {
    std::string got;
    while (!pred(got)) {
        int64_t left = deadline - nowMs();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string lastLine(const std::string& path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

const sigset_t& daemonSignals() {
    static sigset_t mask = [] {
        sigset_t m;
        sigemptyset(&m);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&m, sig);
        return m;
    }();
    return mask;
}

class Device {
  public:
    Device(const UpOptions& options, std::string dir) : mOptions(options), mPaths{std::move(dir)} {}

    int setUp(std::string* error);
    void serve(int readyFd);
    void tearDown();

  private:
    struct Sandbox {
        pid_t bwrap = 0;     // bubblewrap, in the host's namespace
        pid_t init = 0;      // pid 1 of the sandbox's namespace, seen from the host
        std::string cgroup;  // its process-count group, when the host has the controller
    };

    int populate(Processor p, std::string* error);
    std::string makeProcessGroup(Processor p);
    void addKernelNodes();
    void addEchoNode(const std::string& path);
    void addIonNode();
    int startSecureWorld(std::string* error);
    void stopSecureWorld();
    int startProcessor(Processor p, std::string* error);
    pid_t bootCoprocessor(std::string* error);
    void stopProcessor(Processor p);
    std::string control(const std::vector<std::string>& req, bool* stop);

    UpOptions mOptions;
    DevicePaths mPaths;
    FakeKernel mKernel;
    Sandbox mSandbox[2];
    int mControlFd = -1;
    std::unique_ptr<CorvelSimulator> mCorvel;
    std::unique_ptr<SensorHub> mHub;
    std::unique_ptr<FingerprintSensor> mFinger;
    UInputHub mInput;
    pid_t mSecureWorld = -1;
};

int Device::populate(Processor p, std::string* error) {
    const std::string root = mPaths.root(p);
    // /data is a sized tmpfs: what the device writes there never reaches the host's disk.
    // Mounted here, on the host, so that host commands see the same tree; teardown and gc
    // detach every mount below the device's directory.
    const std::string data = root + "/data";
    mkdirs(data);
    const std::string tmpfsOptions =
            "mode=0755,size=" + std::to_string(mOptions.dataSizeMb << 20) + ",nr_inodes=" +
            std::to_string(std::max<uint64_t>(mOptions.dataSizeMb * 64, 4096));
    if (mount("vdevice-data", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              tmpfsOptions.c_str()) != 0) {
        *error = std::string("cannot mount the device's /data: ") + strerror(errno);
        return -errno;
    }
    for (const char* sub : {"data/local/tmp", "data/vendor", "data/app-ephemeral", "vendor/bin",
                            "vendor/etc/init", "vendor/firmware", "vendor/lib64", "system/bin",
                            "system/etc/init", "socket", "properties"}) {
        if (int err = mkdirs(root + "/" + sub)) {
            *error = std::string("cannot create the device's root: ") + strerror(-err);
            return err;
        }
    }
    symlink("/bin/sh", (root + "/system/bin/sh").c_str());

    // Build outputs at their device paths, as the manifest lists them.
    std::ifstream manifest(VDEVICE_MANIFEST);
    std::string proc, devPath, hostPath;
    while (manifest >> proc >> devPath >> hostPath) {
        if (proc != processorName(p) || devPath.find("..") != std::string::npos) continue;
        std::string target = root + devPath;
        mkdirs(parentDir(target));
        symlink(hostPath.c_str(), target.c_str());
    }
    if (p == Processor::AP) {
        // Another build of an application image in place of the shipped one.
        for (const auto& [name, hostPath] : mOptions.firmware) {
            const std::string target = root + "/vendor/firmware/" + name + ".kapp";
            unlink(target.c_str());
            if (!hostPath.empty()) symlink(hostPath.c_str(), target.c_str());
        }
    }

    int index = 0;
    for (const auto& rc : mOptions.rcFiles[static_cast<int>(p)]) {
        std::ifstream in(rc);
        if (!in) {
            *error = "cannot read the init file " + rc;
            return -ENOENT;
        }
        std::ofstream out(root + "/system/etc/init/zz" + std::to_string(index++) + "-" +
                          rc.substr(rc.rfind('/') + 1));
        out << in.rdbuf();
    }

    vp::PropertyStore store(mPaths.properties(p));
    int badLine = 0;
    const std::string defaults = std::string(VDEVICE_ETC_DIR) + "/" + processorName(p) + ".prop";
    // Overrides first: the defaults' "ro." values then stay as the caller set them.
    for (const auto& [name, value] : mOptions.props[static_cast<int>(p)]) {
        if (store.set(name, value) != 0) {
            *error = "invalid property " + name + "=" + value;
            return -EINVAL;
        }
    }
    std::ifstream in(defaults);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        if (mOptions.props[static_cast<int>(p)].count(name)) continue;
        if (store.set(name, line.substr(eq + 1)) != 0) ++badLine;
    }
    if (badLine) {
        *error = "bad default property file " + defaults;
        return -EINVAL;
    }
    return 0;
}

// The ion allocator's device: it takes allocations from the secure-communication heap only and
// knows their handles; the memory itself is made by the caller's ion library (see ion/ion.h).
void Device::addIonNode() {
    struct Heap {
        std::mutex lock;
        std::map<int, uint64_t> live;  // handle -> length
        int next = 1;
    };
    auto heap = std::make_shared<Heap>();
    NodeOps ops;
    ops.ioctl = [heap](unsigned int cmd, void* data) -> int {
        constexpr size_t kMaxLength = 64 << 20;
        constexpr size_t kMaxLive = 4096;
        std::lock_guard<std::mutex> guard(heap->lock);
        if (cmd == ION_IOC_ALLOC) {
            auto* a = static_cast<struct ion_allocation_data*>(data);
            if (a->heap_id_mask != (1u << ION_SECURE_COMM_HEAP_ID)) return -ENODEV;
            if (a->len == 0 || (a->align & (a->align - 1)) != 0) return -EINVAL;
            if (a->len > kMaxLength || heap->live.size() >= kMaxLive) return -ENOMEM;
            a->handle = heap->next++;
            heap->live[a->handle] = a->len;
            return 0;
        }
        if (cmd == ION_IOC_MAP) {
            auto* m = static_cast<struct ion_fd_data*>(data);
            if (heap->live.count(m->handle) == 0) return -EINVAL;
            m->fd = -1;  // made by the caller's library
            return 0;
        }
        if (cmd == ION_IOC_FREE) {
            auto* h = static_cast<struct ion_handle_data*>(data);
            return heap->live.erase(h->handle) == 1 ? 0 : -EINVAL;
        }
        return -ENOTTY;
    };
    ops.read = [](std::string*) { return -EINVAL; };
    mKernel.addNode("/ap/dev/ion", 0444, std::move(ops));
}

// A device node for checking the fake kernel's node path: writes queue bytes, reads drain
// them, poll says readable while bytes wait, and ioctl kVdeviceEchoPending tells how many wait.
void Device::addEchoNode(const std::string& path) {
    auto queue = std::make_shared<std::string>();
    auto lock = std::make_shared<std::mutex>();
    NodeOps ops;
    ops.write = [this, path, queue, lock](const std::string& data) {
        {
            std::lock_guard<std::mutex> guard(*lock);
            if (queue->size() + data.size() > 65536) return -ENOSPC;
            queue->append(data);
        }
        mKernel.wake(path);
        return static_cast<int>(data.size());
    };
    ops.read = [queue, lock](std::string* out) {
        std::lock_guard<std::mutex> guard(*lock);
        if (queue->empty()) return -EAGAIN;
        out->swap(*queue);
        queue->clear();
        return 0;
    };
    ops.ioctl = [queue, lock](unsigned int cmd, void* data) {
        if (cmd != kVdeviceEchoPending) return -ENOTTY;
        std::lock_guard<std::mutex> guard(*lock);
        uint32_t pending = static_cast<uint32_t>(queue->size());
        memcpy(data, &pending, sizeof(pending));
        return 0;
    };
    ops.poll = [queue, lock]() -> unsigned int {
        std::lock_guard<std::mutex> guard(*lock);
        return POLLOUT | POLLWRNORM | (queue->empty() ? 0 : POLLIN | POLLRDNORM);
    };
    mKernel.addNode(path, 0666, std::move(ops));
}

void Device::addKernelNodes() {
    for (Processor p : {Processor::AP, Processor::CP}) {
        const std::string base = std::string("/") + processorName(p);
        mKernel.addDir(base + "/dev");
        mKernel.addDir(base + "/sys/devices");
        mKernel.addDir(base + "/sys/class");
        // A writable attribute for checking the kernel's poll semantics.
        mKernel.addAttribute(base + "/sys/kernel/vdevice/test_attr", "0\n", 0644);
        mKernel.addAttribute(base + "/sys/kernel/vdevice/processor",
                             std::string(processorName(p)) + "\n", 0444);
        addEchoNode(base + "/dev/vdevice_echo");
    }
    addIonNode();
    // The sensor DSP's device; opening it is all its users do.
    NodeOps dsps;
    dsps.read = [](std::string*) { return -EAGAIN; };
    mKernel.addNode("/ap/dev/kora_dsps", 0444, dsps);
}

int Device::setUp(std::string* error) {
    for (const char* sub : {"/kernel", "/log", "/channel"}) mkdirs(mPaths.dir + sub);
    for (Processor p : {Processor::AP, Processor::CP}) {
        if (populate(p, error) != 0) return -1;
    }
    addKernelNodes();
    if (mOptions.corvel) {
        std::string hardware;
        vp::PropertyStore(mPaths.properties(Processor::AP)).get("ro.hardware", &hardware);
        CorvelSimulator::Hooks hooks;
        hooks.boot = [this](std::string* error) { return bootCoprocessor(error); };
        hooks.shutDown = [this] { stopProcessor(Processor::CP); };
        mCorvel = std::make_unique<CorvelSimulator>(mKernel, mPaths, hooks);
        if (mCorvel->start(hardware, error) != 0) return -1;
    }
    mHub = std::make_unique<SensorHub>(mPaths);
    if (mHub->start(error) != 0) return -1;
    mInput.install(&mKernel, "/ap/dev/uinput");
    mFinger = std::make_unique<FingerprintSensor>(
            mKernel, mPaths,
            mOptions.fpSensor == "absent"           ? FingerprintSensor::Presence::Absent
            : mOptions.fpSensor == "wrong-modalias" ? FingerprintSensor::Presence::WrongModalias
                                                    : FingerprintSensor::Presence::Present);
    if (mFinger->start(error) != 0) return -1;
    if (startSecureWorld(error) != 0) return -1;
    if (int err = mKernel.mount(mPaths.kernel())) {
        *error = std::string("cannot mount the fake kernel: ") + strerror(-err);
        return err;
    }
    mControlFd = listenSeqpacket(mPaths.control());
    if (mControlFd < 0) {
        *error = std::string("cannot open the control socket: ") + strerror(-mControlFd);
        return mControlFd;
    }
    // The co-processor stays off until it is resumed.
    return startProcessor(Processor::AP, error);
}

pid_t Device::bootCoprocessor(std::string* error) {
    if (startProcessor(Processor::CP, error) != 0) {
        stopProcessor(Processor::CP);
        return -1;
    }
    return mSandbox[static_cast<int>(Processor::CP)].bwrap;
}

// In a forked child of the daemon: bubblewrap with ARGV, its output to LOGFD. Async-signal-safe
// calls only (the daemon has threads).
[[noreturn]] void execSandbox(char** argv, int logFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execvp("bwrap", argv);
    static const char kMessage[] = "bwrap: cannot execute it\n";
    (void)!write(2, kMessage, sizeof(kMessage) - 1);
    _exit(127);
}

// What every sandbox of a device starts from: its own namespaces, no capability, the host's
// programs and libraries read-only, its own /proc, /dev and a sized /tmp.
std::vector<std::string> sandboxBase(const std::string& hostname, uint64_t tmpSizeMb) {
    std::vector<std::string> args = {"bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc",
                                     "--unshare-uts", "--unshare-net", "--unshare-cgroup-try",
                                     // Root in the device has no power over the host.
                                     "--cap-drop", "ALL", "--hostname",
                                     hostname};
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        char target[256];
        ssize_t n = readlink(top, target, sizeof(target) - 1);
        if (n > 0) {
            args.insert(args.end(),
                        {"--symlink", std::string(target, static_cast<size_t>(n)), top});
        } else if (access(top, F_OK) == 0) {
            args.insert(args.end(), {"--ro-bind", top, top});
        }
    }
    args.insert(args.end(), {"--ro-bind",
                             "/usr",
                             "/usr",
                             "--ro-bind",
                             "/etc",
                             "/etc",
                             "--proc",
                             "/proc",
                             "--ro-bind",
                             "/proc/sys",
                             "/proc/sys",
                             "--ro-bind-try",
                             "/proc/sysrq-trigger",
                             "/proc/sysrq-trigger",
                             "--dev",
                             "/dev",
                             "--size",
                             std::to_string(tmpSizeMb << 20),
                             "--tmpfs",
                             "/tmp"});
    return args;
}

// The secure world: a sandbox of its own that sees the application processor's /data (where
// the trusted applications keep their files) and firmware, and nothing of its processes.
int Device::startSecureWorld(std::string* error) {
    const std::string dir = mPaths.dir + "/secure";
    mkdirs(dir);
    const std::string ap = mPaths.root(Processor::AP);
    std::vector<std::string> args = sandboxBase(mOptions.name + "-secure", 16);
    args.insert(args.end(), {"--bind", ap + "/data", "/data", "--ro-bind", ap + "/vendor/firmware",
                             "/vendor/firmware", "--bind", dir, "/run/secure", "--ro-bind",
                             mFinger->socketPath(), "/run/fpsensor.sock", "--ro-bind",
                             mFinger->faultsPath(), "/run/fpfaults", "--ro-bind",
                             VDEVICE_SOURCE_DIR, VDEVICE_SOURCE_DIR});
    if (std::string(VDEVICE_BINARY_DIR).rfind(std::string(VDEVICE_SOURCE_DIR) + "/", 0) != 0) {
        args.insert(args.end(), {"--ro-bind", VDEVICE_BINARY_DIR, VDEVICE_BINARY_DIR});
    }
    args.insert(args.end(), {"--ro-bind", VDEVICE_SECURE_WORLD, "/secure_world", "--", "/secure_world",
                             "--socket", "/run/secure/secure", "--sensor", "/run/fpsensor.sock",
                             "--faults", "/run/fpfaults", "--firmware", "/vendor/firmware"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int logFd = open((mPaths.dir + "/log/secure_world.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid == 0) execSandbox(argv.data(), logFd);
    if (logFd >= 0) close(logFd);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    mSecureWorld = pid;
    // Up once its socket is there; the application processor starts after that.
    const int64_t deadline = nowMs() + kBootTimeoutMs;
    struct stat st;
    while (stat((dir + "/secure").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        if (nowMs() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) {
            mSecureWorld = -1;
            *error = "the secure world did not start: " +
                     lastLine(mPaths.dir + "/log/secure_world.log");
            return -1;
        }
        usleep(10 * 1000);
    }
    return 0;
}

void Device::stopSecureWorld() {
    if (mSecureWorld <= 0) return;
    kill(mSecureWorld, SIGKILL);  // its sandbox's processes die with it
    waitpid(mSecureWorld, nullptr, 0);
    mSecureWorld = -1;
}

int Device::startProcessor(Processor p, std::string* error) {
    const std::string root = mPaths.root(p);
    const std::string kroot = mPaths.kernelRoot(p);
    std::vector<std::string> args =
            sandboxBase(mOptions.name + "-" + processorName(p), mOptions.tmpSizeMb);
    args.insert(args.end(), {"--bind", root + "/data", "/data", "--ro-bind", root + "/vendor",
                             "/vendor", "--ro-bind", root + "/system", "/system", "--bind",
                             kroot + "/sys", "/sys", "--bind", root + "/socket", "/dev/socket",
                             "--bind", root + "/properties", "/dev/__properties__",
                             // The channel between the processors: only the two sandboxes see it.
                             "--bind", mPaths.dir + "/channel", "/dev/corvelcomm"});
    if (p == Processor::AP) {
        // The co-processor's shell socket, for corsh; the secure world's, for libKelvComAPI.
        args.insert(args.end(),
                    {"--ro-bind", mPaths.root(Processor::CP) + "/socket", "/dev/corvelsh",
                     "--ro-bind", mPaths.dir + "/secure", "/dev/kelvcom"});
    }
    // Device nodes of the fake kernel, one bind each beside bubblewrap's basic /dev.
    if (DIR* dir = opendir((kroot + "/dev").c_str())) {
        while (struct dirent* e = readdir(dir)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            args.insert(args.end(), {"--bind", kroot + "/dev/" + n, "/dev/" + n});
        }
        closedir(dir);
    }
    args.insert(args.end(), {"--ro-bind", VDEVICE_SOURCE_DIR, VDEVICE_SOURCE_DIR});
    if (std::string(VDEVICE_BINARY_DIR).rfind(std::string(VDEVICE_SOURCE_DIR) + "/", 0) != 0) {
        args.insert(args.end(), {"--ro-bind", VDEVICE_BINARY_DIR, VDEVICE_BINARY_DIR});
    }
    args.insert(args.end(), {"--clearenv",
                             "--setenv",
                             "PATH",
                             "/vendor/bin:/system/bin:/usr/bin:/bin",
                             "--setenv",
                             "HOME",
                             "/data",
                             "--setenv",
                             "TMPDIR",
                             "/data/local/tmp",
                             "--setenv",
                             "ANDROID_ROOT",
                             "/system",
                             "--setenv",
                             "ANDROID_DATA",
                             "/data",
                             "--setenv",
                             "VDEVICE_PROCESSOR",
                             processorName(p),
                             "--chdir",
                             "/"});

    int info[2], ready[2];
    if (pipe2(info, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    // Init runs as "/init": no build path in its command line, where a "pkill -f" pattern run
    // inside the device could match it.
    args.insert(args.end(), {"--ro-bind", VDEVICE_VINIT, "/init"});
    args.insert(args.end(), {"--info-fd", std::to_string(info[1]), "--", "/init", "--processor",
                             processorName(p), "--ready-fd", std::to_string(ready[1])});

    int logFd = open(mPaths.log(p).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Built before the fork: this process has threads, so the child may only make
    // async-signal-safe calls (a malloc there can hang on a lock another thread held).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The sandbox's processes count against a group of their own: the child joins it before
    // it starts bubblewrap, so every process of the sandbox is in it.
    const std::string cgroup = makeProcessGroup(p);
    const std::string cgroupProcs = cgroup.empty() ? "" : cgroup + "/cgroup.procs";
    pid_t pid = fork();
    if (pid == 0) {
        if (!cgroupProcs.empty()) {
            int g = open(cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
            if (g >= 0) {
                (void)!write(g, "0", 1);
                close(g);
            }
        }
        fcntl(info[1], F_SETFD, 0);
        fcntl(ready[1], F_SETFD, 0);
        execSandbox(argv.data(), logFd);
    }
    close(info[1]);
    close(ready[1]);
    close(logFd);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        close(info[0]);
        close(ready[0]);
        return -1;
    }
    mSandbox[static_cast<int>(p)].bwrap = pid;
    mSandbox[static_cast<int>(p)].cgroup = cgroup;

    const int64_t deadline = nowMs() + kBootTimeoutMs;
    std::string json = readUntil(info[0], deadline, [](const std::string& s) {
        return s.find('}') != std::string::npos;
    });
    auto key = json.find("\"child-pid\":");
    if (key != std::string::npos) {
        mSandbox[static_cast<int>(p)].init = static_cast<pid_t>(atol(json.c_str() + key + 12));
    }
    std::string readyByte =
            readUntil(ready[0], deadline, [](const std::string& s) { return !s.empty(); });
    close(info[0]);
    close(ready[0]);
    if (readyByte.empty()) {
        std::string why = lastLine(mPaths.log(p));
        *error = std::string("the ") +
                 (p == Processor::AP ? "application processor" : "co-processor") +
                 " did not start" + (why.empty() ? "" : ": " + why);
        return -1;
    }
    return 0;
}

void Device::stopProcessor(Processor p) {
    Sandbox& s = mSandbox[static_cast<int>(p)];
    if (s.bwrap <= 0) return;
    // The namespace's pid 1 takes every process of the sandbox with it. It is gone for good
    // (its pidfd turns readable) only after every other process of the namespace is, so a
    // stopped processor has no process left, not even one still dying.
    int initFd = s.init > 0 ? static_cast<int>(syscall(SYS_pidfd_open, s.init, 0)) : -1;
    if (s.init > 0) kill(s.init, SIGKILL);
    kill(s.bwrap, SIGKILL);
    waitpid(s.bwrap, nullptr, 0);
    if (initFd >= 0) {
        struct pollfd p = {initFd, POLLIN, 0};
        poll(&p, 1, 10000);
        close(initFd);
    }
    if (!s.cgroup.empty()) {
        // Empty once the last process is reaped; that may take a moment after the kill.
        for (int i = 0; i < 100 && rmdir(s.cgroup.c_str()) != 0 && errno == EBUSY; ++i) {
            usleep(20 * 1000);
        }
    }
    s = Sandbox();
}

// A pids group for one processor, limited to the device's process count; "" when the host
// offers no such controller (the limit is then not applied).
std::string Device::makeProcessGroup(Processor p) {
    std::string base;
    struct stat st;
    if (stat("/sys/fs/cgroup/pids", &st) == 0 && S_ISDIR(st.st_mode)) {
        base = "/sys/fs/cgroup/pids";  // cgroup v1
    } else {
        std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
        std::string text((std::istreambuf_iterator<char>(controllers)),
                         std::istreambuf_iterator<char>());
        if (text.find("pids") == std::string::npos) return "";
        std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
        base = "/sys/fs/cgroup";
    }
    const std::string dir = base + "/vdevice-" + mOptions.name + "-" + processorName(p) + "-" +
                            std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "";
    std::ofstream limit(dir + "/pids.max");
    limit << mOptions.maxProcesses;
    limit.close();
    if (!limit) {
        rmdir(dir.c_str());
        return "";
    }
    return dir;
}

std::string Device::control(const std::vector<std::string>& req, bool* stop) {
    auto processorOf = [](const std::string& s, Processor* p) {
        if (s == "ap")
            *p = Processor::AP;
        else if (s == "cp")
            *p = Processor::CP;
        else
            return false;
        return true;
    };
    const std::string& verb = req[0];
    Processor p;
    if (verb == "down") {
        *stop = true;
        return "ok";
    }
    if (verb == "hub" && mHub) {
        return mHub->command(std::vector<std::string>(req.begin() + 1, req.end()));
    }
    if (verb == "tee" && req.size() == 2) {
        if (req[1] == "status") {
            if (mSecureWorld > 0 && waitpid(mSecureWorld, nullptr, WNOHANG) == mSecureWorld) {
                mSecureWorld = -1;  // died on its own
            }
            return std::string("secure_world ") + (mSecureWorld > 0 ? "running" : "dead") + "\n";
        }
        if (req[1] == "kill") {
            stopSecureWorld();
            return "ok";
        }
    }
    if (verb == "input") {
        return mInput.command(std::vector<std::string>(req.begin() + 1, req.end()));
    }
    if (verb == "finger" && mFinger) {
        return mFinger->command(std::vector<std::string>(req.begin() + 1, req.end()));
    }
    if (verb == "corvel" && req.size() == 2) {
        if (!mCorvel) return "error: the device has no co-processor";
        return mCorvel->command(req[1]);
    }
    if (verb == "sysfs-get" && req.size() == 3 && processorOf(req[1], &p)) {
        std::string value;
        if (mKernel.getAttribute(std::string("/") + processorName(p) + req[2], &value) != 0) {
            return "error: no attribute " + req[2];
        }
        return value;
    }
    if (verb == "sysfs-set" && req.size() == 4 && processorOf(req[1], &p)) {
        if (mKernel.setAttribute(std::string("/") + processorName(p) + req[2], req[3]) != 0) {
            return "error: no attribute " + req[2];
        }
        return "ok";
    }
    return "error: unknown or malformed request '" + verb + "'";
}

void Device::serve(int readyFd) {
    int sigFd = signalfd(-1, &daemonSignals(), SFD_CLOEXEC);
    int ownerFd = -1;
    if (mOptions.owner > 0) {
        ownerFd = static_cast<int>(syscall(SYS_pidfd_open, mOptions.owner, 0));
        if (ownerFd < 0) {
            fprintf(stderr, "vdeviced: owner %d is gone\n", mOptions.owner);
            return;
        }
    }
    (void)!write(readyFd, "OK\n", 3);
    close(readyFd);

    for (;;) {
        struct pollfd pfds[3] = {{sigFd, POLLIN, 0}, {mControlFd, POLLIN, 0}, {ownerFd, POLLIN, 0}};
        if (poll(pfds, ownerFd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pfds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(sigFd, &info, sizeof(info)) != sizeof(info)) continue;
            if (info.ssi_signo != SIGCHLD) {
                fprintf(stderr, "vdeviced: signal %u, going down\n", info.ssi_signo);
                return;
            }
            // Only the application processor's sandbox is reaped here; the co-processor's
            // belongs to its simulator.
            int status;
            pid_t ap = mSandbox[static_cast<int>(Processor::AP)].bwrap;
            if (ap > 0 && waitpid(ap, &status, WNOHANG) == ap) {
                mSandbox[static_cast<int>(Processor::AP)] = Sandbox();
                fprintf(stderr, "vdeviced: the ap sandbox ended (status 0x%x)\n", status);
                return;  // a phone without its main processor is gone
            }
        }
        if (ownerFd >= 0 && (pfds[2].revents & POLLIN)) {
            fprintf(stderr, "vdeviced: owner %d ended, going down\n", mOptions.owner);
            return;
        }
        if (pfds[1].revents & POLLIN) {
            int conn = accept4(mControlFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            setReceiveTimeout(conn, 5000);
            std::string packet;
            bool stop = false;
            if (recvPacket(conn, &packet) > 0) {
                auto req = splitFields(packet);
                if (!req.empty()) sendPacket(conn, control(req, &stop));
            }
            if (stop) {
                // The caller learns the device is gone when this connection closes.
                tearDown();
                close(conn);
                _exit(0);
            }
            close(conn);
        }
    }
}

void Device::tearDown() {
    // A bounded teardown: should a simulator never stop, the sandboxes are killed (their
    // processes go with bubblewrap) and the daemon ends; `vdevice gc` removes what is left.
    const pid_t sandboxes[2] = {mSandbox[0].bwrap, mSandbox[1].bwrap};
    const std::string dir = mPaths.dir;
    std::thread([sandboxes, dir] {
        sleep(kTeardownLimitSeconds);
        fprintf(stderr, "vdeviced: the teardown took too long; forcing it\n");
        for (pid_t pid : sandboxes) {
            if (pid > 0) kill(pid, SIGKILL);
        }
        detachMounts(dir);
        _exit(2);
    }).detach();
    if (mCorvel) mCorvel->stop();
    mCorvel.reset();
    if (mHub) mHub->stop();
    mHub.reset();
    if (mFinger) mFinger->stop();
    stopProcessor(Processor::CP);
    stopProcessor(Processor::AP);
    stopSecureWorld();
    mKernel.unmount();
    if (mControlFd >= 0) close(mControlFd);
    mControlFd = -1;
    detachMounts(mPaths.dir);
    removeTree(mPaths.dir);
}

// The daemon's body, in the forked child. Reports "OK" or "ERR <line>" on readyFd.
[[noreturn]] void runDaemon(const UpOptions& options, int readyFd) {
    setsid();
    // Before any thread starts, so that every thread leaves these to the signalfd.
    sigprocmask(SIG_BLOCK, &daemonSignals(), nullptr);
    signal(SIGPIPE, SIG_IGN);
    const std::string home = deviceHome();
    mkdirs(home);
    const std::string staging = home + "/." + options.name + "." + std::to_string(getpid());
    const std::string dir = deviceDir(options.name);
    auto fail = [&](const std::string& why) {
        std::string line = "ERR " + why + "\n";
        (void)!write(readyFd, line.data(), line.size());
        _exit(1);
    };
    if (mkdir(staging.c_str(), 0755) != 0)
        fail("cannot create " + staging + ": " + strerror(errno));
    {
        std::ofstream pid(staging + "/daemon.pid");
        pid << getpid() << "\n";
    }
    int log = open((staging + "/vdeviced.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    close(null);
    close(log);
    if (syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), 1 /*NOREPLACE*/) !=
        0) {
        int err = errno;
        removeTree(staging);
        fail(err == EEXIST || err == ENOTEMPTY ? "device '" + options.name + "' already exists"
                                               : "cannot create " + dir + ": " + strerror(err));
    }

    Device device(options, dir);
    std::string error;
    if (device.setUp(&error) != 0) {
        device.tearDown();
        fail(error);
    }
    device.serve(readyFd);
    device.tearDown();
    _exit(0);
}

}  // namespace

int bringUp(const UpOptions& options) {
    collectGarbage();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fprintf(stderr, "vdevice: pipe: %s\n", strerror(errno));
        return 1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "vdevice: fork: %s\n", strerror(errno));
        return 1;
    }
    if (pid == 0) {
        close(ready[0]);
        runDaemon(options, ready[1]);
    }
    close(ready[1]);
    std::string answer =
            readUntil(ready[0], nowMs() + 2 * kBootTimeoutMs + 5000,
                      [](const std::string& s) { return s.find('\n') != std::string::npos; });
    close(ready[0]);
    if (answer.rfind("OK", 0) == 0) return 0;
    if (answer.rfind("ERR ", 0) == 0) {
        fprintf(stderr, "vdevice: cannot bring up '%s': %s", options.name.c_str(),
                answer.c_str() + 4);
    } else {
        kill(pid, SIGKILL);
        fprintf(stderr, "vdevice: cannot bring up '%s': the device did not answer\n",
                options.name.c_str());
    }
    waitpid(pid, nullptr, WNOHANG);
    return 1;
}

}  // namespace vdev
