/*
 * Answers TCP health probes with two threads that hand sockets over through connections_. The
 * acceptor builds the listener, reports each accepted connection to the sink, then closes it or
 * adds it to the list; the reader polls copies of that list and closes what has ended or gone
 * silent. running_ is the stop signal for both, and since a thread may be asleep when it changes,
 * stop also wakes each possible wait: the pause condition, the accept and the reader's poll.
 * Sockets still kept are closed only after both threads are joined.
 */
#include "bridge/external_health_check_responder.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>

#include "foundation/i_logger.h"
#include "foundation/network_utils.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "platform/thread_start.h"

namespace {
constexpr const char *kTag = "ExternalHealthCheckResponder";
constexpr uint64_t kProbesPerLogLine = 10;

// shutdown ends the connection itself, and on a listener it also wakes a thread blocked in accept;
// close alone only gives up the descriptor.
void closeSocket(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}
}  // namespace

// The mask wraps instead of rejecting: 65616 becomes 80, and -1 becomes 65535.
ExternalHealthCheckResponder::ExternalHealthCheckResponder(int32_t port, bool closeImmediately,
                                                           IExternalHealthCheckNotifications *sink)
    : port_(port & 0xFFFF), closeImmediately_(closeImmediately), sink_(sink) {}

// A subclass that overrides acceptConnection has to call stop itself beforehand: its own part is
// already gone when this runs, while the acceptor may still be making that call.
ExternalHealthCheckResponder::~ExternalHealthCheckResponder() { stop(); }

bool ExternalHealthCheckResponder::start() {
    if (running_.load()) {
        return true;
    }
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "{%p} starting on port %d", static_cast<void *>(this), port_);
    }
    // Non-blocking on both ends: the reader drains until read fails, and a writer must not wait on
    // a full pipe. Without a pipe the responder still works, but the reader notices changes only
    // when its poll times out.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe_[0] = wakePipe_[1] = -1;
    }
    // Set before the threads exist, because their loops end as soon as they see false.
    running_.store(true);
    std::string why;
    if (!startThread(acceptorThread_, ThreadClass::normal, "extHcAcceptor", [this] { acceptorThreadMain(); }, &why) ||
        !startThread(readerThread_, ThreadClass::normal, "extHcReader", [this] { readerThreadMain(); }, &why)) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "{%p} cannot start (%s)", static_cast<void *>(this), why.c_str());
        }
        // Needs running_ still true, or it would return at once and leave the first thread
        // unjoined when only the second failed to start.
        stop();
        return false;
    }
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "{%p} started", static_cast<void *>(this));
    }
    return true;
}

void ExternalHealthCheckResponder::stop() {
    if (!running_.load()) {
        return;
    }
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "{%p} stopping", static_cast<void *>(this));
    }
    {
        // Cleared under the mutex that pause holds while it tests the flag. Otherwise the notify
        // could fall between that test and the wait, and the pause would run its full length.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        running_.store(false);
    }
    pauseCondition_.notify_all();
    // Ends a blocking accept; the acceptor closes the descriptor itself.
    int listener = listener_.load();
    if (listener >= 0) {
        ::shutdown(listener, SHUT_RDWR);
    }
    wakeReader();
    if (acceptorThread_.joinable()) {
        acceptorThread_.join();
    }
    if (readerThread_.joinable()) {
        readerThread_.join();
    }
    {
        // Both threads have ended, so closing here cannot pull a descriptor from under the
        // reader's poll.
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (const KeptConnection &kept : connections_) {
            closeSocket(kept.socket);
        }
        connections_.clear();
    }
    // Closed after the joins, since the reader polls one end and the acceptor writes to the other
    // through addConnection. The -1 keeps a later wakeReader from writing to a reused number.
    for (int &end : wakePipe_) {
        if (end >= 0) {
            ::close(end);
            end = -1;
        }
    }
    if (log != nullptr && log->isLoggable(kLogDebug)) {
        log->debug(kTag, "{%p} stopped", static_cast<void *>(this));
    }
}

size_t ExternalHealthCheckResponder::connectionCount() {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    return connections_.size();
}

