// The relay link's reader thread: it owns the connection from start to stop.
// It picks the server (rollover), paces the attempts (network wait, back-off
// and security pauses), connects over TCP and TLS, reads frames and posts
// each to "leafQ", and reports every step to the link's target.
//
// The socket is non-blocking from the connect on: every wait is a poll of at
// most 100 ms, so that a stop, a lost network or a silent server is noticed
// promptly. Only this thread closes the socket; others shut it down to wake it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/async_address_resolver.h"
#include "foundation/i_monotonic_clock.h"
#include "foundation/network_utils.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "media/pool_shortage_log.h"
#include "platform/platform.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "relay/relay_frame_assembler.h"
#include "relay/ssl_entry_guard.h"
#include "relay/web_socket_frames.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_errors.h"
#include "shared/crypto_setup.h"

namespace {

constexpr char kKeyingLabel[] = "QDLSXLVHX-fmpsoqhm-igypz";
// Longest single wait of the reader, so that flags are seen soon.
constexpr int kPollStepMs = 100;

// Waits for one event for at most 100 ms: a limit of 250 gives 100, 30 gives 30, and -5 gives 0,
// since a negative timeout would make poll() wait forever. The result is 1 when the socket has
// something to report, which includes errors and hang-ups, 0 when the time is up and -1 on
// failure.
int pollOnce(int fd, short events, int64_t limitMs) {
    pollfd p{fd, events, 0};
    const int waitMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(kPollStepMs, limitMs)));
    return poll(&p, 1, waitMs);
}

// ", openssl=" and the queued errors, or nothing.
struct SslErrorSuffix {
    // The errors are read when the object is made, so it has to be created right after the failing
    // call. The text is kept for as long as the pointers handed to the log are needed.
    explicit SslErrorSuffix(const SSL *session = nullptr) : text(Leaf::sslErrorText(session)) {}
    const char *prefix() const { return text.empty() ? "" : ", openssl="; }
    const char *errors() const { return text.c_str(); }
    std::string text;
};

}  // namespace

