/*
 * Runs a scripted HTTP server on one background thread. start() binds the socket and launches
 * serve(), which accepts a connection, lets handle() see it through and closes it before accepting
 * the next. handle() takes the reply first, then does the TLS handshake if there is a context,
 * reads one request and acts by the reply's mode. The test's thread and the server's share the
 * replies, records and flags under mutex_. Waits for the client are cut into short steps so that
 * the destructor's stop_ is noticed.
 */
#include "support/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "support/test_certificates.h"

namespace {

// Longest single wait for a connection or for bytes; the loops look at stop_ between such waits,
// so a larger step makes the destructor's join slower.
constexpr int kPollStepMs = 20;

// Returning 1 lets the handshake go on whatever the chain check found, so a test can present a
// client certificate from a CA this server does not know and still have its subject recorded.
int verifyNothing(int, X509_STORE_CTX *) { return 1; }

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The Content-Length of a complete head, 0 when absent.
size_t contentLengthOf(const std::string &head) {
    const std::string lower = lowerCase(head);
    const size_t at = lower.find("\ncontent-length:");
    // The searched name is 16 characters long with its line feed and colon. That leading line feed
    // keeps a header such as X-Content-Length from matching. strtoul skips the blanks before the
    // number and stops at the carriage return.
    return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 16, nullptr, 10);
}

}  // namespace

StandInCertificates StandInCertificates::make() {
    CertificateOptions caOptions;
    caOptions.subject = {{"CN", "stand-in ca"}};
    caOptions.isCa = true;
    TestCertificate ca = TestCertificate::selfSigned(caOptions);
    CertificateOptions leafOptions;
    leafOptions.subject = {{"CN", "stand-in"}};
    // Clients reach the server by address, and a certificate check for an address looks at the IP
    // entries, not at the CN.
    leafOptions.ipAddresses = {"127.0.0.1"};
    leafOptions.serial = 2;
    TestCertificate leaf = TestCertificate::signedBy(ca, leafOptions);
    // The CA is moved out only after it has signed the leaf.
    return StandInCertificates{std::move(ca), std::move(leaf)};
}

HttpStandIn::HttpStandIn(uint16_t port) { start(port); }

HttpStandIn::HttpStandIn(uint16_t port, const TlsSetup &tls) {
    // Without a usable context no socket is opened: listener_ stays -1, so ok() is false and
    // error() tells why.
    if (setUpTls(tls)) start(port);
}

HttpStandIn::HttpStandIn(const std::string &host, uint16_t port, const TlsSetup *tls) : host_(host) {
    if (tls == nullptr || setUpTls(*tls)) start(port);
}

bool HttpStandIn::setUpTls(const TlsSetup &tls) {
    tlsContext_ = SSL_CTX_new(TLS_server_method());
    if (tlsContext_ == nullptr || tls.leaf == nullptr ||
        SSL_CTX_use_certificate(tlsContext_, tls.leaf->certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(tlsContext_, tls.leaf->key()) != 1) {
        error_ = "TLS context";
        return false;
    }
    for (const TestCertificate *certificate : tls.chain) {
        // add1 takes a reference of its own, so the context does not depend on the caller keeping
        // its chain certificates.
        SSL_CTX_add1_chain_cert(tlsContext_, certificate->certificate());
    }
    // SSL_VERIFY_PEER on its own only asks for a certificate; a client that sends none still gets
    // through the handshake.
    if (tls.requestClientCertificate) SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_PEER, &verifyNothing);
    return true;
}

// The order matters: the flag is set first, then the thread is joined, and only then are the
// listener and the TLS context released, since serve() and handle() use both. The thread is not
// joinable when start() failed or was never reached.
HttpStandIn::~HttpStandIn() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    if (tlsContext_ != nullptr) SSL_CTX_free(tlsContext_);
}

