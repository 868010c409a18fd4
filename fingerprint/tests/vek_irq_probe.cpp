// Waits on the sensor interrupt in a device, for tests that move the finger from outside.
//   vek_irq_probe init          "ok" (status 0) or "null" (status 1)
//   vek_irq_probe wait LEVEL    "waiting", then the result of the wait
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek_irq.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    struct vek_irq* irq = vek_irq_init();
    if (strcmp(argv[1], "init") == 0) {
        printf("%s\n", irq != nullptr ? "ok" : "null");
        vek_irq_release(irq);
        return irq != nullptr ? 0 : 1;
    }
    if (strcmp(argv[1], "wait") == 0 && argc == 3 && irq != nullptr) {
        printf("waiting\n");
        fflush(stdout);
        printf("%d\n", vek_irq_wait(irq, atoi(argv[2])));
        vek_irq_release(irq);
        return 0;
    }
    vek_irq_release(irq);
    return 2;
}
