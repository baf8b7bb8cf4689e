#pragma once

#include <future>
#include <thread>

#include "net/udp_event_loop.h"

// Holds the shared socket loop on a task of its own from construction until
// release() (or destruction), so that datagrams sent meanwhile wait in their
// sockets and one pass of the loop finds them all.
class HeldEventLoop {
public:
    explicit HeldEventLoop(UdpEventLoop &loop) : loop_(loop) {
        std::future<void> isHeld = held_.get_future();
        holder_ = std::thread([this] {
            loop_.runAndWait([this] {
                held_.set_value();
                release_.wait();
            });
        });
        isHeld.wait();
    }
    ~HeldEventLoop() { release(); }
    HeldEventLoop(const HeldEventLoop &) = delete;
    HeldEventLoop &operator=(const HeldEventLoop &) = delete;

    // Lets the loop run again; returns once its held task has ended.
    void release() {
        if (!holder_.joinable()) return;
        releasePromise_.set_value();
        holder_.join();
    }

private:
    UdpEventLoop &loop_;
    std::promise<void> held_;
    std::promise<void> releasePromise_;
    std::shared_future<void> release_ = releasePromise_.get_future().share();
    std::thread holder_;
};
