// tavrix-signal NAME: raises the named configuration-check signal once, so
// that a running daemon listening on NAME re-reads its bridging configuration.
// NAME is the daemon's expanded configurationCheckSignalName. It reports
// success only when a daemon listens on NAME; otherwise it says so, raises
// nothing and fails (a daemon reads its configuration when it starts anyway).
// It never creates, repairs or removes the name: only the listening daemon
// makes it, replaces what it does not trust, and removes it when it ends.

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/named_semaphore.h"

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        fprintf(stderr, "usage: tavrix-signal <signal_name>\n");
        return 2;
    }
    NamedSemaphore semaphore;
    int err = semaphore.openForPost(argv[1]);
    if (err == ENOENT) {
        fprintf(stderr, "tavrix-signal: no daemon listens on '%s': nothing raised\n", argv[1]);
        return 1;
    }
    if (err == 0) {
        err = semaphore.post();
    }
    if (err != 0) {
        fprintf(stderr, "tavrix-signal: cannot raise '%s': %s\n", argv[1], strerror(err));
        return 1;
    }
    return 0;
}