// Runs one round of the loop for each connection attempt: clean up, choose the server, wait out
// network loss and pauses, connect, read until the end, tear down. A step that fails uses
// continue, which leads back to the cleanup at the top, or out of the loop after a stop. Changes
// to the streamer and to connection state are run on "leafQ" and waited for, so this thread goes
// on only when they are done.
void Leaf::readerThread() {
    blockBrokenPipeSignal();
    currentPause_.store(0);
    RelayFrameAssembler assembler;
    WebSocketFrameDecoder decoder;
    readerStarted_.notify();
    securityError_.store(false);

    // Without a positive setting the period is 10 seconds; a setting of 3 gives 3000 ms. The value
    // is widened before the multiplication so that a large setting cannot overflow 32 bits.
    const int64_t rolloverMs = cluster_.rolloverSecs > 0 ? static_cast<int64_t>(cluster_.rolloverSecs) * 1000 : 10000;
    rolloverMs_ = rolloverMs;
    pendingFailback_ = -1;
    nextFailbackProbeMs_ = -1;
    size_t index = 0;
    // Entry 0 is used without a test, so the list must hold at least one server before this thread
    // starts.
    makeTrackerCurrent(0);
    trackers_[0]->rolloverDeadlineMs = clockMs() + rolloverMs;

    while (readerRunning_.load()) {
        // The flags go down before the objects they stand for are released. The release itself has
        // to come before every attempt, because prepareContexts() stores a new context in
        // tlsContext_ without freeing an old one.
        connected_.store(false);
        transportReady_.store(false);
        releaseTlsObjects();
        closeSocket();
        // On "leafQ": no media task may use the streamer while it goes.
        queue_.submitAndWait("readerThread", [this] { removeStreamer(); });
        const int64_t attemptStart = clockMs();

        // A failback chosen during the last connection is taken up here, once that connection is
        // gone. The request is cleared as it is taken, so it moves the link just once.
        if (pendingFailback_ >= 0 && static_cast<size_t>(pendingFailback_) < trackers_.size()) {
            index = static_cast<size_t>(pendingFailback_);
            pendingFailback_ = -1;
            makeTrackerCurrent(index);
            // The new deadline lies after attemptStart, which was read earlier, so the rollover
            // test below cannot move the link off this server in the same round.
            trackers_[index]->rolloverDeadlineMs = clockMs() + rolloverMs;
            failbackProbeIntervalMs_ = failbackIntervalMs(static_cast<uint64_t>(rolloverMs));
            // Probing goes on only while a more preferred server is left to look for; at index 0
            // there is none, and -1 turns it off.
            nextFailbackProbeMs_ = index > 0 && cluster_.connectionStrategy == 1
                                       ? clockMs() + static_cast<int64_t>(failbackProbeIntervalMs_)
                                       : -1;
            LeafLog::info("{%p} failback switching to cluster ZP index %zd", static_cast<void *>(this),
                          static_cast<ssize_t>(index));
        }
        // The deadline is not renewed by failed attempts, so a server can be tried several times
        // within its period before the link moves on. A redirect in use is handled by the next
        // branch instead.
        if (trackers_.size() >= 2 && !trackers_[index]->redirect.inUse &&
            attemptStart >= trackers_[index]->rolloverDeadlineMs) {
            // Strategy 1 rolls over like 0; its failback probes (checkFailback)
            // bring the link back to a more preferred server once it answers.
            if (cluster_.connectionStrategy == 0 || cluster_.connectionStrategy == 1) {
                // The list is walked as a ring: with three servers, index 2 is followed by (2 + 1)
                // % 3 = 0. Under any other strategy the index stays, but the deadline, the
                // security error and the pause below still start afresh.
                index = (index + 1) % trackers_.size();
            }
            makeTrackerCurrent(index);
            trackers_[index]->rolloverDeadlineMs = clockMs() + rolloverMs;
            securityError_.store(false);
            currentPause_.store(0);
        } else if (trackers_[index]->redirect.inUse && attemptStart >= trackers_[index]->rolloverDeadlineMs) {
            // A redirect target that stays out of reach is given up; the
            // tracker goes back to where it was configured to connect.
            ZpTracker &redirected = *trackers_[index];
            LeafLog::info("{%p} redirect to %s://%s:%d not reached for %lld ms - back to %s://%s:%d",
                          static_cast<void *>(this), redirected.protocolName(), redirected.logHost().c_str(),
                          redirected.port(), static_cast<long long>(rolloverMs),
                          protocolName(redirected.configured.protocol),
                          Utils::logSafe(redirected.configured.host).c_str(), redirected.configured.port);
            {
                // The redirect fields are also read under currentMutex_ elsewhere, so they are
                // cleared under it. The log line above is written first because it still needs the
                // target's name and port.
                std::lock_guard<std::mutex> lock(currentMutex_);
                redirected.clearRedirect();
            }
            redirected.rolloverDeadlineMs = clockMs() + rolloverMs;
        }
        currentIndex_ = index;
        ZpTracker &tracker = *trackers_[index];
        const std::string shownSni = Utils::logSafe(tracker.entry.sni);
        const char *sni = shownSni.c_str();

        // The security pause replaces whatever back-off was due. This function clears the flag
        // only on rollover or after a complete connect, so repeated attempts at the same server
        // keep getting this pause.
        if (securityError_.load()) {
            currentPause_.store(securityPauseMs());
            LeafLog::error("{%p} security error detected - pausing for %ld milliseconds ", static_cast<void *>(this),
                           static_cast<long>(currentPause_.load()));
        }

        if (readerRunning_.load() && !networkAvailable()) {
            LeafLog::debug("{%p} no network is available - waiting", static_cast<void *>(this));
            // The first argument is the length of the pause, 0 here because the wait for a network
            // has no known end. The second tells the target the kind of wait: 1 for the network, 2
            // for the back-off below.
            notifyPausing(0, 1);
            while (readerRunning_.load() && !networkAvailable()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
            }
            if (!readerRunning_.load()) {
                notifyDisconnected(3);
                continue;
            }
        }

        const int32_t pauseMs = currentPause_.load();
        if (pauseMs > 0) {
            pauseShortCut_.store(false);
            LeafLog::debug("{%p} pause for %ld before next connection attempt", static_cast<void *>(this),
                           static_cast<long>(pauseMs));
            notifyPausing(pauseMs, 2);
            // The end is fixed once, so the short sleeps do not add up their inaccuracies. The
            // cast matters: 3000 ms is 3,000,000,000 ns, more than 32 bits can hold with a sign.
            const int64_t endNs = clock_->nowNs() + static_cast<int64_t>(pauseMs) * 1000000;
            int64_t leftMs = pauseMs;
            bool stopped = false;
            while (true) {
                // A pause of 250 ms is slept in steps that end near 100, 200 and 250 ms. The flags
                // are looked at before each step, so a stop, a lost network or a short cut takes
                // effect within about 100 ms.
                if (!networkAvailable() || pauseShortCut_.load()) break;
                if (!readerRunning_.load()) {
                    stopped = true;
                    break;
                }
                leftMs = (endNs - clock_->nowNs()) / 1000000;
                if (leftMs < 1) break;
                clock_->sleepUntilNs(std::min<int64_t>(endNs, clock_->nowNs() + int64_t{kPollStepMs} * 1000000));
            }
            if (stopped) {
                notifyDisconnected(3);
                continue;
            }
            // The pause itself is left unchanged, so unless a rollover clears it, the next round
            // first waits for the network and then pauses again.
            if (!networkAvailable()) {
                notifyDisconnected(1);
                continue;
            }
            // Time left over means that the pause was cut short. The figure comes from the last
            // step of the loop, so it can be up to about 100 ms too high.
            if (leftMs > 0) {
                LeafLog::info(
                    "{%p} reconnect pause was short-circuited likely because network was restablished, saved %ld "
                    "milliseconds",
                    static_cast<void *>(this), static_cast<long>(leftMs));
            }
        }

        // The flags may have changed since they were last tested, and a round without a pause has
        // not tested them again at all. A stop is reported as 3, a lost network as 1.
        if (!readerRunning_.load() || !networkAvailable()) {
            notifyDisconnected(readerRunning_.load() ? 1 : 3);
            continue;
        }

        LeafLog::debug("{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'",
                       static_cast<void *>(this), tracker.protocolName(), tracker.logHost().c_str(), tracker.port(),
                       Utils::logSafe(tracker.entry.host.address).c_str(), tracker.entry.host.port, sni);
        // The target has not been told of an attempt yet, so nothing is reported for this failure.
        // Every false return has set securityError_, which the next round turns into a pause.
        if (!prepareContexts(tracker)) continue;

        notifyConnecting();
        LeafLog::debug("{%p} trying zp connection to %s://%s:%d, SNI='%s'", static_cast<void *>(this),
                       tracker.protocolName(), tracker.logHost().c_str(), tracker.port(), sni);
        std::vector<sockaddr_storage> addresses;
        std::string unresolved;
        // A stop can arrive just after the lookup has succeeded, so the flag is tested besides the
        // result. Only a real failure is logged, and it is reported as 4.
        if (!resolve(tracker, addresses, &unresolved) || !readerRunning_.load()) {
            int32_t pause = currentPause_.load();
            addPauseJitter(pause);
            currentPause_.store(pause);
            if (readerRunning_.load()) {
                LeafLog::warning(
                    "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for %ld "
                    "milliseconds (%s)",
                    static_cast<void *>(this), tracker.logHost().c_str(), addressResolutionPolicy_.load(),
                    static_cast<long>(pause), unresolved.c_str());
            }
            notifyDisconnected(readerRunning_.load() ? 4 : 3);
            continue;
        }

        bool up = false;
        uint64_t connectMs = 0;
        // The addresses are tried in the order the resolver gave them, and the first that gets
        // through connecting and, for TCP, the TLS handshake ends the loop.
        for (sockaddr_storage &address : addresses) {
            if (!readerRunning_.load()) break;
            closeSocket();
            char text[65] = {};
            if (address.ss_family == AF_INET) {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
                v4->sin_port = htons(static_cast<uint16_t>(tracker.port()));
                inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
            } else {
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
                v6->sin6_port = htons(static_cast<uint16_t>(tracker.port()));
                inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
            }
            LeafLog::debug(address.ss_family == AF_INET ? "{%p} trying zp ipv4 connection to %s://%s:%d"
                                                        : "{%p} trying zp ipv6 connection to %s://%s:%d",
                           static_cast<void *>(this), tracker.protocolName(), text, tracker.port());
            if (tracker.isQuic()) {
                // A QUIC address that fails is only logged; the next is tried.
                up = connectQuic(tracker, address, text, connectMs);
                if (up) break;
                continue;
            }
            const ConnectOutcome outcome = connectTcp(tracker, address, text, connectMs);
            if (outcome != ConnectOutcome::connected) {
                closeSocket();
                // Each TCP address that fails is reported by itself, so one attempt can produce
                // several of these calls. The codes are 3 for a stop, 1 for a lost network, 5 for
                // a time-out and 6 for other failures.
                notifyDisconnected(outcome == ConnectOutcome::stopping      ? 3
                                   : outcome == ConnectOutcome::networkLost ? 1
                                   : outcome == ConnectOutcome::timedOut    ? 5
                                                                            : 6);
                continue;
            }
            if (!handshake(tracker)) {
                closeSocket();
                connected_.store(false);
                transportReady_.store(false);
                // handshake() leaves its session in ssl_ when it fails and puts a new one there
                // for the next address, so the old one has to be freed here. SSL_free() does not
                // close the descriptor; closeSocket() does that.
                if (ssl_ != nullptr) {
                    SSL_free(ssl_);
                    ssl_ = nullptr;
                }
                queue_.submitAndWait("readerThread", [this] { forgetServerTokens(); });
                int32_t pause = currentPause_.load();
                addPauseJitter(pause);
                currentPause_.store(pause);
                notifyDisconnected(7);
                continue;
            }
            up = true;
            break;
        }
        if (up && tracker.isWebSocket()) {
            // The decoder is reset before the upgrade and not after it: readWebSocketFrames() gets
            // the same object, so whatever the upgrade leaves in it is still there for the frame
            // reader.
            decoder.reset();
            const UpgradeOutcome upgrade = upgradeWebSocket(tracker, decoder);
            if (upgrade == UpgradeOutcome::failed && readerRunning_.load() && networkAvailable()) {
                LeafLog::error("{%p} error during websocket handshake", static_cast<void *>(this));
            }
            // The redirect target gets a full period before it is given up.
            if (upgrade == UpgradeOutcome::redirected) tracker.rolloverDeadlineMs = clockMs() + rolloverMs;
            // A redirect counts as not connected too. The next round connects to the target, which
            // the tracker then names.
            if (upgrade != UpgradeOutcome::upgraded) {
                up = false;
                connected_.store(false);
                transportReady_.store(false);
                if (ssl_ != nullptr) {
                    SSL_free(ssl_);
                    ssl_ = nullptr;
                }
            }
        }
        if (!up) {
            closeSocket();
            int32_t pause = currentPause_.load();
            addPauseJitter(pause);
            currentPause_.store(pause);
            continue;
        }

        // Only a connect that got through every step, the WebSocket upgrade included, clears the
        // security error. The back-off is not cleared here: for direct connections takeReadBytes()
        // does that at the first whole frame, so a server that accepts and then drops the link
        // does not reset it.
        securityError_.store(false);
        writer_.setWebSocketMode(tracker.isWebSocket());
        // The link's own connected state is set up on "leafQ" before the target hears of the
        // connection from notifyConnected().
        queue_.submitAndWait("readerThread", [this] { onConnected(); });
        if (cluster_.connectionStrategy == 1) {
            failbackProbeIntervalMs_ = failbackIntervalMs(static_cast<uint64_t>(rolloverMs));
            // The server at index 0 is the most preferred one, so a link that uses it has nothing
            // to fail back to.
            nextFailbackProbeMs_ = index == 0 ? -1 : clockMs() + static_cast<int64_t>(failbackProbeIntervalMs_);
        }
        LeafLog::debug("{%p} connected to %s://%s:%d, SNI='%s'", static_cast<void *>(this), tracker.protocolName(),
                       tracker.logHost().c_str(), tracker.port(), sni);
        notifyConnected(connectMs);

        const ReadEnd end = tracker.isWebSocket() ? readWebSocketFrames(tracker, decoder)
                            : tracker.isQuic()    ? readQuicFrames(tracker, assembler)
                                                  : readFrames(tracker, assembler);
        // A failback probe may still be using the TLS context, so it has to be finished before the
        // round ends and the context is released.
        joinFailback();
        // A WebSocket connection renews the deadline however its reading
        // ended (a stop or a lost network too); a direct one only when it
        // ended through an error.
        if (end != ReadEnd::flags || tracker.isWebSocket()) {
            tracker.rolloverDeadlineMs = clockMs() + rolloverMs;
            // A protocol pause is waited as logged: the jitter step would cap it.
            if (end == ReadEnd::error) {
                int32_t pause = currentPause_.load();
                addPauseJitterIf(readerRunning_.load(), networkAvailable(), pause);
                currentPause_.store(pause);
            }
        }
        // The order matters. SSL_free() below runs without the socket mutex, so the writer must
        // have stopped before the session goes, and the socket is closed only when nothing uses it
        // any more.
        queue_.submitAndWait("readerThread", [this] { onDisconnected(); });
        writer_.stop();
        releaseQuicConnection();
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        closeSocket();
    }

    // A stop can leave the loop from any step, so everything is released here again, even when the
    // last round has already done it. Each of these calls therefore has to tolerate having nothing
    // left to do.
    joinFailback();
    queue_.submitAndWait("readerThread", [this] { removeStreamer(); });
    connected_.store(false);
    transportReady_.store(false);
    writer_.stop();
    releaseTlsObjects();
    closeSocket();
    // This comes last: whoever waits for it can rely on the socket, the contexts and the writer
    // being finished with.
    readerStopped_.notify();
}

