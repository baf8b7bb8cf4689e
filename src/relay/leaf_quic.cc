// The relay link over QUIC: the QUIC context of an attempt, the connection
// to one address, reading frames off it, and the failback probe of a QUIC
// server. The reader and the writer share the connection; every call into it
// happens under the socket mutex, which the reader drops while it waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/network_utils.h"
#include "foundation/utils_text.h"
#include "foundation/utils_time.h"
#include "relay/leaf.h"
#include "relay/leaf_log.h"
#include "relay/quic_zp.h"
#include "relay/quic_zp_connection.h"
#include "relay/relay_frame_assembler.h"
#include "shared/crypto_certificates.h"
#include "shared/crypto_setup.h"

namespace {

// Longest wait of the reader on a QUIC socket, so that flags are seen soon.
constexpr int64_t kQuicReadWaitMs = 200;
// Handshake waits, between which the flags are checked.
constexpr int64_t kQuicHandshakeWaitMs = 50;

// ", openssl=" and what went wrong, or nothing.
struct QuicErrorSuffix {
    // The connection's own text wins; the thread's OpenSSL error queue is asked only when the
    // connection is null or has nothing to say. The text is taken once and kept, so the pointers
    // from prefix() and errors() stay valid as long as this object lives, which covers the log
    // call they are passed to.
    explicit QuicErrorSuffix(const QuicZpConnection *connection) {
        text = connection != nullptr ? connection->errorText() : std::string();
        if (text.empty()) text = Leaf::sslErrorText();
    }
    const char *prefix() const { return text.empty() ? "" : ", openssl="; }
    const char *errors() const { return text.c_str(); }
    std::string text;
};

}  // namespace

// Gives the name the server's certificate has to carry. With sni "a" and host() "b" the result is
// "a"; with an empty sni, or while a redirect is in use, it is "b". expectServerName() makes the
// same choice for TLS over TCP, so the two have to change together.
std::string Leaf::expectedServerName(const ZpTracker &tracker) {
    // The server name when given, else the endpoint's host; a redirect
    // target must be named itself.
    const std::string &sni = tracker.entry.sni;
    return sni.empty() || tracker.redirect.inUse ? tracker.host() : sni;
}

// Loads the client's own certificate and the trust settings of one server into a fresh context.
// The TLS context, the QUIC context and the QUIC failback probe all go through here. On false, an
// empty errorText means that the context had no certificate store and any other text is the
// certificate or key error; callers choose their log line by that. The context stays the caller's
// to free in either case.
bool Leaf::configureClientContext(SSL_CTX *context, const ZpTracker &tracker, std::string &errorText) {
    // Without this mode OpenSSL would fill up the client's own chain from the certificates of the
    // trust store, so the CA certificates added below could end up being sent to the server.
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    // This comes before the verifyPeer test because the link presents its own certificate whether
    // or not it checks the server's.
    if (!Crypto::useCertificateAndKey(context, tracker.entry.certificate.c_str(),
                                      tracker.entry.certificateKey.c_str(), errorText)) {
        return false;
    }
    if (!tracker.entry.verifyPeer) {
        // The context comes with verification on; this entry asked for none.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    if (store == nullptr) {
        // The empty text is the signal for this one failure, so anything left in errorText from
        // before must go.
        errorText.clear();
        return false;
    }
    // X509_STORE_add_cert() takes a reference of its own, so the list stays with the tracker and
    // can be added again to the context of the next attempt.
    if (tracker.caCertificates != nullptr) {
        for (X509 *certificate : *tracker.caCertificates) X509_STORE_add_cert(store, certificate);
    }
    // These entries are read again on every call, so one that fails now can still load at a later
    // attempt. A failed entry is logged and skipped: the others may be enough to verify the
    // server, and if they are not, the handshake fails.
    for (const std::string &text : tracker.unreadCaCertificates) {
        Crypto::ReferenceRead read;
        const Crypto::CertificateListPtr loaded = Crypto::loadCertificatesFromPem(text.c_str(), read);
        if (loaded == nullptr || loaded->empty()) {
            LeafLog::errorRepeated("cannot load ca certificate(s) '%s' for this connection%s%s%s",
                                   Utils::logSafe(text).c_str(), read.failed ? " (" : "", read.cause.c_str(),
                                   read.failed ? ")" : "");
            continue;
        }
        // The store keeps its own reference, so the certificates outlive the loaded list, which is
        // freed at the end of this round.
        for (X509 *certificate : *loaded) X509_STORE_add_cert(store, certificate);
    }
    Crypto::appendCachedCaCertificates(store);
    // With no callback, OpenSSL's own verdict on the chain stands and a bad one ends the
    // handshake. Of the three flags only SSL_VERIFY_PEER matters to a client; OpenSSL ignores the
    // other two on this side.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    return true;
}

