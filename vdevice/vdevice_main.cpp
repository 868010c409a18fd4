// vdevice: brings virtual devices up and down and drives them from the host.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device_daemon.h"
#include "device_paths.h"
#include "property_store.h"
#include "shell_client.h"
#include "unix_socket.h"

using namespace vdev;

namespace {

// Printed to stdout for help, -h or --help (exit 0), and to stderr when no command is given (exit
// 2).
const char kUsage[] =
        "usage: vdevice COMMAND [ARGS]\n"
        "  up [NAME] [--no-corvel] [--prop [cp:]NAME=VALUE]... [--rc [cp:]FILE]... [--owner PID]\n"
        "     [--tmp-size MB] [--data-size MB] [--max-procs N]\n"
        "     [--fp-sensor present|absent|wrong-modalias] [--firmware NAME=FILE|none]\n"
        "                          per processor: /tmp (256 MB), /data (1024 MB), processes "
        "(1024)\n"
        "                          bring a device up (NAME defaults to \"phone\")\n"
        "  down [NAME]             take a device down\n"
        "  list                    list the devices that are up\n"
        "  shell [-d NAME] [--cp]  interactive shell in the device\n"
        "  run [-d NAME] [--cp] [--cwd DIR] -- CMD [ARGS]   run a command, exit with its status\n"
        "  exec [UP OPTIONS] -- CMD [ARGS]   run a command in a fresh private device\n"
        "  logcat [-d NAME] [--cp]           print the log of every service of a processor\n"
        "  getprop [-d NAME] [--cp] [NAME]   read properties\n"
        "  setprop [-d NAME] [--cp] NAME VALUE\n"
        "  sysfs get|set [-d NAME] [--cp] PATH [VALUE]   read or change a fake-kernel attribute\n"
        "  ctl [-d NAME] [--cp] start|stop|status [SERVICE]   control the services of init\n"
        "  corvel [-d NAME] status|resume|suspend|activate|deactivate|powercycle\n"
        "                          see and drive the co-processor (off until resumed)\n"
        "  hub [-d NAME] status|pose X Y Z|accel-error SX SY SZ BX BY BZ|gyro-bias X Y Z|\n"
        "      noise ACCEL GYRO|temperature C|remove SENSOR|rate SENSOR TYPE HZ|\n"
        "      selftest SENSOR pass|fail|status N|hold|release|drop\n"
        "                          see and drive the sensor hub (status lists what it received)\n"
        "  input [-d NAME] list|events [--follow|--clear]\n"
        "                          the input devices made through /dev/uinput, and their\n"
        "                          events as getevent shows them: [time] device: type code value\n"
        "  finger [-d NAME] status|touch ID|lift|swipe up|down|left|right|\n"
        "      capture good|too-fast|insufficient|partial|partial-lift|dirty [N]|\n"
        "      fail CODE [N] [GROUP[:CMD]]|kpi-size BYTES [N]|\n"
        "      arm 0|1|clear       place, lift or swipe a finger; how the next captures come\n"
        "                          out (partial-lift: a bad image, then the finger is lifted);\n"
        "                          the next N answers of trusted-application commands; the\n"
        "                          size the next N measurement stop replies announce\n"
        "  tee [-d NAME] status|kill   see the secure world, or make it die\n"
        "  gc                      clean up what dead devices left behind\n"
        "The device is the one named by -d, else $VDEVICE, else the only device that is up.\n";

// Prints one line and returns 2, the same status main returns when no command is given, so callers
// can return it directly.
int usageError(const std::string& what) {
    fprintf(stderr, "vdevice: %s (see vdevice help)\n", what.c_str());
    return 2;
}

// Options shared by the commands that address a device.
struct Target {
    // Empty until -d fills it; resolveDevice then chooses from $VDEVICE or the only device that is
    // up.
    std::string name;
    // Stays AP unless --cp is given; the last of --cp and --ap wins.
    Processor processor = Processor::AP;
    // Bare words and everything after "--", in order; each command checks the count it expects.
    std::vector<std::string> rest;
};

// Parses -d NAME and --cp; stops at "--" (which is dropped) for commands that take one.
bool parseTarget(const std::vector<std::string>& args, Target* t, std::string* error,
                 std::vector<std::string>* extraFlags = nullptr) {
    // Without extraFlags, an unknown --word is kept in rest as a positional word. With extraFlags
    // (only for run), it is set aside for main to check, and --cwd takes its value along. For
    // example, "--cwd /tmp -- ls -l" gives flags [--cwd, /tmp] and rest [ls, -l].
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // Everything after "--" is taken as it stands, even words that look like -d or --cp,
            // so a command's own options reach it.
            t->rest.insert(t->rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a == "-d" || a == "--device") {
            if (i + 1 >= args.size()) {
                *error = a + " needs a device name";
                return false;
            }
            t->name = args[++i];
        } else if (a == "--cp") {
            t->processor = Processor::CP;
        } else if (a == "--ap") {
            t->processor = Processor::AP;
        } else if (extraFlags && a.size() > 2 && a[0] == '-' && a[1] == '-') {
            extraFlags->push_back(a);
            if (i + 1 < args.size() && a == "--cwd") extraFlags->push_back(args[++i]);
        } else {
            t->rest.push_back(a);
        }
    }
    return true;
}

