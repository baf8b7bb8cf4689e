#pragma once

#include <cstdint>

#include "platform/stop_request.h"

// The whole life of the tavrixbridged process, from the first instruction to
// the exit code: library and platform set-up, options, banner, service
// configuration, instance guard, the bridge server, the run mode and the
// shutdown under the hung-shutdown monitor. Main thread. Tag "main".
class Daemon {
public:
    // The process entry; returns the exit code.
    static int main(int argc, char **argv);

    // The non-interactive run: returns once quitRequested is set.
    static void runNonInteractive();
    // The service stop: sets quitRequested and returns at once. SIGTERM
    // (systemd's stop) and SIGINT do the same from their handler.
    static void onServiceStop();

    // Set by the console's "q" and by the service stop (SIGTERM, SIGINT);
    // ends every run mode at once.
    static StopRequest quitRequested;
    // Wall-clock start of the process, the base of uptimes in reports.
    static uint64_t processStartUtcMs;
};
