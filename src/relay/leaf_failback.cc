// Failback of a relay link (connection strategy 1): while connected to a
// less preferred server, the link now and then checks whether a more
// preferred one answers again, with a complete handshake that is closed at
// once. The cycle runs on its own thread "leafFailback", so the reader goes
// on reading the current connection (round trips keep completing); the
// reader takes a passing index and reconnects there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/network_utils.h"
#include "foundation/utils_encoding.h"
#include "foundation/utils_http.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "relay/ssl_entry_guard.h"
#include "shared/crypto_random.h"
#include "shared/web_socket_handshake.h"

namespace {

constexpr char kProbeKeyingLabel[] = "QDLSXLVHX-fmpsoqhm-igypz";
// Longest single wait in poll(); between waits the loops ask keepProbing() again, so this also
// bounds how late a stop is noticed there.
constexpr int kProbeStepMs = 100;
// Caps the whole upgrade answer and sizes the stack buffer it is read into.
constexpr size_t kMaxProbeAnswerBytes = 4096;

// ", openssl=" and the queued errors, or nothing.
std::string errorSuffix(const SSL *session = nullptr) {
    // Empties the thread's error queue through sslErrorText(), so take the suffix once per failure
    // and keep it.
    const std::string text = Leaf::sslErrorText(session);
    return text.empty() ? std::string() : ", openssl=" + text;
}

}  // namespace

// What a probe's session received from the server once its handshake was
// done, noted by the session's message callback.
struct Leaf::ProbeRecords {
    // Set by probeTlsEntry() after SSL_connect() has succeeded. Until then the callback ignores
    // records, so the handshake's own messages do not pass for the server's verdict.
    bool handshakeDone = false;
    bool serverRecord = false;
    bool alert = false;
};

// OpenSSL calls this from inside its calls on the session, on the probing thread, so the fields
// need no lock. A writing value of 0 means the message was received. Other content types, such as
// record headers, are ignored.
void Leaf::noteProbeRecord(int writing, int, int contentType, const void *, size_t, SSL *, void *arg) {
    auto *records = static_cast<ProbeRecords *>(arg);
    if (writing != 0 || !records->handshakeDone) return;
    if (contentType == SSL3_RT_ALERT) {
        records->alert = true;
    } else if (contentType == SSL3_RT_HANDSHAKE || contentType == SSL3_RT_APPLICATION_DATA) {
        records->serverRecord = true;
    }
}

// False once the reader ends, joinFailback() asks for a stop or the network goes away. The probe
// loops test it on each round.
bool Leaf::keepProbing() const { return readerRunning_.load() && !failbackAbort_.load() && networkAvailable(); }

