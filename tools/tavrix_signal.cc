// tavrix-signal NAME: raises the named configuration-check signal once, so
// that a running daemon listening on NAME re-reads its bridging configuration.
// NAME is the daemon's expanded configurationCheckSignalName. It reports
// success only when a daemon listens on NAME; otherwise it says so, raises
// nothing and fails (a daemon reads its configuration when it starts anyway).
// It never creates, repairs or removes the name: only the listening daemon
// makes it, replaces what it does not trust, and removes it when it ends.
// It never waits long either: a name that another process holds locked as no
// daemon does, or that holds what no daemon listens on, is refused with a
// line naming its file's owner.

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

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
        const char *why = err == EBUSY    ? "a process that is not a listening daemon holds it locked"
                          : err == EINVAL ? "it is not a daemon's semaphore"
                                          : strerror(err);
        const std::string &found = semaphore.replaced();
        fprintf(stderr, "tavrix-signal: cannot raise '%s': %s%s%s%s: nothing raised\n", argv[1], why,
                found.empty() ? "" : " (", found.c_str(), found.empty() ? "" : ")");
        return 1;
    }
    return 0;
}
