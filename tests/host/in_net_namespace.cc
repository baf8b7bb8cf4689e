// Runs a command inside a network namespace of its own whose loopback
// carries multicast: in_net_namespace <program> [arguments...]. For tests
// whose program cannot make the namespace itself (the C host example).
#include <unistd.h>

#include <cstdio>

#include "support/net_namespace.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
        return 2;
    }
    // Never left: the namespace is the process's from here on, and the
    // program replaces this one inside it.
    static NetNamespace ns;
    if (!ns.enter()) {
        std::fprintf(stderr, "cannot make a network namespace: %s\n", ns.error().c_str());
        return 1;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
