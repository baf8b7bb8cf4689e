/*
 * Checks a stop flag that threads can wait on and that also shows as a readable descriptor. A
 * request wakes all waiters and holds until reset() clears both signs of it; SIGTERM and SIGINT
 * can be routed to the same request.
 */
#include "platform/stop_request.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Leaves SIGTERM and SIGINT as the test process found them.
struct RoutedSignals {
    explicit RoutedSignals(StopRequest *target) { EXPECT_TRUE(StopRequest::routeStopSignals(target)); }
    ~RoutedSignals() { StopRequest::routeStopSignals(nullptr); }
};

bool readable(int fd) {
    // The zero timeout makes poll report the present state without waiting.
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

TEST(StopRequest, ARequestWakesEveryWaiterAndStays) {
    StopRequest stop;
    ASSERT_GE(stop.wakeFd(), 0);
    EXPECT_FALSE(stop.waitFor(5));
    EXPECT_FALSE(readable(stop.wakeFd()));
    std::atomic<int> woken{0};
    // Whether this wait begins before or after the request, it must return true; only such returns
    // are counted.
    std::thread first([&] { woken += stop.waitFor(-1) ? 1 : 0; });
    std::thread second([&] { woken += stop.waitFor(600000) ? 1 : 0; });
    stop.request();
    stop.request();
    first.join();
    second.join();
    EXPECT_EQ(woken.load(), 2);
    // Whoever polls the descriptor later still sees it.
    EXPECT_TRUE(readable(stop.wakeFd()));
    EXPECT_TRUE(stop.waitFor(0));
    stop.reset();
    EXPECT_FALSE(stop.isRequested());
    EXPECT_FALSE(readable(stop.wakeFd()));
}

TEST(StopRequest, TermAndIntAreRoutedToTheRequest) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        StopRequest stop;
        // Declared after stop, so it is destroyed first and the signals are unrouted while their
        // target still exists.
        RoutedSignals routed(&stop);
        // Sent to the process while another thread waits, as systemd does.
        std::thread waiter([&] { EXPECT_TRUE(stop.waitFor(-1)); });
        ASSERT_EQ(kill(getpid(), signalNumber), 0);
        waiter.join();
        EXPECT_TRUE(stop.isRequested());
    }
}

}  // namespace
