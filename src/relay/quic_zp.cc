/*
 * Supplies the socket and timing steps around a QUIC connection: making the client context,
 * opening and connecting a non-blocking UDP socket, and waiting until the connection has work. The
 * wait is split in two, so that a caller can compute its parameters under a lock and then poll on
 * plain values without it. The only state kept here is the idle time-out override.
 */
#include "relay/quic_zp.h"

#include <errno.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/network_utils.h"
#include "relay/quic_zp_connection.h"
#include "relay/quic_zp_log.h"
#include "shared/crypto_setup.h"

namespace {

// 0 means no override. Atomic, so that one thread may set it while another reads it in
// idleTimeoutMs().
std::atomic<int64_t> idleTimeoutOverrideMs{0};

}  // namespace

bool QuicZp::isAvailable() { return !Crypto::isFipsValidated(); }

SSL_CTX *QuicZp::createClientCtx() {
    if (!isAvailable()) {
        QuicZpLog::error("OSSL_QUIC_client_method() is not available");
        return nullptr;
    }
    // An ordinary client context: it only carries the certificate, key and
    // trust settings over to each connection's GnuTLS session.
    SSL_CTX *context = Crypto::createSslCtx(TLS_client_method());
    if (context == nullptr) QuicZpLog::error("createSslCtx(OSSL_QUIC_client_method) failed");
    return context;
}

int QuicZp::createUdpSocket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    Utils::setSocketReuseAddress(fd, true);
    return fd;
}

bool QuicZp::setTtl(int fd, int ttl) { return Utils::setSocketTtl(fd, ttl > 0 ? ttl : 64) == 0; }

// Connecting a UDP socket sends nothing. It fixes the peer, so that send() and recv() need no
// address and a refusal comes back as ECONNREFUSED.
bool QuicZp::connectUdp(int fd, const sockaddr_storage &address) {
    if (fd < 0 || (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
        errno = fd < 0 ? EBADF : EAFNOSUPPORT;  // the caller logs the cause
        return false;
    }
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

bool QuicZp::setAlpn(QuicZpConnection &connection) { return connection.setAlpn(); }

bool QuicZp::setInitialPeerAddress(QuicZpConnection &connection, const sockaddr_storage &address) {
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return false;
    return connection.setInitialPeerAddress(reinterpret_cast<const sockaddr *>(&address),
                                            address.ss_family == AF_INET ? sizeof(sockaddr_in)
                                                                         : sizeof(sockaddr_in6));
}

QuicZp::WaitParameters QuicZp::getWaitParameters(QuicZpConnection &connection, int64_t limitMs) {
    WaitParameters p;
    const int64_t limit = std::max<int64_t>(limitMs, 0);
    const int64_t timeout = connection.eventTimeoutMs();
    // With a limit of 500, an event due in 120 ms gives 120, an overdue one gives 0, and -1 (no
    // timer) gives the full 500.
    p.waitMs = timeout >= 0 ? std::min(std::max<int64_t>(timeout, 0), limit) : limit;
    p.fd = connection.fd();
    p.write = connection.wantsWrite();
    // Reading is the fallback: a connection that wants neither would otherwise poll for no events
    // at all.
    p.read = connection.wantsRead() || !p.write;
    return p;
}

void QuicZp::waitOnSocket(int fd, int64_t ms, bool read, bool write) {
    if (ms <= 0) return;
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    pollfd p{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    // The result is dropped, because readiness, a time-out and an interrupted call all simply end
    // the wait.
    poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
}

void QuicZp::waitForEvents(QuicZpConnection &connection, int64_t limitMs) {
    const WaitParameters p = getWaitParameters(connection, limitMs);
    waitOnSocket(p.fd, p.waitMs, p.read, p.write);
}

void QuicZp::setIdleTimeoutMsForTests(int64_t ms) { idleTimeoutOverrideMs.store(ms > 0 ? ms : 0); }

int64_t QuicZp::idleTimeoutMs() {
    const int64_t ms = idleTimeoutOverrideMs.load();
    return ms > 0 ? ms : kIdleTimeoutMs;
}