// Resolves the device: prints one line and returns false when there is none.
bool resolveDevice(Target* t) {
    // Order of choice: -d, then a non-empty $VDEVICE, then the only device listDevices reports.
    if (t->name.empty()) {
        const char* env = getenv("VDEVICE");
        if (env != nullptr && env[0] != '\0') t->name = env;
    }
    if (t->name.empty()) {
        auto all = listDevices();
        if (all.size() == 1) {
            t->name = all[0];
        } else {
            // With zero or several devices up, no default can be chosen, so the caller stops with
            // status 1.
            fprintf(stderr, all.empty() ? "vdevice: no device is up\n"
                                        : "vdevice: several devices are up; name one with -d\n");
            return false;
        }
    }
    // The name is checked before daemonPid uses it; a pid of 0 means no daemon runs for that name.
    if (!validDeviceName(t->name) || daemonPid(t->name) == 0) {
        fprintf(stderr, "vdevice: no device named '%s' is up\n", t->name.c_str());
        return false;
    }
    return true;
}

// Milliseconds, so 60 seconds, passed to setReceiveTimeout for every daemon request.
constexpr int kDaemonAnswerMs = 60000;

// One request to the device's daemon; the answer, or "error: ..." when it cannot be asked.
std::string askDaemon(const std::string& name, const std::vector<std::string>& req) {
    // connectSeqpacket returns a negative errno on failure, hence strerror(-fd).
    int fd = connectSeqpacket(DevicePaths{deviceDir(name)}.control());
    if (fd < 0) return std::string("error: cannot reach the device: ") + strerror(-fd);
    std::string answer;
    // Every wait has a limit: a wedged daemon gives an error, not a hung command.
    setReceiveTimeout(fd, kDaemonAnswerMs);
    // One request packet, one answer packet. A send failure, a closed socket or the receive
    // timeout all become an answer starting "error:", and callers strip those 7 characters
    // ("error: ") before printing.
    if (sendPacket(fd, joinFields(req)) != 0 || recvPacket(fd, &answer) <= 0) {
        answer = "error: the device did not answer";
    }
    close(fd);
    return answer;
}