// Builds the TLS context of this attempt for every kind of server, then adds the QUIC one when the
// tracker needs it. On failure it sets securityError_ and returns false, and the release at the
// top of the reader loop clears what is left before the next attempt.
bool Leaf::prepareContexts(const ZpTracker &tracker) {
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    tlsContext_ = Crypto::createSslCtx(method_);
    if (tlsContext_ == nullptr) {
        releaseTlsObjects();
        LeafLog::error("{%p} createSslCtx() failed for %s:%d", static_cast<void *>(this), host, port);
        securityError_.store(true);
        return false;
    }
    // Zero means no upper limit, which leaves the highest version that the context allows by
    // itself.
    if (tlsMaxVersion_ != 0) SSL_CTX_set_max_proto_version(tlsContext_, tlsMaxVersion_);
    std::string errorText;
    if (!configureClientContext(tlsContext_, tracker, errorText)) {
        if (errorText.empty()) {
            LeafLog::error("{%p} SSL_CTX_get_cert_store() failed for %s:%d", static_cast<void *>(this), host, port);
        } else {
            releaseTlsObjects();
            LeafLog::error("{%p} %s for %s:%d", static_cast<void *>(this), Utils::logSafe(errorText).c_str(), host,
                           port);
        }
        securityError_.store(true);
        return false;
    }
    // QUIC servers get a context of their own, alongside the TLS one (which
    // failback probes of TLS servers use).
    return !tracker.isQuic() || prepareQuicContext(tracker);
}

