#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class ReferencedBuffer;
class TimerManager;

// The receive jitter impairment's delay, without holding the delivering
// thread: that thread serves every datagram connection of the process, so a
// sleep there would delay every other group too. Each datagram is handed on
// its delay after the later of its arrival and the previous datagram's
// hand-over, in arrival order, exactly as when the delivering thread slept
// before each one. Hand-overs run on the timer manager's thread.
//
// Threads: admit from the delivering threads, discard from the owner; both
// may race with a hand-over, which they wait for.
class RxDelayLine : public std::enable_shared_from_this<RxDelayLine> {
public:
    using Deliver = std::function<void(uint64_t contextTag, ReferencedBuffer *buffer)>;
    // keepOwner/releaseOwner bracket the time datagrams are held, so the
    // owner deliver refers to stays alive until they are handed over.
    RxDelayLine(TimerManager &timers, Deliver deliver, std::function<void()> keepOwner,
                std::function<void()> releaseOwner);
    ~RxDelayLine();

    // false (the buffer stays with the caller, to be delivered at once) when
    // nothing is held and delayMs is 0; otherwise the line takes the buffer.
    bool admit(uint64_t contextTag, ReferencedBuffer *buffer, uint32_t delayMs);
    // Releases what is held without handing it on; a hand-over under way
    // ends first.
    void discard();
    // Datagrams held now.
    size_t heldCount();

private:
    struct Held {
        uint64_t contextTag = 0;
        ReferencedBuffer *buffer = nullptr;
        int64_t dueMs = 0;
    };

    static void onTimer(uint64_t id, void *context);
    void handOverDue();
    // Under mutex_: a timer for the first held datagram unless one is set
    // or a hand-over is under way (it sets one as it ends).
    void armLocked(int64_t nowMs);

    TimerManager &timers_;
    const Deliver deliver_;
    const std::function<void()> keepOwner_;
    const std::function<void()> releaseOwner_;
    // Held while handing over, and by discard: no hand-over runs after
    // discard returns.
    std::mutex handOverLock_;
    std::mutex mutex_;
    std::deque<Held> held_;
    int64_t lastDueMs_ = 0;
    uint64_t timerId_ = 0;
    bool handingOver_ = false;
    bool ownerKept_ = false;
};