// Runs argv in the processor with our stdin/stdout/stderr; returns its exit status.
int runInDevice(const std::string& name, Processor p, const std::vector<std::string>& argv,
                const std::string& cwd, const std::vector<std::string>& extraEnv = {}) {
    RunRequest req;
    req.cwd = cwd;
    req.argv = argv;
    // What a caller on the host may pass into the device.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        for (const char* prefix : {"TERM=", "ASAN_", "UBSAN_", "LSAN_", "GTEST_", "VP_TEST_"}) {
            if (kv.rfind(prefix, 0) == 0) req.env.push_back(kv);
        }
    }
    // The caller's extras, such as the PS1 of the shell command, are appended after the forwarded
    // ones.
    req.env.insert(req.env.end(), extraEnv.begin(), extraEnv.end());
    std::string error;
    int status = runThroughShellSocket(DevicePaths{deviceDir(name)}.shellSocket(p), req, 0, 1, 2,
                                       &error);
    // A negative status means the command could not be started at all; that is reported here and
    // mapped to 255.
    if (status >= 0) return status;
    fprintf(stderr, "vdevice: the %s of '%s': %s\n",
            p == Processor::AP ? "application processor" : "co-processor", name.c_str(),
            error.c_str());
    return 255;
}

bool parseUp(const std::vector<std::string>& args, UpOptions* up, std::vector<std::string>* rest,
             std::string* error) {
    // Picks the processor from a "cp:" or "ap:" prefix and strips it. For example, "cp:ro.x=1"
    // gives proc 1 and "ro.x=1"; a value with no prefix gives proc 0. proc indexes props and
    // rcFiles.
    auto split = [](const std::string& v, int* proc) {
        *proc = 0;
        if (v.rfind("cp:", 0) == 0) {
            *proc = 1;
            return v.substr(3);
        }
        if (v.rfind("ap:", 0) == 0) return v.substr(3);
        return v;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value and advances the loop's i by reference,
        // so the loop does not read the value again as an option.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        int proc;
        if (a == "--") {
            // Everything after "--" is the command for exec; up refuses it when it is not empty.
            rest->assign(args.begin() + static_cast<long>(i) + 1, args.end());
            return true;
        } else if (a == "--firmware") {
            // NAME=FILE: another image for an application of /vendor/firmware.
            if (!value(&v)) return false;
            const auto eq = v.find('=');
            const std::string name = eq == std::string::npos ? "" : v.substr(0, eq);
            // "NAME=none" maps the name to an empty string, which stands for no image.
            if (eq != std::string::npos && v.substr(eq + 1) == "none") {
                up->firmware[name] = "";  // no such image at all
                continue;
            }
            // realpath gives the absolute path and fails when FILE does not exist. Its malloc'd
            // result is freed on both the error path and the success path.
            char* abs = eq == std::string::npos ? nullptr : realpath(v.c_str() + eq + 1, nullptr);
            // A name that is empty (no '=' at all, or nothing before it), contains '/' or starts
            // with '.' is refused.
            if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' ||
                abs == nullptr) {
                free(abs);
                *error = "--firmware needs NAME=FILE with an existing FILE, not '" + v + "'";
                return false;
            }
            up->firmware[name] = abs;
            free(abs);
        } else if (a == "--fp-sensor") {
            if (!value(&v)) return false;
            if (v != "present" && v != "absent" && v != "wrong-modalias") {
                *error = "--fp-sensor is present, absent or wrong-modalias, not '" + v + "'";
                return false;
            }
            up->fpSensor = v;
        } else if (a == "--no-corvel") {
            up->corvel = false;
        } else if (a == "--prop") {
            if (!value(&v)) return false;
            std::string kv = split(v, &proc);
            auto eq = kv.find('=');
            if (eq == std::string::npos || !vp::PropertyStore::validName(kv.substr(0, eq))) {
                *error = "--prop needs NAME=VALUE with a valid name, not '" + v + "'";
                return false;
            }
            up->props[proc][kv.substr(0, eq)] = kv.substr(eq + 1);
        } else if (a == "--rc") {
            if (!value(&v)) return false;
            std::string path = split(v, &proc);
            char* abs = realpath(path.c_str(), nullptr);
            if (abs == nullptr) {
                *error = "no init file " + path;
                return false;
            }
            up->rcFiles[proc].push_back(abs);
            free(abs);
        } else if (a == "--tmp-size" || a == "--data-size" || a == "--max-procs") {
            if (!value(&v)) return false;
            char* end = nullptr;
            // The whole value must be digits within 1..most: 100000 for --max-procs, 65536 MB for
            // the sizes. "512x" is refused because end points at 'x'.
            const long long n = strtoll(v.c_str(), &end, 10);
            const long long most = a == "--max-procs" ? 100000 : 65536;
            if (end == v.c_str() || *end != '\0' || n < 1 || n > most) {
                *error = a + " needs a number from 1 to " + std::to_string(most) + ", not '" + v +
                         "'";
                return false;
            }
            if (a == "--tmp-size") {
                up->tmpSizeMb = static_cast<uint64_t>(n);
            } else if (a == "--data-size") {
                up->dataSizeMb = static_cast<uint64_t>(n);
            } else {
                up->maxProcesses = static_cast<int>(n);
            }
        } else if (a == "--owner") {
            if (!value(&v)) return false;
            // atoi gives 0 for text that is not a number, so "--owner abc" fails the check below.
            up->owner = static_cast<pid_t>(atoi(v.c_str()));
            if (up->owner <= 0) {
                *error = "--owner needs a process id";
                return false;
            }
        } else if (!a.empty() && a[0] == '-') {
            *error = "unknown option " + a;
            return false;
        } else if (up->name.empty()) {
            up->name = a;
        } else {
            *error = "unexpected argument " + a;
            return false;
        }
    }
    return true;
}

