#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/i_monotonic_clock.h"
#include "foundation/socket_handle.h"
#include "net/i_datagram_socket_connection.h"
#include "net/receive_buffer_sizer.h"
#include "net/udp_event_loop.h"

// The UDP implementation of IDatagramSocketConnection: one socket receives
// (bound to the receive port and joined to a multicast group, listening for
// broadcast, or bound to the interface's unicast address), a second one sends
// to the transmit address and every additional one.
//
// Threads: the owner calls start/stop and the setters; any thread enqueues.
// Every connection of the process is served by the one UdpEventLoop thread,
// "udpSocketLoop": it opens the sockets, keeps the multicast membership fresh
// on its timer, delivers every datagram to the IPacketReceiver (all receiver
// calls come from it) and reopens after errors with a growing pause. While
// connected, enqueue sends at once on the caller's thread when nothing is
// queued; the queue (at most 1024 items, the oldest dropped) holds what the
// socket would not take and what came before the connection, and the loop
// drains it when the socket is writable. stop and start run their part on the
// loop and wait for it.
class UdpSocketConnection : public IDatagramSocketConnection, private UdpEventLoop::IClient {
public:
    static constexpr size_t kReceiveBufferBytes = 4096;
    static constexpr size_t kMaxQueuedItems = 1024;
    static constexpr int32_t kMaxPauseMs = 30000;
    static constexpr int32_t kPauseStepMs = 1500;
    static constexpr int32_t kMaxSendFailures = 10;
    // Datagrams read per readiness report (one recvmmsg batch, into buffers
    // of the loop thread) before the loop serves the others.
    static constexpr int kReadsPerWake = 16;

    UdpSocketConnection(const char *name, int32_t referencedBufferMode, IPacketReceiver *receiver,
                        uint64_t contextTag);
    // Stops first when still running, then releases what is still queued.
    ~UdpSocketConnection() override;

    bool start() override;
    bool stop() override;
    void enqueue(ReferencedBuffer *buffer) override;
    bool enqueue(IPooledPacket *packet) override;
    bool isQueueEmpty() override;
    int rxSocket() override;
    int txSocket() override;

    // Datagrams longer than the 4096-byte receive buffer, dropped.
    uint64_t oversizedDatagramCount() const { return oversizedDatagrams_.load(); }
    // Zero-length datagrams, dropped.
    uint64_t emptyDatagramCount() const { return emptyDatagrams_.load(); }
    // Items discarded because the send queue was full.
    uint64_t queueOverflowCount() const { return queueOverflows_.load(); }
    // Datagrams that waited longer than the receive wait bound in the
    // kernel's buffer, dropped as read.
    uint64_t staleDatagramCount() const override { return staleDatagrams_.load(std::memory_order_relaxed); }
    // The datagrams every connection of the process dropped for their wait
    // since it started; any thread.
    static uint64_t processStaleDatagramCount() { return processStaleDatagrams_.load(std::memory_order_relaxed); }
    // The receive buffer the kernel gives the socket now, in its own count
    // (0 before the first opening); any thread.
    int32_t receiveBufferBytesNow() const { return rxBufferBytes_.load(std::memory_order_relaxed); }
    // The clock the pause before a reopening is measured on (borrowed; null:
    // the loop's timer on the system's clock). The loop sleeps on a clock
    // given here, so it serves clocks whose sleeps end at once. Set before
    // start.
    void setPauseClock(IMonotonicClock *clock) { pauseClock_ = clock; }
    // When the loop will next look at this connection without a datagram or
    // a stop (steady milliseconds); -1 when it never will (a connected
    // unicast connection). From the owner, while no stop can run.
    int64_t nextTimerMs();
    // Rejoins made because the receive interface's link or address changed.
    uint64_t interfaceRejoinCount() const { return interfaceRejoins_.load(); }
    // Rejoins made at poll time-outs (the periodic renewal of the membership).
    uint64_t periodicRejoinCount() const { return periodicRejoins_.load(); }

    // A quiet multicast connection's poll time-outs, each a wait of pollSecs
    // from the one before, the first beginning at waitStartMs: the number of
    // the first one that finds its rejoin due, with the rejoin period drawn
    // anew at every one of them, in order, as a loop woken at each would
    // draw it. The earlier ones change nothing, so the loop needs to wake
    // only for that one.
    static int quietWaitsUntilRejoin(int64_t waitStartMs, int64_t lastJoinMs, int32_t pollSecs, int32_t rejoinSecs,
                                     const std::function<uint32_t()> &draw);
    // The rejoin period drawn at one poll time-out, in seconds.
    static int32_t rejoinDueSecs(int32_t rejoinSecs, uint32_t drawn);

private:
    struct QueueItem {
        ReferencedBuffer *buffer = nullptr;
        IPooledPacket *packet = nullptr;
    };

