#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

// Ends the timeline queries of one store at once when its engine stops, so
// that the stop waits for none of them: a query still waiting for the writes
// queued before it stops waiting, a built query stops between two rows or
// within SQLite's step, and a raw statement's caller is answered at once
// (its thread, interrupted, ends on its own like one answered at its
// deadline). Once stopped it stays stopped: a query that begins later is
// answered at once too. Any thread may use it.
class QueryStop {
public:
    // The answer of a query the stop ended.
    static constexpr const char *kAnswer = "query stopped: the engine stopped";

    QueryStop() = default;
    QueryStop(const QueryStop &) = delete;
    QueryStop &operator=(const QueryStop &) = delete;

    // Marks the queries stopped and calls the wake of every Waiting alive.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // While it lives, a stop calls wake, once, on the stopping thread; made
    // after the stop, it calls wake at once. A waiter makes it before it
    // looks at stopped() under its own lock and waits, and wake takes that
    // lock and notifies, so no stop is missed. wake runs under the stop's
    // lock: it may take the waiter's lock, and the waiter must not make or
    // destroy a Waiting while it holds that lock. A null stop does nothing.
    class Waiting {
    public:
        Waiting(QueryStop *stop, std::function<void()> wake);
        ~Waiting();
        Waiting(const Waiting &) = delete;
        Waiting &operator=(const Waiting &) = delete;

    private:
        QueryStop *stop_;
        std::list<std::function<void()>>::iterator entry_;
    };

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    // Under mutex_: the wakes of the Waitings alive.
    std::list<std::function<void()>> wakes_;
};