// Called by the reader, in one of three situations: a finished cycle is collected, no probe is
// due, or a new cycle is started. It returns true only when a cycle passed and pendingFailback_
// holds the index to reconnect to.
bool Leaf::checkFailback(bool webSocketPath, bool headerSeen) {
    // A joinable thread with the running flag cleared is a finished cycle. Clearing the flag is
    // the last step of its work, so the join hardly waits.
    if (failbackThread_.joinable() && !failbackRunning_.load()) {
        failbackThread_.join();
        const int64_t passed = failbackResult_.load();
        if (passed >= 0) {
            LeafLog::info("{%p} failback probe reached higher-priority ZP index %zd — reconnecting",
                          static_cast<void *>(this), static_cast<ssize_t>(passed));
            pendingFailback_ = passed;
            return true;
        }
        // Each cycle without success doubles the interval up to the cap: from 5000 with a cap of
        // 60000 it goes 10000, 20000, 40000, 60000 and stays there.
        failbackProbeIntervalMs_ = std::min<uint64_t>(2 * failbackProbeIntervalMs_,
                                                      failbackIntervalCapMs(static_cast<uint64_t>(rolloverMs_)));
        nextFailbackProbeMs_ = clockMs() + static_cast<int64_t>(failbackProbeIntervalMs_);
        LeafLog::debug("{%p} failback probe cycle found no reachable higher-priority ZP — next probe in %llu ms",
                       static_cast<void *>(this), static_cast<unsigned long long>(failbackProbeIntervalMs_));
        return false;
    }
    // No new cycle while one is running, under another strategy, at index 0 where nothing is
    // preferred, with a negative due time, or before the connection has shown itself by a
    // WebSocket path or a header.
    if (failbackThread_.joinable() || cluster_.connectionStrategy != 1 || currentIndex_ == 0 ||
        nextFailbackProbeMs_ < 0 || (!webSocketPath && !headerSeen) || clockMs() < nextFailbackProbeMs_) {
        return false;
    }
    LeafLog::debug(webSocketPath ? "{%p} failback probe due (native websocket path): cluster index %zd — scanning "
                                   "higher-priority cluster indices [0 .. %zd)"
                                 : "{%p} failback probe due (TLS path): cluster index %zd — scanning higher-priority "
                                   "cluster indices [0 .. %zd)",
                   static_cast<void *>(this), static_cast<ssize_t>(currentIndex_),
                   static_cast<ssize_t>(currentIndex_));
    // The cycle holds its own reference: the connection may end meanwhile.
    SSL_CTX *context = tlsContext_;
    if (context != nullptr) SSL_CTX_up_ref(context);
    const size_t index = currentIndex_;
    // All three are set before the thread starts. If the running flag came later, the next call
    // could take the new thread for a finished cycle and block in join().
    failbackResult_.store(-1);
    failbackAbort_.store(false);
    failbackRunning_.store(true);
    // Probes with handshakes of its own, beside the media: bulk work.
    std::string why;
    const bool probing = startThread(failbackThread_, ThreadClass::normal, "leafFailback", [this, index, context] {
        blockBrokenPipeSignal();
        // The result must be stored before the running flag is cleared, because the reader fetches
        // it as soon as it sees the flag down.
        failbackResult_.store(failbackProbe(index, context));
        if (context != nullptr) SSL_CTX_free(context);
        failbackRunning_.store(false);
    }, &why);
    // Without a thread nobody else gives back the context reference or clears the flag, so both
    // happen here. The interval is not doubled.
    if (!probing) {
        // As a cycle that reached nothing: the next one comes after the interval.
        if (context != nullptr) SSL_CTX_free(context);
        failbackRunning_.store(false);
        nextFailbackProbeMs_ = clockMs() + static_cast<int64_t>(failbackProbeIntervalMs_);
        LeafLog::error("{%p} cannot start a failback probe (%s)", static_cast<void *>(this), why.c_str());
    }
    return false;
}

// Stops a cycle and waits for its end. The abort flag may be lowered only after the join, or the
// probe would carry on; a passing index found meanwhile is discarded.
void Leaf::joinFailback() {
    failbackAbort_.store(true);
    if (failbackThread_.joinable()) failbackThread_.join();
    failbackAbort_.store(false);
    failbackRunning_.store(false);
    failbackResult_.store(-1);
}

// Runs on the failback thread and returns the lowest index that passes, or -1. It reads trackers_
// without a lock, so the list must not be rebuilt until the cycle has been joined.
int64_t Leaf::failbackProbe(size_t currentIndex, SSL_CTX *context) {
    if (currentIndex == 0 || !keepProbing()) return -1;
    // Most preferred first and never the current server: with currentIndex 2 it tries 0, then 1.
    for (size_t i = 0; i < currentIndex && i < trackers_.size() && keepProbing(); ++i) {
        const ZpTracker *tracker = trackers_[i].get();
        if (tracker == nullptr) continue;
        LeafLog::debug("{%p} failback probe trying higher-priority cluster index %zd (%s://%s:%d)",
                       static_cast<void *>(this), static_cast<ssize_t>(i), tracker->protocolName(),
                       tracker->logHost().c_str(), tracker->port());
        bool passed;
        if (tracker->isQuic()) {
            passed = probeQuicEntry(*tracker);
        } else if (context == nullptr) {
            // Only this entry is skipped; QUIC entries further on need no TLS context and are
            // still tried.
            LeafLog::debug("{%p} failback TLS probe skipped for index %zd: TLS context is null",
                           static_cast<void *>(this), static_cast<ssize_t>(i));
            continue;
        } else {
            passed = probeTlsEntry(*tracker, context);
        }
        if (passed) return static_cast<int64_t>(i);
    }
    return -1;
}