// Looks the host up in the background and asks for the result every 100 ms, so that a stop does
// not have to wait for a slow name server. A lost network does not end the wait; the caller finds
// out about that while connecting. If why is given, it receives the resolver's reason, or
// "stopped" when the lookup did not fail.
bool Leaf::resolve(const ZpTracker &tracker, std::vector<sockaddr_storage> &addresses, std::string *why) {
    std::vector<int32_t> families;
    switch (addressResolutionPolicy_.load()) {
        case 4:
            families = {AF_INET};
            break;
        case 6:
            families = {AF_INET6};
            break;
        // The value 64 asks for both families with IPv6 first, whereas any unlisted value asks for
        // both with IPv4 first.
        case 64:
            families = {AF_INET6, AF_INET};
            break;
        default:
            families = {AF_INET, AF_INET6};
            break;
    }
    AsyncAddressResolver *resolver = AsyncAddressResolver::start(tracker.host().c_str(), families);
    int32_t state = AsyncAddressResolver::kStateRunning;
    while (readerRunning_.load()) {
        state = resolver->poll(addresses);
        if (state != AsyncAddressResolver::kStateRunning) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
    if (why != nullptr) {
        *why = state == AsyncAddressResolver::kStateFailed ? resolver->failureReason() : std::string("stopped");
    }
    // The resolver is released even if its lookup is still running after a stop. Its failure
    // reason is copied out before this, as it must not be used afterwards.
    resolver->release();
    return state == AsyncAddressResolver::kStateResolved;
}

// Opens a TCP connection to one address, whose port is already set. The descriptor is published in
// socket_ and left there on failure as well, so closing it is the caller's job. connectMs is set
// once the wait is over, whatever the outcome, but not when no socket could be created.
Leaf::ConnectOutcome Leaf::connectTcp(const ZpTracker &tracker, const sockaddr_storage &address,
                                      const char *addressText, uint64_t &connectMs) {
    const char *protocol = tracker.protocolName();
    const int port = tracker.port();
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LeafLog::error("{%p} socket() failed for %s://%s:%d: %s", static_cast<void *>(this), protocol, addressText,
                       port, std::strerror(errno));
        return ConnectOutcome::failed;
    }
    {
        // Once socket_ holds the descriptor, another thread can shut it down and so end the wait
        // for the connect early.
        std::lock_guard<std::mutex> lock(fdMutex_);
        socket_ = fd;
    }
    connectionFamily_.store(address.ss_family);
    Utils::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketQos(fd, tracker.entry.tcpTxOptions.priority);
    Utils::setSocketReuseAddress(fd, true);

    const int64_t startMs = Utils::steadyNowMs();
    const int64_t limitMs = static_cast<int64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    Utils::setSocketNonBlocking(fd, false);
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // A connect can succeed at once, and then the loop below is skipped. EINPROGRESS is the usual
    // answer of a non-blocking socket and means that the result follows later; any other error is
    // final.
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    bool failed = !connected && errno != EINPROGRESS;
    bool timedOut = false;
    if (failed) {
        LeafLog::error("{%p} socket exception to %s://%s:%d: %s", static_cast<void *>(this), protocol, addressText,
                       port, std::strerror(errno));
    }
    while (readerRunning_.load() && !connected && !failed) {
        if (!networkAvailable()) break;
        const int64_t elapsed = Utils::steadyNowMs() - startMs;
        if (elapsed >= limitMs) {
            timedOut = true;
            LeafLog::error("{%p} connection timeout to %s://%s:%d - abandoning", static_cast<void *>(this), protocol,
                           addressText, port);
            break;
        }
        // Both a step that ran out and an interrupted poll lead back to the flags and the time
        // limit. With 4970 of 5000 ms gone, the step is 30 ms instead of 100.
        if (pollOnce(fd, POLLOUT, limitMs - elapsed) != 1) continue;
        if (!readerRunning_.load()) break;
        int socketError = 0;
        socklen_t size = sizeof(socketError);
        // A socket that has become writable may have connected or failed; only SO_ERROR tells
        // which. Reading it also clears it, so the value is kept for the log.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size) != 0) socketError = errno;
        if (socketError != 0) {
            // A refused connect shows here, not in the poll result.
            LeafLog::error("{%p} socket exception to %s://%s:%d: %s", static_cast<void *>(this), protocol,
                           addressText, port, std::strerror(socketError));
            failed = true;
        } else {
            connected = true;
        }
    }
    connectMs = static_cast<uint64_t>(Utils::steadyNowMs() - startMs);
    // Asking for the peer's address is a second test: a socket without a peer is not connected,
    // whatever the poll reported.
    if (connected && networkAvailable()) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
            LeafLog::error("{%p} getpeername() failed (errno=%d) for %s://%s:%d", static_cast<void *>(this), errno,
                           protocol, addressText, port);
            connected = false;
        }
    }
    // The flags are tested once more, so a connection completed during a stop or a network loss is
    // not handed on. The outcome is then named in a fixed order: the stop first, then the lost
    // network, then the time-out.
    if (readerRunning_.load() && connected && networkAvailable()) {
        LeafLog::debug(address.ss_family == AF_INET ? "{%p} connected zp ipv4 connection to %s://%s:%d"
                                                    : "{%p} connected zp ipv6 connection to %s://%s:%d",
                       static_cast<void *>(this), protocol, addressText, port);
        connected_.store(true);
        return ConnectOutcome::connected;
    }
    if (!readerRunning_.load()) return ConnectOutcome::stopping;
    if (!networkAvailable()) return ConnectOutcome::networkLost;
    return timedOut ? ConnectOutcome::timedOut : ConnectOutcome::failed;
}