int takeDown(const std::string& name) {
    // With no daemon, leftovers are still collected before the error is reported.
    pid_t pid = daemonPid(name);
    if (pid == 0) {
        collectGarbage();
        fprintf(stderr, "vdevice: no device named '%s' is up\n", name.c_str());
        return 1;
    }
    // The pidfd is opened before "down" is sent, so the daemon's exit can be awaited even though
    // it need not be our child; it polls readable once the process has exited.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::string answer = askDaemon(name, {"down"});
    // Wait for the daemon to finish its teardown; force it after a while.
    bool gone = false;
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        // Up to 20 seconds for teardown, then SIGKILL.
        gone = poll(&p, 1, 20000) == 1;
        if (!gone) kill(pid, SIGKILL);
        close(pidfd);
    }
    waitpid(pid, nullptr, WNOHANG);  // when we started it ourselves
    collectGarbage();
    if (!gone) {
        // The daemon's own error text is appended only when its answer began with "error:".
        fprintf(stderr, "vdevice: '%s' did not go down in time and was killed%s%s\n", name.c_str(),
                answer.rfind("error:", 0) == 0 ? ": " : "",
                answer.rfind("error:", 0) == 0 ? answer.c_str() + 7 : "");
        return 1;
    }
    return 0;
}

int cmdExec(const std::vector<std::string>& args) {
    UpOptions up;
    std::vector<std::string> command;
    std::string error;
    if (!parseUp(args, &up, &command, &error)) return usageError(error);
    if (command.empty()) return usageError("exec needs -- CMD");
    // A name unique per host process, e.g. pid 4242 gives "x4242". Owner is set to our pid.
    if (up.name.empty()) up.name = "x" + std::to_string(getpid());
    up.owner = getpid();
    // 125 for a device that could not be brought up, before any command ran.
    if (bringUp(up) != 0) return 125;
    char cwd[4096];
    // The device runs the command in the same path as the host's current directory; if getcwd
    // fails, "/" is used.
    std::string dir = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    int status = runInDevice(up.name, Processor::AP, command, dir);
    // The command's status is returned whatever takeDown reports.
    takeDown(up.name);
    return status;
}

int cmdLogcat(const Target& t) {
    // Copies the processor's whole log file to stdout and returns 0 whether or not it could be
    // read.
    std::ifstream in(DevicePaths{deviceDir(t.name)}.log(t.processor));
    std::cout << in.rdbuf();
    return 0;
}