// Makes sure that quicContext_ exists for this attempt, and keeps one that is already there. It
// runs on the reader thread as the last step of prepareContexts(). Each failure sets
// securityError_, which makes readerThread() wait the security pause before it tries this server
// again.
bool Leaf::prepareQuicContext(const ZpTracker &tracker) {
    if (quicContext_ != nullptr) return true;
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    if (!QuicZp::isAvailable()) {
        LeafLog::error("{%p} QUIC is not available in this OpenSSL build", static_cast<void *>(this));
        securityError_.store(true);
        return false;
    }
    quicContext_ = QuicZp::createClientCtx();
    if (quicContext_ == nullptr) {
        releaseTlsObjects();
        LeafLog::error("{%p} QuicZp::createClientCtx() failed for %s:%d", static_cast<void *>(this), host, port);
        securityError_.store(true);
        return false;
    }
    std::string errorText;
    if (!configureClientContext(quicContext_, tracker, errorText)) {
        if (errorText.empty()) {
            LeafLog::error("{%p} SSL_CTX_get_cert_store() failed for QUIC %s:%d", static_cast<void *>(this), host,
                           port);
        } else {
            releaseTlsObjects();
            LeafLog::error("{%p} %s for %s:%d", static_cast<void *>(this), Utils::logSafe(errorText).c_str(), host,
                           port);
        }
        securityError_.store(true);
        return false;
    }
    return true;
}

// Taking the socket mutex means waiting for a call into the connection to finish, so close()
// cannot run in the middle of a read. Afterwards quic_ is null, which readQuic() tests after each
// time it takes the lock. With no connection this does nothing, so it may be called repeatedly.
void Leaf::releaseQuicConnection() {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (quic_ != nullptr) {
        quic_->close();
        quic_.reset();
    }
}