    // The steps of the connection's cycle, all on the loop.
    void onLoopReady(int fd, uint32_t events) override;
    void onLoopTimer() override;
    void onLoopInterfaceChange(int index) override;
    void beginOnLoop();
    void finishOnLoop();
    // Closes both sockets, ends the sending side and waits pauseMs (0: none)
    // before the next opening.
    void enterCycle(int32_t pauseMs);
    void tryOpening();
    // Leaves the connected state: the receiver hears of it, then the cycle
    // goes on after pauseMs.
    void exitReadLoop(int32_t pauseMs);
    void readDatagrams();
    // The kernel's count of the receive socket: what its datagrams are
    // charged, its buffer, and the datagrams dropped at a full buffer.
    struct SocketMemory {
        uint32_t held = 0;
        uint32_t buffer = 0;
        uint32_t drops = 0;
    };
    static std::optional<SocketMemory> readSocketMemory(int socket);
    // Asks for a receive buffer of `bytes` as the kernel counts them and
    // reads back what it gave.
    void setReceiveBuffer(int32_t bytes);
    // A window of the receive buffer's sizing ended at a read of readCount
    // datagrams (memory: the count before it).
    void endReceiveWindow(int64_t nowMs, const std::optional<SocketMemory> &memory, int readCount);
    // The poll time-out of a quiet multicast connection: rejoins when due.
    void onQuietTimeout();
    // A new poll wait began at waitStartMs: the timer is set for the
    // time-out that will rejoin, should the connection stay quiet.
    void planQuietWait(int64_t waitStartMs);
    // A datagram came: the wait begins again.
    void noteActivity(int64_t now);
    // Leaves and joins the group again; false when that failed and the read
    // loop was left.
    bool rejoinMcGroup(int64_t now);
    // A connected multicast connection hears of its interface's changes.
    void watchInterfaceChanges();
    int32_t errorPause();
    // false when the loop cannot watch the transmit socket.
    bool openSending();
    // Under txLock_: asks the loop for a writable report of the transmit
    // socket (it also wakes the loop for a restart).
    void armWritable();
    // Sends what is queued until the socket would block.
    void flushQueue();
    // Opens both sockets; false with `failure` set.
    bool openSockets(std::string &failure);
    int32_t computePollSecs();
    // Resolves the addresses start() works with; false with `problem` set
    // and `lasting` telling whether any later start could do better.
    bool resolveAddresses(std::string &problem, bool &lasting);
    // true when the item was taken: sent, or queued.
    bool internalEnqueue(QueueItem item, bool atFront);
    enum class SendOutcome { sent, wouldBlock, failed };
    // Sends the item to the target, then to every additional address.
    // Under txLock_. With MSG_DONTWAIT among the flags, a full socket buffer
    // answers wouldBlock and leaves the item with the caller (not released,
    // not logged); otherwise the item is released. A failed send (refused by
    // the socket) writes a held-back line; copies the socket refused are
    // added to copiesFailed.
    SendOutcome internalSend(const QueueItem &item, int extraFlags, uint32_t &copiesFailed);
    // Sends the item at once on the enqueuing thread when the connection is
    // up and nothing is queued: sent, failed (released), or wouldBlock when
    // it is left for the queue.
    SendOutcome trySendDirectly(const QueueItem &item);
    // Tells the receiver of datagrams taken but not sent; never under a lock
    // of this connection.
    void reportSendFailures(size_t datagrams);
    // The held-back lines of a refused send (error: its errno, 0 for a
    // datagram sent in part), a refused copy, and a queue overflow (which
    // also counts and releases the dropped item). Out of line and cold, so
    // that the send path that succeeds carries none of their code.
    [[gnu::cold, gnu::noinline]] void noteSendRefused(int error);
    [[gnu::cold, gnu::noinline]] void noteCopyRefused(const AdditionalTxAddress &extra, int error);
    [[gnu::cold, gnu::noinline]] void noteQueueOverflow(const QueueItem &dropped);
    // Under queueLock_, after every change of sendQueue_.
    void noteQueueStateLocked() { queueHoldsItems_.store(!sendQueue_.empty(), std::memory_order_release); }
    // Under txLock_: counts a failed send; at the limit schedules the restart
    // and answers true.
    bool countSendFailure();
    void stopSending();
    // Releases every queued item; answers how many there were.
    size_t clearQueue();
    bool internalJoinMcGroup();
    bool internalLeaveMcGroup();
    bool isMulticastRx() const;
    void closeSockets();
    // SO_REUSEADDR on the transmit socket and, when it will send, its source
    // port bound away from the ports claimed in this process. false when the
    // option (or a fresh socket) cannot be had.
    bool chooseTransmitSourcePort();
    void releaseItem(const QueueItem &item);
    uint32_t random32();
    void deliver(const unsigned char *bytes, size_t length, const sockaddr_storage &source, int64_t socketWaitNs);
    bool isOwnOrForeign(const sockaddr_storage &source, const sockaddr_storage &destination);