int cmdProps(const std::string& verb, const Target& t) {
    // Opens the processor's property file directly instead of asking the daemon.
    vp::PropertyStore store(DevicePaths{deviceDir(t.name)}.properties(t.processor));
    if (verb == "setprop") {
        if (t.rest.size() != 2) return usageError("setprop needs NAME VALUE");
        int err = store.set(t.rest[0], t.rest[1]);
        if (err == 0) return 0;
        fprintf(stderr, "vdevice: cannot set %s: %s\n", t.rest[0].c_str(),
                err == -EROFS    ? "read-only property already set"
                : err == -EINVAL ? "invalid name, or value longer than 91 characters"
                                 : strerror(-err));
        return 1;
    }
    if (t.rest.size() > 1) return usageError("getprop takes at most one NAME");
    if (t.rest.size() == 1) {
        std::string value;
        if (!vp::PropertyStore::validName(t.rest[0])) return usageError("invalid property name");
        // The result of get is not checked, so an unset property prints an empty line.
        store.get(t.rest[0], &value);
        printf("%s\n", value.c_str());
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> all;
    store.list(&all);
    // Every property as "[name]: [value]", one per line.
    for (const auto& [k, v] : all) printf("[%s]: [%s]\n", k.c_str(), v.c_str());
    return 0;
}

int cmdSysfs(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "get" && args[0] != "set")) {
        return usageError("sysfs needs get or set");
    }
    Target t;
    std::string error;
    // The verb comes first and is not seen by parseTarget, as in "sysfs get -d phone /sys/x".
    if (!parseTarget({args.begin() + 1, args.end()}, &t, &error)) return usageError(error);
    size_t want = args[0] == "get" ? 1 : 2;
    // get needs exactly PATH and set needs PATH VALUE, and PATH must start with '/'.
    if (t.rest.size() != want || t.rest[0].empty() || t.rest[0][0] != '/') {
        return usageError(args[0] == "get" ? "sysfs get needs PATH" : "sysfs set needs PATH VALUE");
    }
    if (!resolveDevice(&t)) return 1;
    // For example, "sysfs-set", the processor name, "/sys/x", "1".
    std::vector<std::string> req = {"sysfs-" + args[0], processorName(t.processor), t.rest[0]};
    if (want == 2) req.push_back(t.rest[1]);
    std::string answer = askDaemon(t.name, req);
    if (answer.rfind("error:", 0) == 0) {
        fprintf(stderr, "vdevice: %s\n", answer.c_str() + 7);
        return 1;
    }
    // The value is printed as the daemon sent it, with no newline added.
    if (want == 1) fputs(answer.c_str(), stdout);
    return 0;
}

int cmdCorvel(const std::vector<std::string>& args) {
    Target t;
    std::string error;
    if (!parseTarget(args, &t, &error)) return usageError(error);
    // The word itself is not checked here; the daemon judges it.
    if (t.rest.size() != 1)
        return usageError(
                "corvel needs one of status, resume, suspend, "
                "activate, deactivate, powercycle");
    if (!resolveDevice(&t)) return 1;
    std::string answer = askDaemon(t.name, {"corvel", t.rest[0]});
    if (answer.rfind("error:", 0) == 0) {
        fprintf(stderr, "vdevice: %s\n", answer.c_str() + 7);
        return 1;
    }
    // A bare "ok" is not printed; any other answer is status text for stdout.
    if (answer != "ok") fputs(answer.c_str(), stdout);
    return 0;
}

