// tavrixbridged: the bridging daemon. Everything lives in the bridge library
// so that tests can link it.
#include "bridge/daemon.h"

int main(int argc, char **argv) { return Daemon::main(argc, argv); }