void HttpStandIn::start(uint16_t port) {
    // TLS writes to a peer that left raise SIGPIPE on either side; the
    // daemon ignores it from its start, and so does a test process with a
    // stand-in.
    signal(SIGPIPE, SIG_IGN);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a test bind a fixed port again while connections of an earlier server on it are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (fd < 0 || inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        error_ = std::string("listen: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    listener_ = fd;
    // getsockname has overwritten the address, so for port 0 this is the port the kernel picked.
    port_ = ntohs(address.sin_port);
    // Started last, because the new thread reads listener_ without a lock.
    thread_ = std::thread([this] { serve(); });
}

// Meaningful only once ok() is true, as port_ is 0 until the socket is bound.
std::string HttpStandIn::url(const std::string &path) const {
    return std::string(tlsContext_ != nullptr ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) + path;
}

void HttpStandIn::setReply(const HttpStandInReply &reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = reply;
}

void HttpStandIn::queueReply(const HttpStandInReply &reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(reply);
}

void HttpStandIn::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::vector<std::string> HttpStandIn::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t HttpStandIn::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<std::string> HttpStandIn::clientCertificateSubjects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientSubjects_;
}

bool HttpStandIn::waitForRequests(size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts all requests since construction, not since this call: with two already recorded,
    // waiting for 2 returns at once and a wait for one more must ask for 3. Returns false on
    // timeout.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
}

// A queued reply is removed as it is handed out; the default one stays for any number of
// connections.
HttpStandInReply HttpStandIn::nextReply() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.empty()) return defaultReply_;
    HttpStandInReply reply = queued_.front();
    queued_.pop_front();
    return reply;
}

// Connections are handled on this same thread, so while one is held or silent, further clients
// wait in the listen backlog.
void HttpStandIn::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, kPollStepMs) <= 0) continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the handshake and the request, so connections() can exceed the number
            // of requests.
            ++connections_;
        }
        // Short receive waits keep every loop responsive to the stop flag.
        timeval wait{0, kPollStepMs * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        handle(fd);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

// With wantRelease false a release() is ignored, and only a stop or the client leaving ends the
// wait; the result is then false.
bool HttpStandIn::holdUntilReleased(int fd, bool wantRelease) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_) return false;
            if (wantRelease && released_) return true;
        }
        // A client that gave up ends the hold: its socket reads as closed.
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, kPollStepMs) > 0) {
            char byte;
            // Peeking tells an orderly close, which reads as 0 bytes, from data that is still
            // waiting, without consuming it.
            if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
            if (entry.revents & (POLLHUP | POLLERR)) return false;
            // Unread bytes: drop them so that poll waits again.
            char sink[512];
            if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return false;
        }
    }
}

