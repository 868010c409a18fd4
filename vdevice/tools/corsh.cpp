// corsh: shell and file transfer to the co-processor, from the application processor.
//   corsh shell CMD...          run CMD under the co-processor's shell; exits with its status
//   corsh pull REMOTE LOCAL     copy a file or a directory from the co-processor
//   corsh push LOCAL REMOTE     copy a file or a directory to the co-processor
// Paths travel as arguments, never through a shell; a copy lands under a temporary name and
// is renamed into place, so a failed copy leaves nothing half-written.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell_client.h"

extern char** environ;

namespace {

constexpr const char* kCoprocessorShell = "/dev/corvelsh/vdevice-shell";

const char kUsage[] =
    "usage: corsh shell CMD...\n"
    "       corsh pull REMOTE LOCAL\n"
    "       corsh push LOCAL REMOTE\n";

std::string dirOf(const std::string& path) {
    std::string copy = path;
    return dirname(copy.data());
}

std::string baseOf(const std::string& path) {
    std::string copy = path;
    return basename(copy.data());
}

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs argv on the co-processor; its status, or -1 after printing why it could not run.
int remote(const std::vector<std::string>& argv, int in, int out, int err) {
    vdev::RunRequest request;
    request.cwd = "/";
    request.argv = argv;
    std::string error;
    int status = vdev::runThroughShellSocket(kCoprocessorShell, request, in, out, err, &error);
    if (status < 0) fprintf(stderr, "corsh: the co-processor is %s\n", error.c_str());
    return status;
}

// Starts argv here with `in` and `out` as stdin and stdout.
pid_t spawnLocal(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a command wrote to its memfd stderr, first line only.
std::string firstLine(int fd) {
    char buf[512] = {};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return text.substr(0, text.find('\n'));
}

// Puts the copy at its place. A directory already there is swapped with it in one step, so
// that the old one goes with the staging directory and a reader never sees half of either.
bool moveIntoPlace(const std::string& copy, const std::string& dest) {
    if (rename(copy.c_str(), dest.c_str()) == 0) return true;
    if ((errno != ENOTEMPTY && errno != EEXIST) || !isDir(copy) || !isDir(dest)) return false;
    return renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0;
}

int pull(const std::string& remotePath, const std::string& localPath) {
    const std::string dest = isDir(localPath) ? localPath + "/" + baseOf(remotePath) : localPath;
    std::string staging = dirOf(dest) + "/.corsh.XXXXXX";
    if (mkdtemp(staging.data()) == nullptr) {
        fprintf(stderr, "corsh: pull: cannot write to %s: %s\n", dirOf(dest).c_str(),
                strerror(errno));
        return 1;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
    int errors = memfd_create("corsh-stderr", MFD_CLOEXEC);
    pid_t tar = spawnLocal({"tar", "-C", staging, "-xf", "-"}, pipeFds[0], -1);
    close(pipeFds[0]);
    int status = remote({"tar", "-C", dirOf(remotePath), "-cf", "-", "--", baseOf(remotePath)},
                        0, pipeFds[1], errors);
    close(pipeFds[1]);
    int local = tar > 0 ? waitStatus(tar) : -1;
    int result = 0;
    if (status != 0) {
        if (status > 0) {
            fprintf(stderr, "corsh: pull: cannot read %s on the co-processor: %s\n",
                    remotePath.c_str(), firstLine(errors).c_str());
        }
        result = 1;
    } else if (local != 0) {
        fprintf(stderr, "corsh: pull: cannot write %s\n", dest.c_str());
        result = 1;
    } else if (!moveIntoPlace(staging + "/" + baseOf(remotePath), dest)) {
        fprintf(stderr, "corsh: pull: cannot write %s: %s\n", dest.c_str(), strerror(errno));
        result = 1;
    }
    close(errors);
    pid_t rm = spawnLocal({"rm", "-rf", "--", staging}, -1, -1);
    if (rm > 0) waitStatus(rm);
    return result;
}

int push(const std::string& localPath, const std::string& remotePath) {
    struct stat st;
    if (stat(localPath.c_str(), &st) != 0) {
        fprintf(stderr, "corsh: push: %s: %s\n", localPath.c_str(), strerror(errno));
        return 1;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
    pid_t tar = spawnLocal({"tar", "-C", dirOf(localPath), "-cf", "-", "--", baseOf(localPath)},
                           -1, pipeFds[1]);
    close(pipeFds[1]);
    int errors = memfd_create("corsh-stderr", MFD_CLOEXEC);
    // The paths are the script's arguments, never part of its text.
    static const char kScript[] =
        "set -e; if [ -d \"$2\" ]; then dest=\"$2/$1\"; else dest=\"$2\"; fi; "
        "tmp=$(mktemp -d \"$(dirname \"$dest\")/.corsh.XXXXXX\"); "
        "trap 'rm -rf \"$tmp\"' EXIT; tar -C \"$tmp\" -xf -; "
        "rm -rf \"$dest.corsh-old\"; if [ -d \"$dest\" ]; then mv \"$dest\" \"$dest.corsh-old\"; fi; "
        "mv \"$tmp/$1\" \"$dest\"; rm -rf \"$dest.corsh-old\"";
    int status = remote({"sh", "-c", kScript, "corsh", baseOf(localPath), remotePath}, pipeFds[0],
                        1, errors);
    close(pipeFds[0]);
    int local = tar > 0 ? waitStatus(tar) : -1;
    int result = 0;
    if (status != 0) {
        if (status > 0) {
            fprintf(stderr, "corsh: push: cannot write %s on the co-processor: %s\n",
                    remotePath.c_str(), firstLine(errors).c_str());
        }
        result = 1;
    } else if (local != 0) {
        fprintf(stderr, "corsh: push: cannot read %s\n", localPath.c_str());
        result = 1;
    }
    close(errors);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "shell" && argc >= 3) {
        std::string command;
        for (int i = 2; i < argc; ++i) command += std::string(i > 2 ? " " : "") + argv[i];
        int status = remote({"/bin/sh", "-c", command}, 0, 1, 2);
        return status < 0 ? 255 : status;
    }
    if (verb == "pull" && argc == 4) return pull(argv[2], argv[3]);
    if (verb == "push" && argc == 4) return push(argv[2], argv[3]);
    fputs(kUsage, stderr);
    return 2;
}
