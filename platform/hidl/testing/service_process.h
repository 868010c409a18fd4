// A service program started for a test: its stdout on a pipe, so the test can wait until it
// says "registered"; killed with the object.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vp_hidltest {

class ServiceProcess {
  public:
    explicit ServiceProcess(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        mOut = out[0];
    }
    ~ServiceProcess() {
        kill();
        if (mOut >= 0) close(mOut);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // True once it said it registered; false when it exited first (or did not start).
    bool registered() {
        std::string text;
        char buf[128];
        struct pollfd p = {mOut, POLLIN, 0};
        while (text.find("registered") == std::string::npos) {
            if (mOut < 0 || poll(&p, 1, 20000) <= 0) return false;
            ssize_t n = read(mOut, buf, sizeof(buf));
            if (n <= 0) return false;
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    int exitStatus() {
        int status = 0;
        if (mPid > 0 && waitpid(mPid, &status, 0) == mPid) mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    pid_t pid() const { return mPid; }

  private:
    pid_t mPid = -1;
    int mOut = -1;
};

}  // namespace vp_hidltest