void ExternalHealthCheckResponder::addConnection(int socket) {
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        auto same = [socket](const KeptConnection &kept) { return kept.socket == socket; };
        if (std::find_if(connections_.begin(), connections_.end(), same) != connections_.end()) {
            return;
        }
        if (connections_.size() >= maxKeptConnections_) {
            // Only the reader closes kept sockets, so a full list refuses the
            // newcomer rather than evicting one the reader may be polling.
            closeSocket(socket);
            return;
        }
        connections_.push_back(KeptConnection{socket, Utils::steadyNowMs()});
    }
    // The reader is polling a copy made before this socket was added; without the wake it would
    // not watch it until that poll ends.
    wakeReader();
}

void ExternalHealthCheckResponder::removeConnection(int socket) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [socket](const KeptConnection &kept) { return kept.socket == socket; });
    if (it != connections_.end()) {
        // Close and erase share one lock. If the entry outlived the close, accept could return the
        // same number and addConnection would drop the new connection as a duplicate.
        closeSocket(socket);
        connections_.erase(it);
    }
}

void ExternalHealthCheckResponder::closeListener() {
    boundPort_.store(0);
    // The exchange hands the descriptor to one caller only, so repeated calls close it once.
    int listener = listener_.exchange(-1);
    if (listener >= 0) {
        closeSocket(listener);
    }
}

void ExternalHealthCheckResponder::wakeReader() {
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        // A failed write on a full pipe loses nothing: the bytes already in it will wake the
        // reader.
        ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
        (void)ignored;
    }
}

void ExternalHealthCheckResponder::pause(int32_t ms) {
    if (ms <= 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

bool ExternalHealthCheckResponder::openListener() {
    ILogger *log = processLog();
    void *self = static_cast<void *>(this);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "{%p} socket() on port %d failed", self, port_);
        }
        return false;
    }
    // Published first, then running_ is checked, while stop clears running_ first and then reads
    // listener_. Whichever way the two interleave, at least one side sees the other.
    listener_.store(socket);
    // stop may have looked at the listener just before it was published.
    if (!running_.load()) {
        closeListener();
        return false;
    }
    // Has to precede bind. Connections closed from this end linger in TIME_WAIT and could
    // otherwise make a rebind of the same port fail.
    if (!Utils::setSocketReuseAddress(socket, true)) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "{%p} setsockopt() on port %d failed", self, port_);
        }
        closeListener();
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(listenAddress_);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "{%p} bind() on port %d failed", self, port_);
        }
        closeListener();
        return false;
    }
    // The kernel completes connects for queued connections, so a probe can succeed before the
    // acceptor gets round to accepting it.
    if (::listen(socket, 5) != 0) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "{%p} listen() on port %d failed", self, port_);
        }
        closeListener();
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&bound), &length) == 0) {
        boundPort_.store(ntohs(bound.sin_port));
    }
    return true;
}

void ExternalHealthCheckResponder::acceptorThreadMain() {
    ILogger *log = processLog();
    void *self = static_cast<void *>(this);
    probeCount_.store(0);
    // The pause before the listener is rebuilt after accept failed; it grows
    // while accept keeps failing, so that a lasting failure (no descriptors
    // left) neither spins nor floods the log.
    int32_t acceptFailureDelayMs = 0;
    int64_t lastAcceptErrorLogMs = 0;
    bool acceptErrorLogged = false;
    while (running_.load()) {
        // Set-up retries go on from the accept delay. On a fresh start the attempts wait 0, 100,
        // 200 and so on up to 1000 ms; after three accept failures in a row the first waits 300
        // ms, the next 400.
        int32_t delayMs = acceptFailureDelayMs;
        for (;;) {
            pause(delayMs);
            if (!running_.load()) {
                break;
            }
            // The old listener must go before the new bind, which would otherwise find the port
            // taken; it also gives back a descriptor when those have run out.
            closeListener();
            if (openListener()) {
                break;
            }
            delayMs = std::min(delayMs + kRetryStepMs, kRetryMaxMs);
        }
        // Looks at running_ again before accepting, so a stop that arrived during set-up ends the
        // loop here.
        while (running_.load()) {
            int connection = acceptConnection(listener_.load());
            if (connection < 0) {
                const int64_t now = Utils::steadyNowMs();
                // The flag marks "never logged". With only the zero start value, a first failure
                // at clock time 5000 would count as 5 s after a previous line and be suppressed.
                const bool logDue = !acceptErrorLogged || now - lastAcceptErrorLogMs >= kAcceptErrorLogIntervalMs;
                // An accept that fails because stop shut the listener down is not an error and is
                // not logged.
                if (running_.load() && logDue) {
                    acceptErrorLogged = true;
                    lastAcceptErrorLogMs = now;
                    if (log != nullptr && log->isLoggable(kLogError)) {
                        log->error(kTag, "{%p} accept() on port %d failed", self, port_);
                    }
                }
                acceptFailureDelayMs = std::min(acceptFailureDelayMs + kRetryStepMs, kRetryMaxMs);
                break;
            }
            acceptFailureDelayMs = 0;
            if (sink_ != nullptr) {
                // Runs on the acceptor thread, so a slow sink holds up the next accept.
                sink_->onExternalHealthCheck();
            }
            const uint64_t count = probeCount_.fetch_add(1) + 1;
            if (count % kProbesPerLogLine == 0 && log != nullptr && log->isLoggable(kLogDebug)) {
                log->debug(kTag, "{%p} %llu health checks on port %d so far", self,
                           static_cast<unsigned long long>(count), port_);
            }
            if (closeImmediately_) {
                closeSocket(connection);
            } else {
                addConnection(connection);
            }
        }
    }
    closeListener();
}

