// Stand-in for the phone's camera server: it keeps the camera co-processor powered, as the
// real one does, unless "camera.halvo.donotpoweroncorvel" is "1" when it starts. Init
// restarts it when it is killed, so a test sets the property, then kills it.
#include <cutils/properties.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "CorvelControl.h"

int main() {
    if (property_get_bool("camera.halvo.donotpoweroncorvel", false)) {
        fprintf(stderr, "cameraserver: leaving the co-processor alone\n");
    } else if (android::isCorvelPresent()) {
        android::CorvelControlClient control;
        if (control.open(android::CORVEL_SERVICE_CONTROL) != 0 || control.resume() != 0) {
            fprintf(stderr, "cameraserver: cannot power the co-processor: %s\n", strerror(errno));
        }
    }
    while (true) pause();
}
