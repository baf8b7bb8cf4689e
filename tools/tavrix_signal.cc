// tavrix-signal NAME: raises the named configuration-check signal once, so
// that a running daemon listening on NAME re-reads its bridging configuration.
// NAME is the daemon's expanded configurationCheckSignalName. A name that
// holds something other than a semaphore is refused, never repaired: only the
// listening daemon replaces what it does not trust, and removes the name when
// it ends. A semaphore made here because nobody listens yet stays for the
// next listener.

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
    if (err == 0) {
        err = semaphore.post();
    }
    if (err != 0) {
        fprintf(stderr, "tavrix-signal: cannot raise '%s': %s\n", argv[1], strerror(err));
        return 1;
    }
    return 0;
}
