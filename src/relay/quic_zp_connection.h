#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

// One client QUIC connection (ngtcp2 with a GnuTLS handshake) carrying the
// relay link's frames on one bidirectional stream: the client's first, opened
// by the first write, or one the server opened before it; any other stream
// is refused. It stands where a TLS link holds its SSL session, with the
// same shape of calls: results of 1 or a byte count, else an error code of
// the same values as OpenSSL's (want-read 2, want-write 3, ...).
//
// Not thread-safe: the relay link enters it under its socket mutex only.
class QuicZpConnection {
public:
    static constexpr int kErrorNone = 0;
    // A protocol or handshake failure (certificate, ALPN, bad packet).
    static constexpr int kErrorSsl = 1;
    static constexpr int kErrorWantRead = 2;
    static constexpr int kErrorWantWrite = 3;
    // The socket failed.
    static constexpr int kErrorSyscall = 5;
    // The peer closed the connection, or it ended idle.
    static constexpr int kErrorZeroReturn = 6;

    // Takes the client certificate, key, trust store and verify mode of
    // `context` (not kept); null when GnuTLS refuses them.
    static std::unique_ptr<QuicZpConnection> create(SSL_CTX *context);
    ~QuicZpConnection();
    QuicZpConnection(const QuicZpConnection &) = delete;
    QuicZpConnection &operator=(const QuicZpConnection &) = delete;

    // ---- set-up, before connect ----
    bool setAlpn();
    // Server name indication; empty sends none.
    bool setServerName(const std::string &name);
    // The name the peer certificate must carry (DNS name or address
    // literal); empty checks the chain only.
    void setExpectedPeerName(const std::string &name);
    bool setInitialPeerAddress(const sockaddr *address, socklen_t length);
    // A connected datagram socket; not owned.
    bool setFd(int fd);
    int fd() const { return fd_; }

    // ---- the connection ----
    // Drives the handshake without blocking: 1 once it has finished on both
    // sides (the server confirmed it, so it took the client's certificate),
    // else <= 0 and lastError() says what it waits for or why it failed.
    int connect();
    bool isHandshakeFinished() const;
    // Reads what arrived on the socket, runs due timers and sends what is
    // pending. False once the connection is over.
    bool handleEvents();
    // Ms until the connection's next timer; -1 when none.
    int64_t eventTimeoutMs() const;
    bool wantsRead() const;
    bool wantsWrite() const;
    // Up to `length` bytes of the frame stream; <= 0: lastError().
    int read(void *bytes, size_t length);
    // Bytes received and not read yet.
    size_t pending() const;
    // Bytes the receive buffer holds, read ones not yet let go among them.
    size_t heldBytes() const;
    // Queues and sends up to `length` bytes; <= 0: lastError().
    int write(const void *bytes, size_t length);
    // A failed write marks the connection broken; the reader's next read
    // then fails and ends it.
    void markBroken();
    int lastError() const { return lastError_; }
    // What went wrong last, for log lines; empty when nothing.
    const std::string &errorText() const { return errorText_; }
    // True when the last end was the idle time-out; idleMs() its length.
    bool endedIdle() const;
    int64_t idleMs() const;

    // The TLS 1.3 exporter of the session.
    bool exportKeyingMaterial(uint8_t *out, size_t length, const char *label, size_t labelLength);
    // The peer's certificate, owned by the connection; null when none.
    X509 *peerCertificate();
    // Sends CONNECTION_CLOSE (once); the connection is over afterwards.
    void close();

    // Fuzzing and tests: one datagram as if it came from the socket.
    bool receiveDatagram(const uint8_t *bytes, size_t length);

    struct State;

private:
    explicit QuicZpConnection(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
    int fd_ = -1;
    int lastError_ = kErrorNone;
    std::string errorText_;
};