// `vdevice hub ...` and `vdevice finger ...`: the request goes to the simulator as it stands.
int cmdSimulator(const std::string& verb, const std::vector<std::string>& args) {
    Target t;
    std::string error;
    if (!parseTarget(args, &t, &error)) return usageError(error);
    // Also serves "tee" (see main); the words after the target options go unchanged after the
    // verb.
    if (t.rest.empty()) return usageError(verb + " needs a command (see vdevice help)");
    if (!resolveDevice(&t)) return 1;
    std::vector<std::string> req = {verb};
    req.insert(req.end(), t.rest.begin(), t.rest.end());
    std::string answer = askDaemon(t.name, req);
    if (answer.rfind("error:", 0) == 0) {
        fprintf(stderr, "vdevice: %s\n", answer.c_str() + 7);
        return 1;
    }
    if (answer != "ok") fputs(answer.c_str(), stdout);
    return 0;
}

// `vdevice input list|events [--follow|--clear]`: the input devices made through /dev/uinput
// and what they reported, page by page; --follow keeps printing new events until
// interrupted, --clear forgets those printed.
int cmdInput(const std::vector<std::string>& args) {
    Target t;
    std::string error;
    if (!parseTarget(args, &t, &error)) return usageError(error);
    if (!resolveDevice(&t)) return 1;
    // Fills answer and returns true, or prints the daemon's error and returns false.
    auto ask = [&](const std::vector<std::string>& req, std::string* answer) {
        *answer = askDaemon(t.name, req);
        if (answer->rfind("error:", 0) != 0) return true;
        fprintf(stderr, "vdevice: %s\n", answer->c_str() + 7);
        return false;
    };
    std::string answer;
    if (t.rest.size() == 1 && t.rest[0] == "list") {
        if (!ask({"input", "list"}, &answer)) return 1;
        fputs(answer.c_str(), stdout);
        return 0;
    }
    // follow and clear need events as the first word and the flag as the second; any other shape
    // is a usage error.
    const bool follow = t.rest.size() == 2 && t.rest[1] == "--follow";
    const bool clear = t.rest.size() == 2 && t.rest[1] == "--clear";
    if (t.rest.empty() || t.rest[0] != "events" || (t.rest.size() == 2 && !follow && !clear) ||
        t.rest.size() > 2) {
        return usageError("input takes list, or events [--follow|--clear]");
    }
    // from is a cursor over the daemon's events. Each answer starts "next N", with the events
    // after the first newline. For example, from 0 and "next 12\n..." prints the body and asks
    // again from 12; an answer of "next 12" then means nothing new.
    unsigned long long from = 0;
    for (;;) {
        // While following, an error ends the loop with status 0, as when the device goes down.
        if (!ask({"input", "events", std::to_string(from)}, &answer)) return follow ? 0 : 1;
        unsigned long long next = from;
        // If the first line does not parse, next stays equal to from and is treated as nothing
        // new.
        sscanf(answer.c_str(), "next %llu", &next);
        const size_t body = answer.find('\n');
        if (body != std::string::npos) fputs(answer.c_str() + body + 1, stdout);
        fflush(stdout);
        if (next == from) {  // nothing new
            if (!follow) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        from = next;
    }
    // Sends the cursor after the last page printed, so only events already shown are forgotten.
    if (clear && !ask({"input", "clear", std::to_string(from)}, &answer)) return 1;
    return 0;
}

int cmdCtl(const Target& t) {
    if (t.rest.empty()) return usageError("ctl needs start, stop or status");
    // Asks init through the processor's shell socket, not the daemon: the words of rest go out as
    // one packet.
    int sock = connectSeqpacket(DevicePaths{deviceDir(t.name)}.shellSocket(t.processor));
    if (sock < 0) {
        fprintf(stderr, "vdevice: the processor is not running\n");
        return 1;
    }
    std::string answer;
    if (sendPacket(sock, joinFields(t.rest)) != 0 || recvPacket(sock, &answer) <= 0) {
        fprintf(stderr, "vdevice: init did not answer\n");
        close(sock);
        return 1;
    }
    close(sock);
    auto fields = splitFields(answer);
    // The text is the answer's second field; a shorter answer counts as malformed.
    std::string text = fields.size() >= 2 ? fields[1] : "error: malformed answer";
    if (text.rfind("error:", 0) == 0) {
        fprintf(stderr, "vdevice: %s\n", text.c_str() + 7);
        return 1;
    }
    if (text != "ok") fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace

// Commands that parse their own arguments are dispatched first; the rest share the single
// parseTarget below.
int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    std::string error;

    if (cmd == "help" || cmd == "--help" || cmd == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "up") {
        UpOptions up;
        std::vector<std::string> rest;
        if (!parseUp(args, &up, &rest, &error)) return usageError(error);
        if (!rest.empty()) return usageError("up takes no command");
        if (up.name.empty()) up.name = "phone";
        if (!validDeviceName(up.name)) {
            return usageError("invalid device name '" + up.name +
                              "' (letters, digits, - and _, at most 32)");
        }
        if (bringUp(up) != 0) return 1;
        printf("%s\n", up.name.c_str());
        return 0;
    }
    if (cmd == "exec") return cmdExec(args);
    if (cmd == "list") {
        for (const auto& name : listDevices()) printf("%s\n", name.c_str());
        return 0;
    }
    if (cmd == "gc") {
        printf("%d cleaned\n", collectGarbage());
        return 0;
    }
    if (cmd == "sysfs") return cmdSysfs(args);
    if (cmd == "corvel") return cmdCorvel(args);
    if (cmd == "input") return cmdInput(args);
    if (cmd == "hub" || cmd == "finger" || cmd == "tee") return cmdSimulator(cmd, args);

    Target t;
    std::vector<std::string> flags;
    // Only run collects extra --flags; for other commands they stay in rest.
    if (!parseTarget(args, &t, &error, cmd == "run" ? &flags : nullptr)) return usageError(error);
    std::string cwd = "/";
    // --cwd DIR is the only extra flag accepted; any other is an error, and a repeated --cwd keeps
    // the last value.
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i] == "--cwd" && i + 1 < flags.size()) {
            cwd = flags[++i];
        } else {
            return usageError("unknown option " + flags[i]);
        }
    }
    if (cmd == "down") {
        if (t.rest.size() > 1) return usageError("down takes one NAME");
        // A bare NAME overrides -d; with neither, resolveDevice chooses, and it requires the
        // device to be up.
        if (t.rest.size() == 1) t.name = t.rest[0];
        if (t.name.empty() && !resolveDevice(&t)) return 1;
        // An explicit name is only checked for form here; takeDown reports a device that is not
        // up.
        if (!validDeviceName(t.name)) return usageError("invalid device name '" + t.name + "'");
        return takeDown(t.name);
    }
    // Any command not handled above and not named here is unknown, before a device is looked up.
    if (cmd != "run" && cmd != "shell" && cmd != "logcat" && cmd != "getprop" && cmd != "setprop" &&
        cmd != "ctl") {
        return usageError("unknown command '" + cmd + "'");
    }
    if (!resolveDevice(&t)) return 1;
    if (cmd == "run") {
        if (t.rest.empty()) return usageError("run needs -- CMD");
        return runInDevice(t.name, t.processor, t.rest, cwd);
    }
    if (cmd == "shell") {
        // Only the first word of rest is handed to /bin/sh -c as the script.
        if (!t.rest.empty())
            return runInDevice(t.name, t.processor, {"/bin/sh", "-c", t.rest[0]}, "/");
        std::vector<std::string> sh = {"/bin/sh"};
        // -i only when stdin is a terminal, so piped input runs without an interactive prompt.
        if (isatty(0)) sh.push_back("-i");
        // The prompt joins the device name and processorName, followed by " # ".
        return runInDevice(t.name, t.processor, sh, "/",
                           {"PS1=" + t.name + ":" + processorName(t.processor) + " # "});
    }
    if (cmd == "logcat") return cmdLogcat(t);
    if (cmd == "ctl") return cmdCtl(t);
    // Only getprop and setprop remain at this point.
    return cmdProps(cmd, t);
}
