#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

class QuicZpConnection;

// The operations of the relay link's QUIC carrier. A QUIC "context" is an
// OpenSSL client context like the TLS one (client certificate and key, trust
// store, verify mode): each connection made from it takes those settings
// over into its own GnuTLS session, and its peer chain is checked by OpenSSL
// against the context's store, so that QUIC and TLS share one trust policy.
// Log tag "QuicZp".
class QuicZp {
public:
    // The only application protocol offered; a server that selects none, or
    // another, fails the handshake.
    static constexpr char kAlpn[] = "zvt-zuvanpoint-v1";
    static constexpr uint8_t kAlpnWire[] = {17, 'z', 'v', 't', '-', 'z', 'u', 'v', 'a', 'n',
                                            'p', 'o', 'i', 'n', 't', '-', 'v', '1'};
    // The exporter label of the link's keying material (no context, 32 bytes).
    static constexpr char kKeyingLabel[] = "QDLSXLVHX-fmpsoqhm-igypz";
    static constexpr size_t kKeyingBytes = 32;
    // A connection silent for this long ends; a PING goes out after a third
    // of it (or of the peer's shorter limit) without traffic.
    static constexpr int64_t kIdleTimeoutMs = 30000;
    static constexpr int64_t kKeepAliveMs = 10000;
    // Receive windows, opened further only as the reader takes bytes.
    static constexpr uint64_t kStreamWindowBytes = 256 * 1024;
    static constexpr uint64_t kConnectionWindowBytes = 1024 * 1024;

    // False in FIPS mode: the QUIC stack is outside the validated provider.
    static bool isAvailable();
    // A client context for QUIC connections, or null (logged).
    static SSL_CTX *createClientCtx();
    // A datagram socket with SO_REUSEADDR, or -1.
    static int createUdpSocket(int family);
    // 64 when `ttl` is not above 0.
    static bool setTtl(int fd, int ttl);
    static bool connectUdp(int fd, const sockaddr_storage &address);
    static bool setAlpn(QuicZpConnection &connection);
    // IPv4 and IPv6 only.
    static bool setInitialPeerAddress(QuicZpConnection &connection, const sockaddr_storage &address);

    // Waits up to `limitMs` (less when the connection's next event is
    // sooner) for what the connection wants of its socket.
    static void waitForEvents(QuicZpConnection &connection, int64_t limitMs);
    struct WaitParameters {
        int fd = -1;
        int64_t waitMs = 0;
        bool read = true;
        bool write = false;
    };
    // The same wait, computed for a caller that must drop a lock first.
    static WaitParameters getWaitParameters(QuicZpConnection &connection, int64_t limitMs);
    // Nothing for ms <= 0; a sleep without a socket; else poll(2).
    static void waitOnSocket(int fd, int64_t ms, bool read, bool write);

    // Tests: the idle time-out of new connections (0 restores the default).
    static void setIdleTimeoutMsForTests(int64_t ms);
    static int64_t idleTimeoutMs();
};