int ExternalHealthCheckResponder::acceptConnection(int listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void ExternalHealthCheckResponder::readerThreadMain() {
    std::vector<int> copy;
    std::vector<pollfd> watched;
    std::vector<int> marked;
    std::vector<int> active;
    // Polls no longer than the idle time-out, so that a short one is noticed in time: a limit of
    // 200 ms gives a 200 ms poll, the default 60000 a 1000 ms one.
    const int32_t pollMs = std::min(kReaderPollMs, idleTimeoutMs_);
    while (running_.load()) {
        copy.clear();
        {
            // Copied so that the poll runs without the lock and addConnection never waits for it.
            // The numbers stay valid meanwhile because no other thread closes kept sockets before
            // this one is joined.
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            for (const KeptConnection &kept : connections_) {
                copy.push_back(kept.socket);
            }
        }
        watched.clear();
        if (wakePipe_[0] >= 0) {
            watched.push_back(pollfd{wakePipe_[0], POLLIN, 0});
        }
        for (int socket : copy) {
            watched.push_back(pollfd{socket, POLLIN, 0});
        }
        // With nothing to poll, pause is used because stop can cut it short.
        if (copy.empty() && wakePipe_[0] < 0) {
            pause(kReaderPollMs);
            continue;
        }
        int ready = ::poll(watched.data(), watched.size(), pollMs);
        marked.clear();
        active.clear();
        // A time-out or a failed poll skips the events, but the idle check below still runs.
        for (size_t i = 0; ready > 0 && i < watched.size(); ++i) {
            const pollfd &entry = watched[i];
            if (entry.revents == 0) {
                continue;
            }
            if (entry.fd == wakePipe_[0]) {
                char drain[64];
                while (::read(wakePipe_[0], drain, sizeof(drain)) > 0) {
                }
                continue;
            }
            if ((entry.revents & (POLLERR | POLLNVAL)) != 0) {
                marked.push_back(entry.fd);
                continue;
            }
            // Whatever a client sends is read and dropped; 0 is its close.
            char discard[256];
            // Accepted sockets are blocking, hence MSG_DONTWAIT. Data beyond 256 bytes keeps the
            // socket readable and is taken in later rounds.
            ssize_t received = ::recv(entry.fd, discard, sizeof(discard), MSG_DONTWAIT);
            if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                marked.push_back(entry.fd);
            } else if (received > 0) {
                active.push_back(entry.fd);
            }
        }
        {
            // Silent connections past the time-out join the closed ones.
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            // Read under the lock, as addConnection does, so no entry is stamped later than now. A
            // connection last active at 5000 with the default limit is marked in the first round
            // at or after 65000.
            const int64_t now = Utils::steadyNowMs();
            for (KeptConnection &kept : connections_) {
                if (std::find(active.begin(), active.end(), kept.socket) != active.end()) {
                    kept.lastActiveMs = now;
                } else if (now - kept.lastActiveMs >= idleTimeoutMs_) {
                    marked.push_back(kept.socket);
                }
            }
        }
        // Each once: a number closed twice could already belong to a newer connection.
        std::sort(marked.begin(), marked.end());
        marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
        // Outside the block above, because removeConnection takes the same non-recursive mutex.
        for (int socket : marked) {
            removeConnection(socket);
        }
    }
}