// Appends to request until the head and its declared body are there, then records it. Returns
// false, recording nothing, when the client leaves early or the server stops. Here expected stays
// npos until the blank line is found and then holds the full size.
bool HttpStandIn::readRequest(int fd, void *ssl, std::string &request) {
    size_t expected = std::string::npos;
    char buffer[4096];
    while (expected == std::string::npos || request.size() < expected) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return false;
        }
        int n;
        if (ssl != nullptr) {
            n = SSL_read(static_cast<SSL *>(ssl), buffer, sizeof buffer);
            if (n <= 0) {
                const int error = SSL_get_error(static_cast<SSL *>(ssl), n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                    (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                    // The socket's receive timeout ends up here; going round again checks stop_
                    // and retries.
                    continue;
                }
                return false;
            }
        } else {
            n = static_cast<int>(recv(fd, buffer, sizeof buffer, 0));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return false;
        }
        request.append(buffer, static_cast<size_t>(n));
        if (expected == std::string::npos) {
            const size_t end = request.find("\r\n\r\n");
            // The head is passed with its last line end. For "GET / HTTP/1.1", "Content-Length: 5"
            // and a body of "hello", the blank line is found at 33, so 33 + 4 + 5 = 42 bytes are
            // expected.
            if (end != std::string::npos) expected = end + 4 + contentLengthOf(request.substr(0, end + 2));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any answer goes out, so a test that has its response also finds the request
    // here.
    requests_.push_back(request);
    changed_.notify_all();
    return true;
}

// One write may take only part of the bytes, so it loops from where the last one ended; false
// means that a write failed, for example because the client left.
bool HttpStandIn::sendAll(int fd, void *ssl, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const size_t left = bytes.size() - sent;
        const int n = ssl != nullptr ? SSL_write(static_cast<SSL *>(ssl), bytes.data() + sent, static_cast<int>(left))
                                     : static_cast<int>(send(fd, bytes.data() + sent, left, MSG_NOSIGNAL));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void HttpStandIn::handle(int fd) {
    // Taken before anything is read, so each connection uses up one queued reply, even if its
    // handshake fails, and a later setReply() does not change this one.
    const HttpStandInReply reply = nextReply();
    using Mode = HttpStandInReply::Mode;
    // Comes before the handshake, so a TLS client is left waiting inside it and no subject is
    // recorded.
    if (reply.mode == Mode::kSilentAfterAccept) {
        holdUntilReleased(fd, false);
        return;
    }
    SSL *ssl = nullptr;
    if (tlsContext_ != nullptr) {
        ssl = SSL_new(tlsContext_);
        SSL_set_fd(ssl, fd);
        int result;
        while ((result = SSL_accept(ssl)) != 1) {
            const int error = SSL_get_error(ssl, result);
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopping = stop_;
            }
            if (stopping || !(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                              (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
                SSL_free(ssl);
                // SSL_get_error also looks at the thread's error queue, so entries left behind
                // could be mistaken for errors of the next connection.
                ERR_clear_error();
                return;
            }
        }
        std::string subject;
        // get1 hands over a reference, which is freed below; without a client certificate the
        // subject stays empty.
        if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
            char text[256];
            X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
            subject = text;
            X509_free(peer);
        }
        // Released at the end of this block; readRequest() locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        clientSubjects_.push_back(subject);
    }
    std::string request;
    if (readRequest(fd, ssl, request)) {
        bool answer = true;
        switch (reply.mode) {
            case Mode::kSlow:
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
                break;
            case Mode::kHold:
                // False when the client left or the server stops, and then nothing is sent.
                answer = holdUntilReleased(fd, true);
                break;
            case Mode::kSilent:
                holdUntilReleased(fd, false);
                answer = false;
                break;
            case Mode::kCloseBeforeHead:
                answer = false;
                break;
            case Mode::kTrickle: {
                const std::string head = "HTTP/1.1 200 OK\r\nX-Trickle: ";
                // The first 28 rounds send the head byte by byte; from then on each sends an "x",
                // so the header value never ends. Only a stop or a failed send ends the loop.
                for (size_t i = 0;; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (stop_) break;
                    }
                    if (!sendAll(fd, ssl, i < head.size() ? head.substr(i, 1) : std::string("x"))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
                }
                answer = false;
                break;
            }
            default:
                break;
        }
        if (answer) {
            // A raw head goes out as it is, so it must bring its own blank line; the body is still
            // appended to it.
            std::string bytes = reply.rawHead;
            if (bytes.empty()) {
                bytes = "HTTP/1.1 " + std::to_string(reply.status) + (reply.reason.empty() ? "" : " " + reply.reason) +
                        "\r\n";
                for (const std::string &line : reply.headers) bytes += line + "\r\n";
                // Without this header the client learns where the body ends from the connection
                // closing.
                if (reply.sendContentLength) bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
                bytes += "\r\n";
            }
            bytes += reply.body;
            // Never 0, since an empty raw head is replaced by a built one. With 10 bytes and
            // pieces of 4, the loop sends 4, 4 and 2.
            const size_t piece = reply.pieceBytes == 0 ? bytes.size() : reply.pieceBytes;
            for (size_t at = 0; at < bytes.size(); at += piece) {
                // No pause before the first piece. This applies in kSlow too, where delayMs has
                // already passed once before the answer.
                if (at != 0 && reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
                if (!sendAll(fd, ssl, bytes.substr(at, piece))) break;
            }
        }
    }
    if (ssl != nullptr) {
        // Sends close_notify, which lets the client tell a finished connection from a cut one; the
        // client's own is not waited for.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
}