// Ties the certificate check to one name, so that a valid certificate issued for some other server
// is refused. It has to run before SSL_connect(), and it takes effect because
// configureClientContext() turns verification on for the same verifyPeer setting. A name that
// cannot be set fails the handshake instead of letting it go on without the check.
bool Leaf::expectServerName(SSL *session, const ZpTracker &tracker) {
    // The server must be the one named: the server name when given, else
    // the endpoint's host; an address literal is matched against the
    // certificate's address entries. A redirect target must be named itself.
    const std::string &sni = tracker.entry.sni;
    const std::string &name = sni.empty() || tracker.redirect.inUse ? tracker.host() : sni;
    bool named;
    if (Utils::addressFamilyOf(name.c_str()) >= 0) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), name.c_str()) == 1;
    } else {
        named = SSL_set1_host(session, name.c_str()) == 1;
    }
    if (!named) {
        LeafLog::error("{%p} cannot set the expected server name [%s] for %s://%s:%d", static_cast<void *>(this),
                       Utils::logSafe(name).c_str(), tracker.protocolName(), tracker.logHost().c_str(),
                       tracker.port());
    }
    return named;
}

// Runs the TLS handshake on the connected socket, stores the exported keying material and marks
// the transport ready. The session is left in ssl_ on failure too, and readerThread() frees it
// before the next address is tried.
bool Leaf::handshake(const ZpTracker &tracker) {
    const char *protocol = tracker.protocolName();
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    const std::string &sni = tracker.entry.sni;
    const std::string shownSni = Utils::logSafe(sni);
    ssl_ = SSL_new(tlsContext_);
    if (ssl_ == nullptr) {
        LeafLog::error("{%p} SSL_new() failed for %s://%s:%d", static_cast<void *>(this), protocol, host, port);
        return false;
    }
    if (!sni.empty()) {
        if (SSL_set_tlsext_host_name(ssl_, sni.c_str()) != 1) {
            LeafLog::error("{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]",
                           static_cast<void *>(this), protocol, host, port, shownSni.c_str());
            return false;
        }
        LeafLog::debug("{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]",
                       static_cast<void *>(this), protocol, host, port, shownSni.c_str());
    }
    if (tracker.entry.verifyPeer && !expectServerName(ssl_, tracker)) return false;
    // A copy of the descriptor is enough after the lock is released: only this thread closes the
    // socket, so the number cannot be reused while the handshake runs.
    int fd;
    {
        std::lock_guard<std::mutex> lock(fdMutex_);
        fd = socket_;
    }
    if (SSL_set_fd(ssl_, fd) != 1) {
        SslErrorSuffix suffix;
        LeafLog::error("{%p} SSL_set_fd() failed for %s://%s:%d, sslErr=%d%s%s", static_cast<void *>(this), protocol,
                       host, port, SSL_get_error(ssl_, 0), suffix.prefix(), suffix.errors());
        return false;
    }
    const int64_t startMs = Utils::steadyNowMs();
    const int64_t limitMs = static_cast<int64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    bool done = false;
    while (readerRunning_.load() && networkAvailable()) {
        // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier
        // call would turn a plain wish to wait into a fatal error.
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1) {
            done = true;
            break;
        }
        const int err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            SslErrorSuffix suffix(ssl_);
            LeafLog::error("{%p} SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", static_cast<void *>(this),
                           protocol, host, port, rc, err, suffix.prefix(), suffix.errors());
            return false;
        }
        const int64_t elapsed = Utils::steadyNowMs() - startMs;
        if (elapsed >= limitMs) {
            SslErrorSuffix suffix;
            LeafLog::error("{%p} SSL_connect() timeout for %s://%s:%d after %llums, sslErr=%d%s%s",
                           static_cast<void *>(this), protocol, host, port, static_cast<unsigned long long>(elapsed),
                           err, suffix.prefix(), suffix.errors());
            return false;
        }
        // The handshake may need either direction, so the wait follows what OpenSSL asked for.
        // Waiting for writability while data is expected would return at once and make this loop
        // spin.
        pollOnce(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limitMs - elapsed);
    }
    // Here the loop ended because of a stop or a lost network, which is no fault of the server and
    // so is not logged.
    if (!done) return false;
    uint8_t material[32];
    // The label is passed without its terminating zero and no context value is used. Both ends
    // have to use the same label and length to arrive at the same bytes.
    if (SSL_export_keying_material(ssl_, material, sizeof(material), kKeyingLabel, sizeof(kKeyingLabel) - 1, nullptr,
                                   0, 0) != 1) {
        // A failed export is treated as a security error and not as a simple loss, so the next
        // round waits the security pause.
        securityError_.store(true);
        SslErrorSuffix suffix;
        LeafLog::error("{%p} SSL_export_keying_material() failed for %s://%s:%d, sslErr=%d%s%s",
                       static_cast<void *>(this), protocol, host, port, SSL_get_error(ssl_, 0), suffix.prefix(),
                       suffix.errors());
        return false;
    }
    {
        // The bytes are copied only after a successful export, so a failed one never overwrites
        // the stored material with a partly filled buffer.
        std::lock_guard<std::mutex> lock(keyingMutex_);
        memcpy(keyingMaterial_, material, sizeof(material));
    }
    if (X509 *peer = SSL_get0_peer_certificate(ssl_)) {
        LeafLog::debug("far-end certificate:\n%s", Crypto::describeCertificate(peer).c_str());
    } else {
        LeafLog::error("{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", static_cast<void *>(this), protocol,
                       host, port);
    }
    // Set after the keying material is stored, so a thread that sees the transport ready finds the
    // keys of this connection.
    transportReady_.store(true);
    return true;
}