// Connects to one address, whose port is already filled in, and runs the QUIC handshake. The
// connection stays in a local until the handshake and the key export are done, so other threads
// never find a half-open one in quic_. Failures are logged and return false without telling the
// target; readerThread() then goes on to the next address. connectMs is written only on success.
bool Leaf::connectQuic(const ZpTracker &tracker, const sockaddr_storage &address, const char *addressText,
                       uint64_t &connectMs) {
    if (quicContext_ == nullptr || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) return false;
    void *self = this;
    const char *protocol = tracker.protocolName();
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    // What is left of an earlier attempt goes first, because socket_, quic_ and ssl_ are single
    // slots that this attempt fills or leaves empty.
    closeSocket();
    releaseQuicConnection();
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    const int fd = QuicZp::createUdpSocket(address.ss_family);
    if (fd < 0) {
        LeafLog::error("{%p} QUIC UDP socket() failed for %s://%s:%d: %s", self, protocol, host, port,
                       std::strerror(errno));
        return false;
    }
    QuicZp::setTtl(fd, tracker.entry.tcpTxOptions.ttl);
    Utils::setSocketQos(fd, tracker.entry.tcpTxOptions.priority);
    if (!QuicZp::connectUdp(fd, address)) {
        LeafLog::error("{%p} QUIC UDP connect() failed for %s://%s:%d: %s", self, protocol, host, port,
                       std::strerror(errno));
        ::close(fd);
        // Up to here the descriptor is known only to this function and is closed directly. Once it
        // is stored in socket_, the failure paths go through closeSocket() instead.
        return false;
    }
    {
        // Other threads reach the descriptor through socket_ to shut it down, so it is published
        // under fdMutex_ before the handshake, which a stop can then interrupt.
        std::lock_guard<std::mutex> lock(fdMutex_);
        socket_ = fd;
    }
    quicSocket_.store(true);
    connectionFamily_.store(address.ss_family);
    std::unique_ptr<QuicZpConnection> connection = QuicZpConnection::create(quicContext_);
    if (connection == nullptr) {
        LeafLog::error("{%p} SSL_new() failed for QUIC %s://%s:%d", self, protocol, host, port);
        closeSocket();
        return false;
    }
    // ALPN, peer address, server name and expected certificate name all have to be set before the
    // first connect() call, since the first handshake message is built from them.
    if (!QuicZp::setAlpn(*connection)) {
        LeafLog::error("{%p} QUIC ALPN setup failed for %s://%s:%d", self, protocol, host, port);
        closeSocket();
        return false;
    }
    // OpenSSL wants to be told the peer's address itself, although the UDP socket is already
    // connected to it.
    if (!QuicZp::setInitialPeerAddress(*connection, address)) {
        LeafLog::error("{%p} SSL_set1_initial_peer_addr() failed for %s://%s:%d", self, protocol, host, port);
        closeSocket();
        return false;
    }
    const std::string &sni = tracker.entry.sni;
    if (!sni.empty() && !connection->setServerName(sni)) {
        LeafLog::error("{%p} SSL_set_tlsext_host_name() failed for QUIC sni [%s]", self, Utils::logSafe(sni).c_str());
        closeSocket();
        return false;
    }
    if (tracker.entry.verifyPeer) connection->setExpectedPeerName(expectedServerName(tracker));
    if (!connection->setFd(fd)) {
        // The null argument skips the connection's own text, so only the OpenSSL error queue is
        // shown here.
        QuicErrorSuffix suffix(nullptr);
        LeafLog::error("{%p} SSL_set_fd() failed for QUIC %s://%s:%d%s%s", self, protocol, host, port,
                       suffix.prefix(), suffix.errors());
        closeSocket();
        return false;
    }

    // The clock starts after the setup, so both the time limit and the reported connectMs cover
    // the handshake alone.
    const int64_t startMs = Utils::steadyNowMs();
    const int64_t limitMs = static_cast<int64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    bool done = false;
    while (readerRunning_.load() && networkAvailable()) {
        // The error queue belongs to the thread and outlives calls. An old entry would make the
        // next error check blame this connection for something that happened earlier.
        ERR_clear_error();
        const int rc = connection->connect();
        if (rc == 1) {
            done = true;
            break;
        }
        const int err = connection->lastError();
        // Wanting to read or write only means that the handshake waits for the network; everything
        // else is final.
        if (err != QuicZpConnection::kErrorWantRead && err != QuicZpConnection::kErrorWantWrite) {
            QuicErrorSuffix suffix(connection.get());
            LeafLog::error("{%p} QUIC SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", self, protocol,
                           host, port, rc, err, suffix.prefix(), suffix.errors());
            break;
        }
        const int64_t elapsed = Utils::steadyNowMs() - startMs;
        if (elapsed >= limitMs) {
            QuicErrorSuffix suffix(connection.get());
            LeafLog::error("{%p} QUIC SSL_connect() timeout for %s://%s:%d after %llums%s%s", self, protocol,
                           host, port, static_cast<unsigned long long>(elapsed), suffix.prefix(),
                           suffix.errors());
            break;
        }
        // The wait never passes the time limit. With a limit of 5000 ms and 4980 ms gone it is 20
        // ms instead of 50; elapsed is below the limit here, so the value stays positive.
        QuicZp::waitForEvents(*connection, std::min<int64_t>(kQuicHandshakeWaitMs, limitMs - elapsed));
    }
    uint8_t material[QuicZp::kKeyingBytes];
    // A connection without keying material counts as failed: clearing done sends it through the
    // same cleanup as a failed handshake. The label's length leaves out its terminating zero.
    if (done && !connection->exportKeyingMaterial(material, sizeof(material), QuicZp::kKeyingLabel,
                                                  sizeof(QuicZp::kKeyingLabel) - 1)) {
        securityError_.store(true);
        QuicErrorSuffix suffix(connection.get());
        LeafLog::error("{%p} QUIC SSL_export_keying_material() failed for %s://%s:%d%s%s", self, protocol,
                       host, port, suffix.prefix(), suffix.errors());
        done = false;
    }
    // A stop or a lost network also ends up here, with no error line of its own. The connection is
    // closed before the socket it uses.
    if (!done) {
        connection->close();
        connection.reset();
        closeSocket();
        connected_.store(false);
        return false;
    }
    connectMs = static_cast<uint64_t>(Utils::steadyNowMs() - startMs);
    {
        std::lock_guard<std::mutex> lock(keyingMutex_);
        memcpy(keyingMaterial_, material, sizeof(material));
    }
    if (X509 *peer = connection->peerCertificate()) {
        LeafLog::debug("far-end QUIC certificate:\n%s", Crypto::describeCertificate(peer).c_str());
    }
    {
        // From here on the writer can use the connection, so every later call into it needs this
        // mutex.
        std::lock_guard<std::mutex> lock(socketMutex_);
        quic_ = std::move(connection);
    }
    LeafLog::debug("{%p} connected zp QUIC to %s://%s:%d (%s)", self, protocol, host, port,
                   addressText);
    // The flags come last, so that whoever sees them set finds the keying material and the
    // connection in place.
    connected_.store(true);
    transportReady_.store(true);
    return true;
}