// Tries the resolved addresses in turn: TCP connect, TLS handshake, then proof that the server
// takes this node, by a WebSocket upgrade or by serverAcceptsProbe(). The first address that
// passes ends the search, and a failure at any stage moves on to the next.
bool Leaf::probeTlsEntry(const ZpTracker &tracker, SSL_CTX *context) {
    if (context == nullptr || tracker.isQuic() || !keepProbing()) return false;
    void *self = this;
    // Kept as a named string because host points into it for the rest of the method.
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    std::vector<sockaddr_storage> addresses;
    // The resolver is polled while the reader runs; a stop ends it.
    if (!resolve(tracker, addresses) || !keepProbing()) {
        LeafLog::debug("{%p} failback TLS probe: host resolve failed or aborted for %s:%d (resolveState=%d)", self,
                       host, port, addresses.empty() ? 2 : 1);
        return false;
    }
    // The connect loop has this limit, the handshake the same, and the check after it ends at
    // twice the limit from the start of the handshake. With 10 seconds that comes to about 30 per
    // address.
    const int64_t limitMs = static_cast<int64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    for (sockaddr_storage &address : addresses) {
        if (!keepProbing()) break;
        socklen_t length;
        // The tracker's port is written into the address in network byte order; whatever is not
        // IPv4 is handled as IPv6.
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in &>(address).sin_port = htons(static_cast<uint16_t>(port));
            length = sizeof(sockaddr_in);
        } else {
            reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(static_cast<uint16_t>(port));
            length = sizeof(sockaddr_in6);
        }
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        Utils::setSocketTtl(fd, tracker.entry.tcpTxOptions.ttl);
        Utils::setSocketQos(fd, tracker.entry.tcpTxOptions.priority);
        Utils::setSocketReuseAddress(fd, true);
        Utils::setSocketNonBlocking(fd, false);
        const int64_t connectStart = Utils::steadyNowMs();
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
        // EINPROGRESS means the connection is still being made, and the loop below waits for it;
        // another error is final for this address.
        bool failed = !connected && errno != EINPROGRESS;
        while (!connected && !failed && keepProbing() && Utils::steadyNowMs() - connectStart < limitMs) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kProbeStepMs) != 1) continue;
            // A refused connection makes the socket writable too, so only SO_ERROR tells success
            // from failure.
            int socketError = 0;
            socklen_t size = sizeof(socketError);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size) != 0) socketError = errno;
            connected = socketError == 0;
            failed = !connected;
        }
        if (!connected) {
            LeafLog::debug("{%p} failback TLS probe: TCP connect did not establish for %s:%d within timeout", self,
                           host, port);
            close(fd);
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        // A socket that has lost its peer by now is dropped before a TLS session is set up on it.
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
            LeafLog::debug("{%p} failback TLS probe: getpeername failed for %s:%d", self, host, port);
            close(fd);
            continue;
        }
        SSL *session = SSL_new(context);
        // The steps below form a chain: once one fails, ready stays false, the handshake is
        // skipped and control falls through to the common clean-up.
        bool ready = session != nullptr;
        if (ready && !tracker.entry.sni.empty()) {
            ready = SSL_set_tlsext_host_name(session, tracker.entry.sni.c_str()) == 1;
        }
        // The probed server must be the one its own entry names.
        if (ready && tracker.entry.verifyPeer) ready = expectServerName(session, tracker);
        // SSL_set_fd() does not make the session close the socket, so fd is still closed by hand
        // at the end.
        if (ready) ready = SSL_set_fd(session, fd) == 1;
        // The session's callback writes here, so the object must outlive the session; SSL_free()
        // below comes before the end of this scope.
        ProbeRecords records;
        if (ready) {
            SSL_set_msg_callback(session, noteProbeRecord);
            SSL_set_msg_callback_arg(session, &records);
        }
        bool shaken = false;
        const int64_t handshakeStart = Utils::steadyNowMs();
        while (ready && keepProbing()) {
            // SSL_get_error() also looks at the thread's error queue; an old entry left there
            // could turn a plain "want read" into a failure.
            ERR_clear_error();
            const int rc = SSL_connect(session);
            if (rc == 1) {
                shaken = true;
                records.handshakeDone = true;
                break;
            }
            const int err = SSL_get_error(session, rc);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                const std::string suffix = errorSuffix(session);
                LeafLog::debug("{%p} failback TLS probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)", self,
                               host, port, rc, err, "", suffix.c_str());
                break;
            }
            const int64_t elapsed = Utils::steadyNowMs() - handshakeStart;
            if (elapsed >= limitMs) {
                const std::string suffix = errorSuffix();
                LeafLog::debug("{%p} failback TLS probe: SSL_connect timeout for %s:%d after %llums, sslErr=%d%s%s",
                               self, host, port, static_cast<unsigned long long>(elapsed), err, "", suffix.c_str());
                break;
            }
            pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, kProbeStepMs);
        }
        bool passed = false;
        if (shaken && tracker.isWebSocket()) {
            uint8_t nonce[16];
            // Sixteen random bytes give a key of 24 characters. The same key is used to verify the
            // answer, so a reply that does not belong to this request is refused.
            Crypto::randomBytes(nonce, sizeof(nonce));
            const std::string key = Utils::base64Encode(nonce, sizeof(nonce));
            const std::string request = webSocketUpgradeRequest(tracker, key);
            std::string answer;
            size_t written = 0;
            bool broken = false;
            // The answer is read up to its blank line, within the time-out.
            while (!broken && keepProbing() && Utils::steadyNowMs() - handshakeStart < 2 * limitMs &&
                   answer.find("\r\n\r\n") == std::string::npos && answer.size() < kMaxProbeAnswerBytes) {
                ERR_clear_error();
                int n;
                if (written < request.size()) {
                    // The request stays unchanged and written moves only on success, so a retry
                    // passes the same data and length, as OpenSSL expects after an unfinished
                    // write.
                    n = SSL_write(session, request.data() + written, static_cast<int>(request.size() - written));
                    if (n > 0) written += static_cast<size_t>(n);
                } else {
                    char chunk[kMaxProbeAnswerBytes];
                    // Reads no more than still fits: with 4000 bytes held, at most 96. The loop
                    // condition keeps the room above zero.
                    n = SSL_read(session, chunk, static_cast<int>(kMaxProbeAnswerBytes - answer.size()));
                    if (n > 0) answer.append(chunk, static_cast<size_t>(n));
                }
                if (n > 0) continue;
                const int err = SSL_get_error(session, n);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    LeafLog::debug(written < request.size()
                                       ? "{%p} failback TLS probe: websocket upgrade write failed for %s:%d"
                                       : "{%p} failback TLS probe: websocket upgrade read failed for %s:%d",
                                   self, host, port);
                    broken = true;
                    break;
                }
                pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                poll(&p, 1, kProbeStepMs);
            }
            // A time-out leaves broken false as well, so it is the verification that judges
            // whatever part of an answer has arrived.
            if (!broken) {
                std::string error;
                if (Utils::verifyWebSocketUpgrade(Utils::parseHttpResponse(answer), key.c_str(), error)) {
                    LeafLog::debug("{%p} failback TLS probe websocket upgrade OK for %s://%s:%d", self,
                                   tracker.protocolName(), host, port);
                    passed = true;
                } else {
                    LeafLog::debug("{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", self, host,
                                   port, Utils::logSafe(error, 400).c_str());
                }
            }
        } else if (shaken) {
            uint8_t material[32];
            // A session that cannot export keying material does not pass, even though its
            // handshake succeeded. The label goes in without its terminating zero, hence the size
            // less one.
            if (SSL_export_keying_material(session, material, sizeof(material), kProbeKeyingLabel,
                                           sizeof(kProbeKeyingLabel) - 1, nullptr, 0, 0) == 1) {
                if (serverAcceptsProbe(session, fd, tracker, records, handshakeStart + 2 * limitMs)) {
                    LeafLog::debug("{%p} failback TLS probe handshake OK for %s://%s:%d", self,
                                   tracker.protocolName(), host, port);
                    passed = true;
                }
            } else {
                LeafLog::debug("{%p} failback TLS probe: SSL_export_keying_material failed for %s:%d", self, host,
                               port);
            }
        }
        if (session != nullptr) {
            // The closing alert is sent only after a completed handshake, as OpenSSL does not
            // allow SSL_shutdown() on one that failed. The session goes before its socket, since
            // the shutdown still writes to it.
            if (shaken) SSL_shutdown(session);
            SSL_free(session);
        }
        close(fd);
        if (passed) return true;
    }
    LeafLog::debug("{%p} failback TLS probe: exhausted resolved addresses for %s:%d without handshake success", self,
                   host, port);
    return false;
}

