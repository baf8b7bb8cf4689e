#pragma once

// A threaded HTTP/1.1 server on 127.0.0.1 for client tests, plain or TLS. It
// serves one connection at a time, records each request's bytes (head and
// Content-Length body) and answers by script. Tests only.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

typedef struct ssl_ctx_st SSL_CTX;

struct HttpStandInReply {
    enum class Mode {
        kAnswer,             // answer at once
        kSlow,               // answer after delayMs
        kHold,               // answer once release() was called
        kSilent,             // read the request, never answer (until the client leaves)
        kSilentAfterAccept,  // read nothing, never answer (until the client leaves)
        kTrickle,            // one byte of an endless head every delayMs
        kCloseBeforeHead,    // read the request, close without a byte
    };
    Mode mode = Mode::kAnswer;
    int status = 200;
    std::string reason = "OK";
    // Further header lines without line ends.
    std::vector<std::string> headers;
    bool sendContentLength = true;
    std::string body;
    // Sent instead of the head built from the fields above when not empty.
    std::string rawHead;
    // The answer goes out in pieces of this many bytes (0: at once), each
    // after delayMs in kAnswer mode.
    size_t pieceBytes = 0;
    int delayMs = 0;
};

// A CA and a server certificate it issued for 127.0.0.1 (its IP entry): what a
// TLS stand-in presents to a client that trusts the CA.
struct StandInCertificates {
    TestCertificate ca;
    TestCertificate leaf;

    static StandInCertificates make();
};

class HttpStandIn {
public:
    struct TlsSetup {
        const TestCertificate *leaf = nullptr;
        // Sent after the leaf.
        std::vector<const TestCertificate *> chain;
        bool requestClientCertificate = false;
    };

    // Plain HTTP on 127.0.0.1:port (0 picks one).
    explicit HttpStandIn(uint16_t port = 0);
    HttpStandIn(uint16_t port, const TlsSetup &tls);
    // On another IPv4 address of the host, one that a network namespace of
    // the test's own holds (TLS when `tls` is given).
    HttpStandIn(const std::string &host, uint16_t port, const TlsSetup *tls = nullptr);
    ~HttpStandIn();
    HttpStandIn(const HttpStandIn &) = delete;
    HttpStandIn &operator=(const HttpStandIn &) = delete;

    // False (with error()) when the socket or the TLS context failed.
    bool ok() const { return listener_ >= 0; }
    const std::string &error() const { return error_; }
    uint16_t port() const { return port_; }
    // "http://<host>:<port>" + path (https with TLS).
    std::string url(const std::string &path = "") const;

    // The reply for every request without a queued one.
    void setReply(const HttpStandInReply &reply);
    // Replies used once each, in order, before the default one.
    void queueReply(const HttpStandInReply &reply);
    // Lets held replies answer, now and later.
    void release();

    std::vector<std::string> requests() const;
    size_t connections() const;
    // One entry per TLS connection: the client certificate's subject
    // ("/CN=..."), empty when it sent none.
    std::vector<std::string> clientCertificateSubjects() const;
    // Waits (up to 20 s) until that many requests were recorded.
    bool waitForRequests(size_t count) const;

private:
    bool setUpTls(const TlsSetup &tls);
    void start(uint16_t port);
    void serve();
    void handle(int fd);
    HttpStandInReply nextReply();
    bool readRequest(int fd, void *ssl, std::string &request);
    bool sendAll(int fd, void *ssl, const std::string &bytes);
    // Waits until released, stopped or the client has left; true when released.
    bool holdUntilReleased(int fd, bool wantRelease);

    int listener_ = -1;
    std::string host_ = "127.0.0.1";
    uint16_t port_ = 0;
    std::string error_;
    SSL_CTX *tlsContext_ = nullptr;
    bool stop_ = false;
    bool released_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    HttpStandInReply defaultReply_;
    std::deque<HttpStandInReply> queued_;
    std::vector<std::string> requests_;
    std::vector<std::string> clientSubjects_;
    size_t connections_ = 0;
    std::thread thread_;
};