// Makes one read attempt. A positive result is the number of bytes put into the buffer; otherwise
// err tells why, and stopped is set when the wait ended because of a stop or a lost network. The
// caller has to look at stopped first, since err then still holds its starting value.
int Leaf::readQuic(uint8_t *into, size_t wanted, int64_t limitMs, int &err, bool &stopped) {
    std::unique_lock<std::mutex> lock(socketMutex_);
    // This value stands when there is no connection at all, so the caller treats that as a lost
    // connection and not as a reason to retry.
    err = QuicZpConnection::kErrorSyscall;
    if (quic_ == nullptr) return -1;
    quic_->handleEvents();
    // Data that was already received is read at once; waiting for the socket then could take the
    // full limit although bytes are ready.
    if (quic_->pending() == 0 && quic_->wantsRead()) {
        // The wait parameters are copied out under the lock because the connection may be released
        // once it is dropped. The wait itself uses only these copies.
        const QuicZp::WaitParameters wait = QuicZp::getWaitParameters(*quic_, limitMs);
        lock.unlock();
        QuicZp::waitOnSocket(wait.fd, wait.waitMs, wait.read, wait.write);
        if (!readerRunning_.load() || !networkAvailable()) {
            stopped = true;
            return -1;
        }
        lock.lock();
        // The connection may have gone while the mutex was free, so the earlier null check no
        // longer counts.
        if (quic_ == nullptr) return -1;
        // Whatever ended the wait, a datagram or a timer, has to be processed before read() can
        // return anything from it.
        quic_->handleEvents();
    }
    ERR_clear_error();
    const int n = quic_->read(into, wanted);
    // The error is fetched under the same lock as the read, before another thread's call can
    // change the connection's state.
    if (n <= 0) err = quic_->lastError();
    return n;
}