// The counterpart of readQuicFrames() for TLS over TCP, with the same meaning of the results. It
// reads first and polls only when OpenSSL has nothing to give, because bytes already decrypted
// inside the session would not wake a poll.
Leaf::ReadEnd Leaf::readFrames(const ZpTracker &tracker, RelayFrameAssembler &assembler) {
    assembler.restart();
    int fd;
    {
        std::lock_guard<std::mutex> lock(fdMutex_);
        fd = socket_;
    }
    while (true) {
        if (!readerRunning_.load() || !networkAvailable()) return ReadEnd::flags;
        if (checkFailback(false, assembler.headerSeen())) return ReadEnd::error;
        int n;
        int err = SSL_ERROR_NONE;
        {
            // The session is shared with the writer, so the read and its error check form one step
            // under the mutex. The poll below is done without it; otherwise the writer could not
            // send while the link is quiet.
            std::lock_guard<std::mutex> lock(socketMutex_);
            SslEntryGuard guard(ssl_);
            ERR_clear_error();
            n = SSL_read(ssl_, assembler.space(), static_cast<int>(assembler.wanted()));
            if (n <= 0) err = SSL_get_error(ssl_, n);
        }
        if (n > 0) {
            if (!takeReadBytes(tracker, assembler, static_cast<size_t>(n))) return ReadEnd::protocolPause;
            continue;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            pollOnce(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kPollStepMs);
            continue;
        }
        // A connection that simply ends (the server went, or this link shut
        // it down) is a loss, not a protocol error, even without a TLS close.
        const bool endOfStream = err == SSL_ERROR_SSL && ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
                                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        // Only an SSL error while headerSeen() is still false leads to the security pause. An
        // unexpected end of the stream, or an error after a header, is an ordinary loss.
        if (err == SSL_ERROR_SSL && !endOfStream && !assembler.headerSeen()) {
            return pauseForSslError(tracker, Crypto::getOpenSslErrors());
        }
        return ReadEnd::error;
    }
}

