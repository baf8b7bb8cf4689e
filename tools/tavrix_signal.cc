// tavrix-signal NAME: raises the named configuration-check signal once, so
// that a running daemon listening on NAME re-reads its bridging configuration.
// NAME is the daemon's expanded configurationCheckSignalName.

#include <cstdio>
#include <cstring>

#include "platform/named_semaphore.h"

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        fprintf(stderr, "usage: tavrix-signal <signal_name>\n");
        return 2;
    }
    NamedSemaphore semaphore;
    int err = semaphore.open(argv[1]);
    if (err == 0) {
        err = semaphore.post();
    }
    if (err != 0) {
        fprintf(stderr, "tavrix-signal: cannot raise '%s': %s\n", argv[1], strerror(err));
        return 1;
    }
    return 0;
}