// Reads until the connection ends and tells readerThread() how: flags for a stop or a lost
// network, protocolPause when a security pause has been stored, error for every other loss. The
// assembler says how many bytes it wants next and where they go, and takeReadBytes() passes on
// each complete frame.
Leaf::ReadEnd Leaf::readQuicFrames(const ZpTracker &tracker, RelayFrameAssembler &assembler) {
    assembler.restart();
    while (true) {
        if (!readerRunning_.load() || !networkAvailable()) return ReadEnd::flags;
        if (checkFailback(false, assembler.headerSeen())) return ReadEnd::error;
        // A link that dropped its connection on purpose shut the socket down.
        if (quicDrop_.exchange(false)) return ReadEnd::error;
        int64_t limitMs = kQuicReadWaitMs;
        if (nextFailbackProbeMs_ >= 0) {
            const int64_t untilProbe = nextFailbackProbeMs_ - clockMs();
            // A probe that falls due soon shortens the wait: 120 ms ahead gives a wait of 120 ms,
            // 500 ms ahead keeps 200. A probe that is already due does not shorten it, because
            // checkFailback() has just had its turn.
            if (untilProbe >= 1 && untilProbe < kQuicReadWaitMs) limitMs = untilProbe;
        }
        int err = QuicZpConnection::kErrorNone;
        bool stopped = false;
        const int n = readQuic(assembler.space(), assembler.wanted(), limitMs, err, stopped);
        if (stopped) return ReadEnd::flags;
        if (n > 0) {
            if (!takeReadBytes(tracker, assembler, static_cast<size_t>(n))) return ReadEnd::protocolPause;
            continue;
        }
        if (err == QuicZpConnection::kErrorWantRead || err == QuicZpConnection::kErrorWantWrite) continue;
        std::string errorText;
        bool idle = false;
        int64_t idleMs = 0;
        {
            // The mutex was released after the read, so the connection has to be tested again;
            // without it the text stays empty and the end counts as a plain loss.
            std::lock_guard<std::mutex> lock(socketMutex_);
            if (quic_ != nullptr) {
                errorText = quic_->errorText();
                idle = quic_->endedIdle();
                idleMs = quic_->idleMs();
            }
        }
        // The idle case is settled before the SSL error below, so a link that merely went quiet
        // never gets the security pause.
        if (idle) {
            LeafLog::warning("{%p} QUIC idle time-out on %s:%d after %llu ms", static_cast<void *>(this),
                             tracker.logHost().c_str(), tracker.port(), static_cast<unsigned long long>(idleMs));
            return ReadEnd::error;
        }
        // A TLS-level error while headerSeen() is still false gets the long pause. Once a header
        // has been seen, the same error is an ordinary loss with the ordinary back-off.
        if (err == QuicZpConnection::kErrorSsl && !assembler.headerSeen()) {
            return pauseForSslError(tracker, {errorText});
        }
        LeafLog::debug("{%p} QUIC connection to %s://%s:%d ended: %s", static_cast<void *>(this),
                       tracker.protocolName(), tracker.logHost().c_str(), tracker.port(), errorText.c_str());
        return ReadEnd::error;
    }
}

