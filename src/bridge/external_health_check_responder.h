#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/i_external_health_check_notifications.h"

// Lets an outside load balancer see that the daemon is alive: listens on a TCP
// port (every local IPv4 address) and accepts every connection. A successful
// connect is the whole answer; nothing is ever written. Each accepted
// connection is reported to the sink, then either closed at once or kept until
// the client closes it.
//
// Kept connections are bounded: beyond kMaxKeptConnections a new connection
// is closed at once (the connect has answered the probe already), and one on
// which nothing arrives for kIdleTimeoutMs is closed. So a client that opens
// connections and never closes them cannot use up the process's descriptors.
//
// Threads: start and stop belong to one owner thread. "extHcAcceptor" builds
// the listener (retrying failures after 100 ms, growing to once a second) and
// accepts; a failing accept (out of descriptors, say) is retried after the
// same growing pauses and logged at most once a minute. "extHcReader" watches
// kept connections with poll and is the only thread that closes them while
// the responder runs.
class ExternalHealthCheckResponder {
public:
    // Only the low 16 bits of port are used. sink is not owned and may be null.
    ExternalHealthCheckResponder(int32_t port, bool closeImmediately, IExternalHealthCheckNotifications *sink);
    ExternalHealthCheckResponder(const ExternalHealthCheckResponder &) = delete;
    ExternalHealthCheckResponder &operator=(const ExternalHealthCheckResponder &) = delete;
    virtual ~ExternalHealthCheckResponder();

    // Starts both threads; true (also when already running).
    bool start();
    // Stops both threads and closes every socket; nothing when not running.
    void stop();

    // Before start: the IPv4 address to listen on, host byte order (default
    // every local address). Tests listen on loopback.
    void setListenAddress(uint32_t address) { listenAddress_ = address; }
    // The port the listener is bound to now (the configured one, or the
    // system's choice for port 0); 0 while none is bound.
    uint16_t boundPort() const { return boundPort_.load(); }

    // Kept connections (tests and reports).
    size_t connectionCount();
    uint64_t probeCount() const { return probeCount_.load(); }

    // Pauses between listener set-up attempts.
    static constexpr int32_t kRetryStepMs = 100;
    static constexpr int32_t kRetryMaxMs = 1000;
    static constexpr int32_t kReaderPollMs = 1000;
    // Kept connections at most, and how long one may stay silent.
    static constexpr size_t kMaxKeptConnections = 64;
    static constexpr int32_t kIdleTimeoutMs = 60000;
    // A failing accept is logged at most this often.
    static constexpr int64_t kAcceptErrorLogIntervalMs = 60000;

    // Before start: other bounds for kept connections (idle time-out in ms,
    // at least 1).
    void setKeptConnectionLimits(size_t maxConnections, int32_t idleTimeoutMs) {
        maxKeptConnections_ = maxConnections;
        idleTimeoutMs_ = std::max(idleTimeoutMs, 1);
    }

protected:
    // One accept on the listener: the connection, or -1 with errno set.
    // Tests put failures here.
    virtual int acceptConnection(int listener);

private:
    void acceptorThreadMain();
    void readerThreadMain();
    // Keeps the connection, or closes it at once when the list is full.
    void addConnection(int socket);
    void removeConnection(int socket);
    // Shuts down and closes the listener; acceptor thread only.
    void closeListener();
    // Sets up the listener; false (logged) when a step fails.
    bool openListener();
    // Sleeps up to ms, returning early when stop begins.
    void pause(int32_t ms);
    void wakeReader();

    const int32_t port_;
    const bool closeImmediately_;
    IExternalHealthCheckNotifications *const sink_;

    uint32_t listenAddress_ = 0;  // INADDR_ANY
    size_t maxKeptConnections_ = kMaxKeptConnections;
    int32_t idleTimeoutMs_ = kIdleTimeoutMs;
    std::atomic<uint16_t> boundPort_{0};
    std::atomic<bool> running_{false};
    // Written by the acceptor; stop only shuts it down (never closes it), so
    // that a descriptor number is never closed twice or reused under accept.
    std::atomic<int> listener_{-1};
    std::thread acceptorThread_;
    std::thread readerThread_;
    std::atomic<uint64_t> probeCount_{0};

    std::mutex pauseMutex_;
    std::condition_variable pauseCondition_;

    struct KeptConnection {
        int socket;
        int64_t lastActiveMs;  // monotonic; accepted or last received
    };
    std::mutex connectionsMutex_;
    std::vector<KeptConnection> connections_;
    // Written to wake the reader's poll (new connection, stop).
    int wakePipe_[2] = {-1, -1};
};