// Tells the assembler that n bytes were written to the space it offered, and acts on the result. A
// bad header stores the security pause and returns false, which ends the connection; while a
// header or frame is incomplete it just returns true, and the caller reads on.
bool Leaf::takeReadBytes(const ZpTracker &tracker, RelayFrameAssembler &assembler, size_t n) {
    const RelayFrameAssembler::Step step = assembler.advance(n);
    if (step == RelayFrameAssembler::Step::badHeader) {
        const int32_t pause = securityPauseMs();
        currentPause_.store(pause);
        LeafLog::error("{%p} %s - pausing for %ld milliseconds for %s://%s:%d", static_cast<void *>(this),
                       assembler.error().c_str(), static_cast<long>(pause), tracker.protocolName(),
                       tracker.logHost().c_str(), tracker.port());
        return false;
    }
    if (step == RelayFrameAssembler::Step::frameReady) {
        // The frame is posted before reset(), which makes the assembler ready for the next one. A
        // whole frame shows that the server really works, so the back-off starts again from zero.
        postFrame(assembler.frame(), assembler.frameSize());
        currentPause_.store(0);
        assembler.reset();
    }
    return true;
}

// Logs the given errors and stores the security pause. The protocolPause result matters:
// readerThread() then renews the rollover deadline but leaves the pause as it was logged here.
Leaf::ReadEnd Leaf::pauseForSslError(const ZpTracker &tracker, const std::vector<std::string> &errors) {
    for (const std::string &line : errors) {
        LeafLog::error("{%p:%d} ssl error - %s", static_cast<void *>(this), 2801, line.c_str());
    }
    const int32_t pause = securityPauseMs();
    currentPause_.store(pause);
    LeafLog::error("{%p} ssl error - pausing for %ld milliseconds for %s://%s:%d", static_cast<void *>(this),
                   static_cast<long>(pause), tracker.protocolName(), tracker.logHost().c_str(), tracker.port());
    return ReadEnd::protocolPause;
}

// Wraps one frame in a pool buffer and queues it for "leafQ", so that the reader never waits for
// the handling. When the pool is exhausted the frame is dropped and the connection goes on.
void Leaf::postFrame(const uint8_t *bytes, size_t length) {
    ReferencedBuffer *buffer = messagePool_.acquire(bytes, length);
    if (buffer == nullptr) {
        // The relay sets the pace: one line per frame would flood the log.
        // The pool's limit is the engine's, and so is the line's throttle.
        logPoolShortage(kLogError, kLeafLogTag, PoolCap::kBuffers, "{%p} failed to allocate buffer for incoming message",
                        static_cast<void *>(this));
        return;
    }
    // Once the task is accepted, the buffer's reference goes with it to handleIncomingMessage().
    // If the queue refuses the task, nobody else would give the buffer back, so it is released
    // here.
    if (!queue_.submit("readerThread", [this, buffer] { handleIncomingMessage(buffer, false); })) buffer->release();
}
