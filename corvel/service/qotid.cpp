// Host of the test service on the co-processor: starts it and serves until told to stop.
#include <signal.h>
#include <stdio.h>

#include <thread>

#include "QoTiService.h"

int main() {
    // SIGTERM and SIGINT are taken by a thread of their own, which stops the service.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    qoti::QoTiService service;
    if (service.start() != 0) {
        fprintf(stderr, "qotid: the test service could not start\n");
        return 1;
    }
    std::thread([&service, mask] {
        int sig;
        sigwait(&mask, &sig);
        service.stop();
    }).detach();
    service.wait();
    return 0;
}
