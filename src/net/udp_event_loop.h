#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// One epoll loop on one thread, "udpSocketLoop", serving the sockets of every
// started UdpSocketConnection of a network namespace (a process normally uses
// one, so it has one loop): readiness of a watched descriptor and
// one timer per client are handed to the client on the loop thread. A
// thousand connections thus cost one thread, not two threads each, and an
// idle connection costs nothing until one of its sockets or its timer is due.
//
// Threads: watch, unwatch, setTimer and cancelTimer run on the loop only (a
// client calls them from its callbacks or through runAndWait); rewatch and
// runAndWait may be called from any thread. Level-triggered: a client that
// reads only part of what is pending is called again on the next pass, after
// every other ready descriptor, so a flooded socket cannot starve the others.
class UdpEventLoop {
public:
    class IClient {
    public:
        virtual ~IClient() = default;
        // Runs on the loop: the watched descriptor is ready (epoll events).
        virtual void onLoopReady(int fd, uint32_t events) = 0;
        // Runs on the loop: the client's timer is due; it is no longer set.
        virtual void onLoopTimer() = 0;
        // Runs on the loop, for a client that watches interfaces: a link or
        // an address of the interface with this index changed (0: of some
        // interface, the changes were too many to tell which).
        virtual void onLoopInterfaceChange(int) {}

    private:
        friend class UdpEventLoop;
        // The client's timer, kept here so that setting it finds the old one
        // without a lookup; -1 when none. Loop only.
        int64_t loopTimerDueMs_ = -1;
    };

    // The loop of the calling thread's network namespace, started by the
    // first user there (its thread then opens sockets in that namespace);
    // null (and errno set) when its epoll or eventfd descriptor cannot be
    // had. Each acquire is matched by one release; the loop ends with its
    // last user.
    static UdpEventLoop *acquire();
    static void release(UdpEventLoop *loop);

    // Loop only. Answers the key for rewatch, 0 when epoll refused.
    uint64_t watch(int fd, uint32_t events, IClient *client);
    // Loop only; before the descriptor is closed.
    void unwatch(int fd);
    // Any thread: new events for a watched descriptor (its key from watch).
    bool rewatch(int fd, uint64_t key, uint32_t events);

    // Loop only. One timer per client; setting it again moves it. A timer
    // due kCoalesceFromMs or more ahead is moved on to the next multiple of
    // kCoalesceStepMs, so that far timers due close together (thousands of
    // connections' rejoins) share one wake-up; no timer fires before its
    // due time. A quarter second on waits of whole seconds: rejoins that run
    // back to back find the interface's membership list in cache, which makes
    // each several times cheaper in the kernel than one run alone.
    static constexpr int64_t kCoalesceFromMs = 2000;
    static constexpr int64_t kCoalesceStepMs = 250;
    // Timers run per pass at most; the others due wait for the next pass,
    // after the ready sockets have been read.
    static constexpr int kMaxTimersPerPass = 64;
    void setTimer(IClient *client, int64_t dueMs);
    void cancelTimer(IClient *client);
    // Loop only: the client's timer (due time in steady milliseconds, as
    // coalesced), or -1.
    int64_t timerOf(IClient *client) const;

    // Loop only. The client hears of link and address changes of the
    // namespace's interfaces (one routing netlink socket for the loop, opened
    // with the first watcher) until it stops watching. false when the
    // socket cannot be had.
    bool watchInterfaces(IClient *client);
    void unwatchInterfaces(IClient *client);

    // Loop only: a client read n datagrams and handed them on; full: its
    // read filled its whole batch, so more is waiting. The loop runs in the
    // clock's class at engineMainQ's own priority, where a ready thread of
    // that priority waits for the running one to block or yield. A pass
    // that left datagrams waiting, or that handed on kYieldAfterDatagrams
    // or more, ends by yielding: engineMainQ then works through that batch
    // (what the pass read, at most kMaxEventsPerPass sockets' worth) before
    // the loop reads again, so a load that never lets the loop block still
    // moves in bounded batches on a shared core. The count is what decides
    // once the sockets' buffers are small: a full socket then holds fewer
    // datagrams than a read takes, so no read fills its batch.
    void noteDatagramsRead(int n, bool full) {
        readThisPass_ += n;
        backlog_ = backlog_ || full;
    }
    static constexpr int kMaxEventsPerPass = 256;
    static constexpr int kYieldAfterDatagrams = 256;
    // Passes that ended by yielding; any thread.
    uint64_t yieldCount() const { return yields_.load(std::memory_order_relaxed); }

    // Runs fn on the loop and returns once it has run; runs it at once when
    // called on the loop.
    void runAndWait(const std::function<void()> &fn);
    static bool isLoopThread();

private:
    struct Watched {
        IClient *client = nullptr;
        uint32_t generation = 0;
    };
    struct Pending {
        const std::function<void()> *fn = nullptr;
        bool done = false;
    };

    UdpEventLoop(int epoll, int wakeup, uint64_t space);
    ~UdpEventLoop();
    void run();
    void wake();
    void runDueTimers();
    void runPending();
    void readInterfaceChanges();

    const int epoll_;
    const int wakeup_;
    const uint64_t space_;
    // Users, under the registry's lock.
    int users_ = 0;
    std::atomic<bool> ending_{false};
    // Set when the loop's last user was on the loop itself: the thread then
    // frees the loop as it ends, nobody joins it.
    std::atomic<bool> freesItself_{false};
    std::thread thread_;
    // Loop only; see noteDatagramsRead.
    bool backlog_ = false;
    int readThisPass_ = 0;
    std::atomic<uint64_t> yields_{0};
    uint32_t nextGeneration_ = 0;
    std::unordered_map<int, Watched> watched_;
    std::set<std::pair<int64_t, IClient *>> timers_;
    // The routing netlink socket (-1 until the first interface watcher) and
    // the watchers; loop only.
    int netlink_ = -1;
    std::set<IClient *> interfaceWatchers_;
    std::mutex pendingLock_;
    std::condition_variable pendingDone_;
    std::vector<Pending *> pending_;
};
