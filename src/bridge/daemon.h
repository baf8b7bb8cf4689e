#pragma once

#include <atomic>
#include <cstdint>

// The whole life of the tavrixbridged process, from the first instruction to
// the exit code: library and platform set-up, options, banner, service
// configuration, instance guard, the bridge server, the run mode and the
// shutdown under the hung-shutdown monitor. Main thread. Tag "main".
class Daemon {
public:
    // The process entry; returns the exit code.
    static int main(int argc, char **argv);

    // Set by the console's "q" and by SIGTERM/SIGINT; ends every run mode.
    static std::atomic<bool> quitRequested;
    // Wall-clock start of the process, the base of uptimes in reports.
    static uint64_t processStartUtcMs;
};
