// pollattr PATH TIMEOUT_MS: reads a sysfs attribute, says "armed", then waits for it to change
// the way sysfs users do (poll for POLLPRI|POLLERR) and prints what woke it and the new value.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pollattr PATH TIMEOUT_MS\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n < 0) return 1;
    printf("armed\n");
    fflush(stdout);
    struct pollfd p = {fd, POLLPRI | POLLERR, 0};
    int r = poll(&p, 1, atoi(argv[2]));
    if (r == 0) {
        printf("timeout\n");
        return 3;
    }
    n = pread(fd, buf, sizeof(buf) - 1, 0);
    buf[n > 0 ? n : 0] = '\0';
    printf("woke%s%s value=%s", (p.revents & POLLPRI) ? " POLLPRI" : "",
           (p.revents & POLLERR) ? " POLLERR" : "", buf);
    fflush(stdout);
    return 0;
}