    SocketHandle rxSocket_;
    SocketHandle txSocket_;
    int32_t family_ = -1;
    sockaddr_storage interfaceAddress_{};
    ip_mreq membershipV4_{};
    ipv6_mreq membershipV6_{};
    int32_t sendFailureCount_ = 0;
    UdpEventLoop *loop_ = nullptr;
    IMonotonicClock *pauseClock_ = nullptr;
    // The receive port claimed from start to stop, and the transmit socket's
    // source port claimed while it is open (0: none).
    uint16_t claimedRxPort_ = 0;
    uint16_t claimedTxPort_ = 0;
    // Where the connection is in its cycle; loop only.
    enum class Phase { idle, pausing, connected };
    Phase phase_ = Phase::idle;
    int32_t backoff_ = 0;
    int32_t pollSecs_ = 0;
    // When the current poll wait began: the last readable report of the
    // receive socket or the last time-out; loop only.
    int64_t lastActivityMs_ = 0;
    // The timer stands for a planned rejoin: set when it was planned from a
    // quiet wait, cleared by the next datagram. quietPlanWaits_ is the
    // number of poll waits it spans.
    bool quietPlanned_ = false;
    int quietPlanWaits_ = 0;
    bool rxWatched_ = false;
    // The sending side is open (a transmit destination exists and the
    // connection is up); loop only.
    bool sending_ = false;
    // The transmit socket's key in the loop, 0 while not watched; under
    // txLock_.
    uint64_t txWatchKey_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> restartRequested_{false};
    std::mutex queueLock_;
    // Guards the transmit socket's use (sends, closing), directSendOpen_ and
    // txWatchKey_, and orders direct sends after the item the loop has in
    // hand.
    // Taken before queueLock_ where both are held.
    std::mutex txLock_;
    bool directSendOpen_ = false;
    std::deque<QueueItem> sendQueue_;
    // Whether sendQueue_ holds anything, written under queueLock_ after each
    // change: a direct send (under txLock_) reads it instead of taking
    // queueLock_ once more per datagram.
    std::atomic<bool> queueHoldsItems_{false};
    sockaddr_storage txSocketAddress_{};
    int32_t txSocketAddressLength_ = 0;
    // "address:port" of the target as log lines name it; set by start.
    std::string txTargetText_;
    // The transmit socket is connected to txSocketAddress_: sends name no
    // address, and for a unicast target the kernel uses the route it keeps
    // with the socket instead of looking one up for every datagram (it
    // looks up a multicast route every time either way). Written on the
    // loop while directSendOpen_ is false.
    bool txConnected_ = false;
    std::string interfaceAddressText_;
    int32_t rxAddressType_ = 0;
    int32_t txAddressType_ = 0;
    int64_t lastJoinMs_ = 0;
    // The receive interface's index while connected (multicast); loop only.
    int interfaceIndex_ = 0;
    std::atomic<uint64_t> interfaceRejoins_{0};
    std::atomic<uint64_t> periodicRejoins_{0};
    bool rxBroadcast_ = false;
    bool txBroadcast_ = false;
    std::atomic<uint64_t> oversizedDatagrams_{0};
    std::atomic<uint64_t> emptyDatagrams_{0};
    std::atomic<uint64_t> queueOverflows_{0};
    std::atomic<uint64_t> staleDatagrams_{0};
    static std::atomic<uint64_t> processStaleDatagrams_;
    // The receive buffer's sizing while a wait bound asks for it (made at
    // each opening); loop only, but for what the kernel gives.
    std::optional<ReceiveBufferSizer> rxSizer_;
    int64_t rxWindowEndMs_ = 0;
    uint64_t rxWindowDatagrams_ = 0;
    uint32_t rxDropsSeen_ = 0;
    uint64_t rxStaleSeen_ = 0;
    uint32_t rxTruesize_ = ReceiveBufferSizer::kAssumedTruesizeBytes;
    bool rxLimitSaid_ = false;
    std::atomic<int32_t> rxBufferBytes_{0};
    int64_t lastOversizeLogMs_ = -1;
    int64_t lastEmptyLogMs_ = -1;
};