// Tries a full handshake with a QUIC server to learn whether the link could move back to it. The
// context, sockets and connections are all local, so the link's live connection is not touched,
// and each is released before the return. A failure is logged at debug level only, and
// securityError_ is left alone.
bool Leaf::probeQuicEntry(const ZpTracker &tracker) {
    if (!tracker.isQuic() || !keepProbing()) return false;
    void *self = this;
    const std::string shownHost = tracker.logHost();
    const char *host = shownHost.c_str();
    const int port = tracker.port();
    if (!QuicZp::isAvailable()) {
        LeafLog::debug("{%p} failback QUIC probe skipped: QUIC is not available in this OpenSSL build", self);
        return false;
    }
    SSL_CTX *context = QuicZp::createClientCtx();
    if (context == nullptr) {
        LeafLog::debug("{%p} failback QUIC probe: createClientCtx failed for %s:%d", self, host, port);
        return false;
    }
    std::string errorText;
    if (!configureClientContext(context, tracker, errorText)) {
        if (errorText.empty()) {
            LeafLog::debug("{%p} failback QUIC probe: SSL_CTX_get_cert_store failed for %s:%d", self, host, port);
        } else {
            LeafLog::debug("{%p} failback QUIC probe: %s for %s:%d", self, Utils::logSafe(errorText).c_str(), host,
                           port);
        }
        SSL_CTX_free(context);
        return false;
    }
    std::vector<sockaddr_storage> addresses;
    if (!resolve(tracker, addresses) || !keepProbing()) {
        LeafLog::debug("{%p} failback QUIC probe: host resolve failed or aborted for %s:%d (resolveState=%d)", self,
                       host, port, addresses.empty() ? 2 : 1);
        SSL_CTX_free(context);
        return false;
    }
    const int64_t limitMs = static_cast<int64_t>(tracker.entry.connectionTimeoutSecs) * 1000;
    bool passed = false;
    // Each resolved address gets its own socket and the full time limit. The first handshake that
    // succeeds ends the search, and keepProbing() can end it at any round.
    for (sockaddr_storage &address : addresses) {
        if (!keepProbing() || passed) break;
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in &>(address).sin_port = htons(static_cast<uint16_t>(port));
        } else if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(static_cast<uint16_t>(port));
        } else {
            continue;
        }
        const int fd = QuicZp::createUdpSocket(address.ss_family);
        if (fd < 0) continue;
        QuicZp::setTtl(fd, tracker.entry.tcpTxOptions.ttl);
        Utils::setSocketQos(fd, tracker.entry.tcpTxOptions.priority);
        if (!QuicZp::connectUdp(fd, address)) {
            LeafLog::debug("{%p} failback QUIC probe: UDP connect failed for %s:%d", self, host, port);
            ::close(fd);
            continue;
        }
        std::unique_ptr<QuicZpConnection> connection = QuicZpConnection::create(context);
        // The steps are chained through ready, so a failed one skips the handshake loop but still
        // reaches the cleanup at the end of this round.
        bool ready = connection != nullptr && QuicZp::setAlpn(*connection) &&
                     QuicZp::setInitialPeerAddress(*connection, address);
        if (ready && !tracker.entry.sni.empty()) ready = connection->setServerName(tracker.entry.sni);
        if (ready && tracker.entry.verifyPeer) connection->setExpectedPeerName(expectedServerName(tracker));
        if (ready) ready = connection->setFd(fd);
        const int64_t startMs = Utils::steadyNowMs();
        while (ready && keepProbing()) {
            ERR_clear_error();
            const int rc = connection->connect();
            if (rc == 1) {
                // The exported bytes are thrown away. The export is tried because connectQuic()
                // fails without it, so a server that passes only the handshake would not be a
                // usable target.
                uint8_t material[QuicZp::kKeyingBytes];
                if (connection->exportKeyingMaterial(material, sizeof(material), QuicZp::kKeyingLabel,
                                                     sizeof(QuicZp::kKeyingLabel) - 1)) {
                    LeafLog::debug("{%p} failback QUIC probe handshake OK for %s://%s:%d", self,
                                   tracker.protocolName(), host, port);
                    passed = true;
                } else {
                    LeafLog::debug("{%p} failback QUIC probe: SSL_export_keying_material failed for %s:%d", self,
                                   host, port);
                }
                break;
            }
            const int err = connection->lastError();
            if (err != QuicZpConnection::kErrorWantRead && err != QuicZpConnection::kErrorWantWrite) {
                QuicErrorSuffix suffix(connection.get());
                LeafLog::debug("{%p} failback QUIC probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)", self,
                               host, port, rc, err, suffix.prefix(), suffix.errors());
                break;
            }
            const int64_t elapsed = Utils::steadyNowMs() - startMs;
            if (elapsed >= limitMs) {
                QuicErrorSuffix suffix(connection.get());
                LeafLog::debug("{%p} failback QUIC probe: SSL_connect timeout for %s:%d after %llums, sslErr=%d%s%s",
                               self, host, port, static_cast<unsigned long long>(elapsed), err, suffix.prefix(),
                               suffix.errors());
                break;
            }
            QuicZp::waitForEvents(*connection, std::min<int64_t>(kQuicHandshakeWaitMs, limitMs - elapsed));
        }
        // The connection goes before its descriptor, so it never works on a number that the system
        // may already have given to another file.
        if (connection != nullptr) connection->close();
        connection.reset();
        ::close(fd);
    }
    SSL_CTX_free(context);
    if (passed) return true;
    LeafLog::debug("{%p} failback QUIC probe: exhausted resolved addresses for %s:%d without handshake success", self,
                   host, port);
    return false;
}
