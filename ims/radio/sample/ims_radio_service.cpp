// A sample IMS radio service: ims_radio_service [--1.0-only] NAME registers the 1.1 radio (or
// one of version 1.0 only) as NAME and serves.
#include <hidl/HidlTransportSupport.h>
#include <stdio.h>
#include <string.h>

#include "ims_radio_impl.h"

int main(int argc, char** argv) {
    // The flag counts only as the first of exactly two arguments; a lone "--1.0-only" is taken as
    // NAME and registers a 1.1 radio under that name.
    const bool legacy = argc == 3 && strcmp(argv[1], "--1.0-only") == 0;
    if (argc != 2 && !legacy) {
        fprintf(stderr, "usage: ims_radio_service [--1.0-only] NAME\n");
        return 2;
    }
    // Both forms end with NAME, so the last argument is the name either way.
    const char* name = argv[argc - 1];
    // Two threads serve calls, and the true means this thread joins them at the end.
    android::hardware::configureRpcThreadpool(2, true);
    android::status_t s = legacy ? android::sp<ims_sample::LegacyRadio>(new ims_sample::LegacyRadio)
                                           ->registerAsService(name)
                                 : android::sp<ims_sample::ImsRadio>(new ims_sample::ImsRadio)
                                           ->registerAsService(name);
    // Exits with 3 when registration is refused, and with 2 on a bad command line.
    if (s != android::OK) {
        fprintf(stderr, "ims_radio_service: %s was refused\n", name);
        return 3;
    }
    printf("registered %s\n", name);
    // stdout may be a pipe and so fully buffered; without the flush the line could stay unwritten
    // while joinRpcThreadpool blocks.
    fflush(stdout);
    android::hardware::joinRpcThreadpool();
    return 0;
}
