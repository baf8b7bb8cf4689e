// tavrixbridged entry point. Until the bridge server is in place the daemon
// starts its platform layer and logger, logs a heartbeat once a second from a
// task queue, and exits cleanly after five seconds or on SIGINT/SIGTERM.

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "foundation/console_logger.h"
#include "foundation/periodic_timer.h"
#include "foundation/task_executor.h"
#include "foundation/tavrix_semaphore.h"
#include "platform/platform.h"

namespace {

constexpr const char *kTag = "main";
constexpr int kHeartbeatLimit = 5;

std::atomic<bool> stopRequested{false};
TavrixSemaphore stopSignal;

// Runs on the signal-handling thread: only store and wake.
void onStopSignal(int) {
    stopRequested.store(true);
}

struct Heartbeat {
    TaskExecutor queue;
    std::atomic<int> beats{0};  // written on queue, read by main
};

bool onHeartbeatTimer(void *context) {
    auto *heartbeat = static_cast<Heartbeat *>(context);
    heartbeat->queue.submit("heartbeat", [heartbeat] {
        const int beat = heartbeat->beats.fetch_add(1) + 1;
        if (ILogger *log = processLog(); log != nullptr && log->isLoggable(kLogInfo)) {
            log->info(kTag, "heartbeat %d", beat);
        }
        if (beat >= kHeartbeatLimit) {
            stopSignal.notify();
        }
    });
    return !stopRequested.load();
}

}  // namespace

int main() {
    if (!platformStartup()) {
        fprintf(stderr, "ERROR: Platform initialization failed!\n");
        return 1;
    }
    setCurrentThreadName("main");
    initProcessLogger();

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    ILogger *log = processLog();
    log->info(kTag, "tavrixbridged starting");

    Heartbeat heartbeat;
    heartbeat.queue.setName("bridgeSrvMainQ");
    heartbeat.queue.start();
    PeriodicTimer timer;
    timer.start("mainTimer", onHeartbeatTimer, &heartbeat, 1000);

    // Wake every 100 ms so that a signal, which may only set a flag, is seen.
    while (!stopRequested.load()) {
        stopSignal.waitFor(100);
        if (heartbeat.beats.load() >= kHeartbeatLimit) {
            break;
        }
    }

    timer.stop();
    heartbeat.queue.stop();
    log->info(kTag, "tavrixbridged stopped");
    shutdownProcessLogger();
    platformShutdown();
    return 0;
}