// In TLS 1.3 the client's handshake is complete before the server has judged the client
// certificate, so success there proves little. This sends the hello frame and waits for a sign: an
// alert means refusal, a handshake record or data means acceptance.
bool Leaf::serverAcceptsProbe(SSL *session, int fd, const ZpTracker &tracker, const ProbeRecords &records,
                              int64_t deadlineMs) {
    // Before TLS 1.3 the server's Finished, which ended the handshake, came
    // only after it had checked the client certificate.
    if (SSL_version(session) < TLS1_3_VERSION) return true;
    void *self = this;
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    const std::vector<uint8_t> hello = helloFrame();
    size_t written = 0;
    char sink[512];
    while (keepProbing() && Utils::steadyNowMs() < deadlineMs) {
        ERR_clear_error();
        int n;
        // Noted before the call, because a positive count from a write only shows that bytes left
        // this side; only a read counts as the server's word.
        bool writing = written < hello.size();
        if (writing) {
            n = SSL_write(session, hello.data() + written, static_cast<int>(hello.size() - written));
            if (n > 0) written += static_cast<size_t>(n);
        } else {
            n = SSL_read(session, sink, sizeof(sink));
        }
        // Tested before the signs of acceptance, so an alert decides even if another record
        // arrived in the same round.
        if (records.alert) {
            const std::string suffix = errorSuffix();
            LeafLog::debug("{%p} failback TLS probe: server refused the node for %s:%d%s", self, host, port,
                           suffix.c_str());
            return false;
        }
        // A session ticket sets serverRecord while SSL_read() returns no data, so the flag is
        // checked whatever n is.
        if ((!writing && n > 0) || records.serverRecord) return true;
        if (n > 0) continue;
        const int err = SSL_get_error(session, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            const std::string suffix = errorSuffix();
            LeafLog::debug("{%p} failback TLS probe: connection ended before the server accepted the node for %s:%d "
                           "(sslErr=%d%s)",
                           self, host, port, err, suffix.c_str());
            return false;
        }
        // Waits for the direction OpenSSL asked for, which may be reading even in the middle of a
        // write.
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, kProbeStepMs);
    }
    LeafLog::debug("{%p} failback TLS probe: no word from %s:%d after the handshake within the time-out", self, host,
                   port);
    // Silence until the deadline, or a stop, counts as not accepted, so the link stays with the
    // server it has.
    return false;
}
