/*
 * Plays the server end of a relay link for tests over TLS, WebSocket on TLS, QUIC or bare TCP.
 * Except for bare TCP, whose input is discarded, received bytes end in consumeFrames(), which cuts
 * them into frames for handle(); answers leave through write(), which adds the wrapping the
 * connection needs. Each TCP connection has its own serving thread, while QUIC input arrives
 * through listener callbacks. mutex_ guards the shared state and a connection's mutex its TLS
 * session and streams; where both are held, mutex_ is taken first.
 */
#include "support/relay_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "support/relay_stand_in_quic.h"
#include "support/test_certificates.h"

// Shared between connections_, the serving thread and callers that are sending, so it outlives its
// socket. Dead connections stay in connections_ and are filtered out by alive.
struct RelayStandIn::Connection {
    int index = 0;
    int fd = -1;
    SSL *ssl = nullptr;
    std::mutex mutex;  // one thread inside the session at a time
    // Atomic because connections() and the loops read it without the connection's mutex.
    std::atomic<bool> alive{true};
    // Set once the upgrade has been answered; from then on write() wraps bytes in WebSocket frames
    // and serve() unwraps them.
    bool webSocket = false;
    // A QUIC connection: bytes go out through `carrier`, `closeCarrier` ends
    // it, and stream bytes wait in `pending` for a whole frame.
    std::function<void(const std::vector<uint8_t> &)> carrier;
    std::function<void()> closeCarrier;
    std::vector<uint8_t> pending;
    // server token -> stream id, for the streams registered on this connection
    std::map<uint16_t, std::string> streams;
};

namespace {

// Steady clock: differences between two values mean something, but the value is no time of day.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Accepts whatever chain the client presents, so that its subject can be recorded without setting
// up an issuer.
int acceptAnyCertificate(int, X509_STORE_CTX *) { return 1; }

// Computes the Sec-WebSocket-Accept value: SHA-1 of key and fixed suffix, in Base64. The 20-byte
// digest becomes 28 characters plus a null, which fits the 64-byte buffer.
std::string acceptValueFor(const std::string &key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, sizeof(digest));
    return reinterpret_cast<const char *>(encoded);
}

// The stand-in writes to connections the link may have closed.
void blockBrokenPipe() {
    // The mask belongs to the calling thread and is inherited by threads it starts later. With the
    // signal blocked, a write to a closed socket fails with an error instead of ending the
    // process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

nlohmann::json RelayStandIn::Frame::json() const {
    // Parsing runs with exceptions off: bad JSON gives a discarded value, for which is_object() is
    // false.
    return nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
}

std::vector<uint8_t> RelayStandIn::Frame::wire() const { return pack(version, op, id, payload); }

// Builds a 10-byte big-endian header and the payload: version, a zero byte, op (2), id (4), length
// (2). Version 1, op 9, id 0 and payload 00 05 give 01 00 00 09 00 00 00 00 00 02 00 05. The
// length field holds 16 bits, so a payload may have at most 65535 bytes.
std::vector<uint8_t> RelayStandIn::pack(uint8_t version, uint16_t op, uint32_t id,
                                        const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> bytes;
    bytes.push_back(version);
    bytes.push_back(0);
    bytes.push_back(static_cast<uint8_t>(op >> 8));
    bytes.push_back(static_cast<uint8_t>(op));
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(id >> shift));
    bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

std::vector<uint8_t> RelayStandIn::pack(uint16_t op, uint32_t id, const std::string &text) {
    return pack(1, op, id, std::vector<uint8_t>(text.begin(), text.end()));
}

RelayStandIn::RelayStandIn(const TestCertificate &identity, bool plainTcp) : plainTcp_(plainTcp) {
    blockBrokenPipe();
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, identity.certificate());
    SSL_CTX_use_PrivateKey(context_, identity.key());
    // Asks the client for a certificate, but a client that sends none still completes the
    // handshake.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, acceptAnyCertificate);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    listen(listener_, 16);
    // The address was bound with port 0, so the kernel chose a free port; it is read back here.
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since acceptLoop() uses the listener and its serving threads use the context.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

RelayStandIn::RelayStandIn(const TestCertificate &identity, const QuicListenerOptions &quic) : plainTcp_(false) {
    blockBrokenPipe();
    QuicListenerOptions options = quic;
    if (options.chain.empty()) options.chain.push_back(&identity);
    QuicRelayListener::Handlers handlers;
    handlers.opened = [this](const QuicPeerRecord &record) {
        auto connection = std::make_shared<Connection>();
        std::lock_guard<std::mutex> lock(mutex_);
        const int index = accepted_.fetch_add(1);
        connection->index = index;
        QuicRelayListener *listener = quic_.get();
        // These lambdas hold a raw pointer to the listener, so they may be called only while quic_
        // is alive.
        connection->carrier = [listener, index](const std::vector<uint8_t> &bytes) { listener->send(index, bytes); };
        connection->closeCarrier = [listener, index] { listener->close(index); };
        lastSubject_ = record.clientSubject;
        connections_.push_back(connection);
        // The listener's later calls name the connection by this index, and connectionWithIndex()
        // maps it back.
        return index;
    };
    handlers.received = [this](int index, const uint8_t *data, size_t length) {
        if (std::shared_ptr<Connection> connection = connectionWithIndex(index)) {
            // A chunk may end in the middle of a frame. The rest has to wait in the connection,
            // because this handler returns between chunks, unlike serve(), which keeps its buffers
            // as locals.
            connection->pending.insert(connection->pending.end(), data, data + length);
            consumeFrames(connection, connection->pending);
        }
    };
    handlers.closed = [this](int index) {
        if (std::shared_ptr<Connection> connection = connectionWithIndex(index)) connection->alive.store(false);
    };
    auto listener = std::make_unique<QuicRelayListener>(options, handlers);
    port_ = listener->port();
    // The handlers read quic_ under the mutex on the listener's thread.
    std::lock_guard<std::mutex> lock(mutex_);
    quic_ = std::move(listener);
}

// Finds dead connections too, and gives null for an unknown index.
std::shared_ptr<RelayStandIn::Connection> RelayStandIn::connectionWithIndex(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &connection : connections_) {
        if (connection->index == index) return connection;
    }
    return nullptr;
}

RelayStandIn::~RelayStandIn() {
    // The listener's handlers read quic_: its thread ends before the pointer
    // is cleared.
    if (quic_ != nullptr) quic_->stop();
    quic_.reset();
    running_.store(false);
    // Joined before threads_ is taken over, so that no serving thread can be added afterwards.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        // The threads are swapped out so that joining happens without mutex_; a serving thread may
        // need that mutex to finish its current frame.
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread &thread : threads) thread.join();
    // Socket and context go last, when no thread can use them. The QUIC constructor creates
    // neither.
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(context_);
}

void RelayStandIn::setRegisterAnswer(RegisterAnswer answer, const std::string &otherText) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    otherText_ = otherText;
}

void RelayStandIn::setFirstServerToken(uint16_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextServerToken_ = token;
}

std::vector<RelayStandIn::Frame> RelayStandIn::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<RelayStandIn::Frame> RelayStandIn::framesWithOp(uint16_t op) {
    std::vector<Frame> matching;
    for (Frame &frame : frames()) {
        // Moving is fine here because frames() returned a copy; frames_ keeps its contents.
        if (frame.op == op) matching.push_back(std::move(frame));
    }
    return matching;
}

void RelayStandIn::clearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

std::string RelayStandIn::lastClientSubject() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastSubject_;
}

// Returns shared pointers so that callers can send without holding mutex_, which matters as a send
// may wait for seconds. A connection can die right after this check, so write() and writeTls()
// look at alive again.
std::vector<std::shared_ptr<RelayStandIn::Connection>> RelayStandIn::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Connection>> live;
    for (const auto &connection : connections_) {
        if (connection->alive.load()) live.push_back(connection);
    }
    return live;
}

int RelayStandIn::liveConnections() { return static_cast<int>(connections().size()); }

void RelayStandIn::sendRaw(const std::vector<uint8_t> &bytes) {
    for (const auto &connection : connections()) write(*connection, bytes);
}

// Sends nothing when the index is unknown or its connection is dead.
void RelayStandIn::sendRawTo(int connection, const std::vector<uint8_t> &bytes) {
    for (const auto &live : connections()) {
        if (live->index == connection) write(*live, bytes);
    }
}

void RelayStandIn::setUdpMediaSender(int connection, std::function<void(const std::vector<uint8_t> &)> send) {
    std::lock_guard<std::mutex> lock(mutex_);
    udpMediaSenders_[connection] = std::move(send);
}

// Goes around handle(): media arriving this way is not kept in frames_ and is forwarded even when
// echo is on.
void RelayStandIn::takeUdpMedia(int connection, const std::vector<uint8_t> &payload) {
    for (const auto &live : connections()) {
        if (live->index == connection) forwardMedia(live, payload);
    }
}

void RelayStandIn::closeAll(bool reset) {
    for (const auto &connection : connections()) {
        // A QUIC connection ignores reset, and its alive flag is left to the listener's closed
        // handler.
        if (connection->closeCarrier) {
            connection->closeCarrier();
            continue;
        }
        std::lock_guard<std::mutex> lock(connection->mutex);
        if (reset) {
            // Lingering for zero seconds makes the later close() drop unsent data and reset the
            // connection.
            linger hard{1, 0};
            setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        } else if (connection->ssl != nullptr) {
            SSL_shutdown(connection->ssl);
        }
        // Wakes the serving thread from its poll. The descriptor stays open until that thread's
        // finish() closes it.
        shutdown(connection->fd, SHUT_RDWR);
        connection->alive.store(false);
    }
}

// Affects connections whose handshake ends after this call, since serve() reads the setting at
// that point.
void RelayStandIn::setWebSocket(WebSocketAnswer answer, const std::string &location) {
    std::lock_guard<std::mutex> lock(mutex_);
    webSocketAnswer_ = answer;
    redirectLocation_ = location;
}

std::string RelayStandIn::lastUpgradeRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUpgradeRequest_;
}

std::vector<RelayStandIn::WebSocketFrame> RelayStandIn::webSocketFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return webSocketFrames_;
}

// Builds an unmasked frame with the shortest length form that fits. A payload of 300 bytes gives
// the length bytes 126, 0x01, 0x2C.
std::vector<uint8_t> RelayStandIn::webSocketFrame(uint8_t firstByte, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> frame{firstByte};
    if (payload.size() <= 125) {
        frame.push_back(static_cast<uint8_t>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        frame.push_back(126);
        frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
        frame.push_back(static_cast<uint8_t>(payload.size()));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(payload.size() >> shift));
    }
    // Binary payloads travel with each byte inverted, so 0x01 is sent as 0xFE;
    // decodeClientFrames() undoes the same for incoming ones. Other opcodes carry their payload
    // unchanged.
    const bool binary = (firstByte & 0x0F) == 2;
    for (uint8_t byte : payload) frame.push_back(binary ? static_cast<uint8_t>(~byte) : byte);
    return frame;
}

// Skips webSocketFrame(), so the caller supplies the frame header itself and can send control or
// partial frames.
void RelayStandIn::sendWebSocketRaw(const std::vector<uint8_t> &bytes) {
    for (const auto &connection : connections()) {
        if (connection->webSocket) writeTls(*connection, bytes);
    }
}

// Reads the HTTP request up to its blank line and answers as set. False makes serve() close the
// connection: on a redirect, a read error, shutdown or after five seconds. The client has to wait
// for the answer before sending frames, since bytes read past the blank line stay in request.
bool RelayStandIn::upgrade(const std::shared_ptr<Connection> &connection) {
    std::string request;
    char chunk[1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!running_.load() || !connection->alive.load() || std::chrono::steady_clock::now() > deadline) return false;
        int n;
        int err = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            // SSL_get_error() also looks at the thread's error queue, where an old entry would
            // make a harmless retry look like a failure.
            ERR_clear_error();
            n = SSL_read(connection->ssl, chunk, sizeof(chunk));
            if (n <= 0) err = SSL_get_error(connection->ssl, n);
        }
        if (n > 0) {
            request.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        pollfd p{connection->fd, POLLIN, 0};
        poll(&p, 1, 20);
    }
    WebSocketAnswer answer;
    std::string location;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastUpgradeRequest_ = request;
        answer = webSocketAnswer_;
        location = redirectLocation_;
    }
    std::string key;
    const std::string keyField = "Sec-WebSocket-Key: ";
    const size_t at = request.find(keyField);
    // The value runs from behind the field name to the line end. With the field at 100 and the
    // line end at 143, the key has 143 - 100 - 19 = 24 characters. Without the field the key stays
    // empty.
    if (at != std::string::npos) key = request.substr(at + keyField.size(), request.find("\r\n", at) - at - keyField.size());
    auto bytesOf = [](const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    if (answer == WebSocketAnswer::redirect) {
        std::string text = "HTTP/1.1 302 Found\r\n";
        if (!location.empty()) text += "Location: " + location + "\r\n";
        writeTls(*connection, bytesOf(text + "Content-Length: 0\r\n\r\n"));
        return false;
    }
    // The altered key gives a well-formed accept value that does not match the client's key.
    const std::string accept = acceptValueFor(answer == WebSocketAnswer::wrongAccept ? key + "x" : key);
    const std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: zvt-zuvanpoint-v1\r\n\r\n";
    // Forty characters end inside the second line, after "Upgrad", so the client has to join two
    // reads before it can parse the answer.
    if (answer == WebSocketAnswer::acceptSplit) {
        writeTls(*connection, bytesOf(text.substr(0, 40)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writeTls(*connection, bytesOf(text.substr(40)));
    } else {
        writeTls(*connection, bytesOf(text));
    }
    connection->webSocket = true;
    return true;
}

// Takes whole frames off the front of pending, records each and appends the restored bytes of
// binary ones to relayBytes. An incomplete frame stays in pending for the next call. Returns false
// once a close frame was read. The caller must not hold mutex_.
bool RelayStandIn::decodeClientFrames(std::vector<uint8_t> &pending, std::vector<uint8_t> &relayBytes) {
    size_t offset = 0;
    bool open = true;
    while (open && pending.size() - offset >= 2) {
        const uint8_t *f = pending.data() + offset;
        const size_t available = pending.size() - offset;
        size_t header = 2;
        // The low seven bits are the length or a marker for a longer form, the top bit says
        // masked. 0x85 means masked with 5 bytes: header 2 + 4 and payload 5 make 11 bytes.
        uint64_t length = f[1] & 0x7F;
        if (length == 126) {
            header = 4;
            if (available < header) break;
            length = (static_cast<uint64_t>(f[2]) << 8) | f[3];
        } else if (length == 127) {
            header = 10;
            if (available < header) break;
            length = 0;
            for (size_t i = 2; i < 10; ++i) length = (length << 8) | f[i];
        }
        const bool masked = (f[1] & 0x80) != 0;
        const size_t keyAt = header;
        if (masked) header += 4;
        // Compared by subtraction because header + length could wrap around with a 64-bit length
        // from the wire.
        if (available < header || available - header < length) break;
        WebSocketFrame frame;
        frame.raw.assign(f, f + header + length);
        for (size_t i = 0; i < length; ++i) {
            // The four key bytes repeat over the payload; an unmasked byte is XORed with 0 and
            // stays as it is.
            frame.payload.push_back(static_cast<uint8_t>(f[header + i] ^ (masked ? f[keyAt + (i % 4)] : 0)));
        }
        offset += header + static_cast<size_t>(length);
        const uint8_t opcode = f[0] & 0x0F;
        if (opcode == 2) {
            for (uint8_t byte : frame.payload) relayBytes.push_back(static_cast<uint8_t>(~byte));
        }
        if (opcode == 8) open = false;
        std::lock_guard<std::mutex> lock(mutex_);
        webSocketFrames_.push_back(std::move(frame));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return open;
}

void RelayStandIn::write(Connection &connection, const std::vector<uint8_t> &bytes) {
    if (connection.carrier) {
        if (connection.alive.load()) connection.carrier(bytes);
        return;
    }
    // 0x82 marks a final frame with the binary opcode.
    writeTls(connection, connection.webSocket ? webSocketFrame(0x82, bytes) : bytes);
}

// Holds the connection's mutex until all bytes are out, so messages from different threads cannot
// interleave. After an error or about five seconds the rest is dropped without a report, which
// keeps a peer that stops reading from blocking the test for good.
void RelayStandIn::writeTls(Connection &connection, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(connection.mutex);
    if (!connection.alive.load() || connection.ssl == nullptr) return;
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ERR_clear_error();
        // OpenSSL wants a blocked write repeated with the same data; done has not moved then, so
        // the retry passes the same pointer and length.
        const int n = SSL_write(connection.ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int err = SSL_get_error(connection.ssl, n);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return;
        pollfd p{connection.fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        poll(&p, 1, 10);
    }
}

void RelayStandIn::acceptLoop() {
    while (running_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // The client sees its TCP connection open and then close at once. It gets no index and is
        // not counted in accepted_.
        if (refusing_.load()) {
            close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // Index, list entry and thread are added under one lock, so connections_ stays in index
        // order. The new thread waits if it needs mutex_ before this ends.
        std::lock_guard<std::mutex> lock(mutex_);
        connection->index = accepted_.fetch_add(1);
        connections_.push_back(connection);
        threads_.emplace_back([this, connection] { serve(connection); });
    }
}

// Runs one connection from handshake through optional upgrade to the read loop. Waits are short
// polls, so running_ and alive are noticed soon, and each way out passes through finish().
void RelayStandIn::serve(const std::shared_ptr<Connection> &connection) {
    blockBrokenPipe();
    const int fd = connection->fd;
    // Done under the mutex so that a sender sees the session gone before the descriptor is closed
    // and its number can be reused.
    auto finish = [&] {
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->alive.store(false);
        if (connection->ssl != nullptr) SSL_free(connection->ssl);
        connection->ssl = nullptr;
        close(fd);
    };
    if (plainTcp_) {
        char sink[256];
        while (running_.load() && connection->alive.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) == 1 && recv(fd, sink, sizeof(sink), 0) <= 0) break;
        }
        finish();
        return;
    }
    {
        // The connection is already listed, so another thread may be looking at ssl.
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->ssl = SSL_new(context_);
        SSL_set_fd(connection->ssl, fd);
    }
    bool accepted = false;
    while (running_.load() && connection->alive.load()) {
        int err;
        char subject[512] = {};
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            ERR_clear_error();
            const int rc = SSL_accept(connection->ssl);
            if (rc == 1) {
                accepted = true;
                // This call adds no reference, so there is nothing to free. Without a client
                // certificate the subject stays empty.
                if (X509 *peer = SSL_get0_peer_certificate(connection->ssl)) {
                    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
                }
            }
            err = SSL_get_error(connection->ssl, rc);
        }
        if (accepted) {
            // Taken after the connection's mutex was released; nesting them here would reverse the
            // order used in handle() and could deadlock.
            std::lock_guard<std::mutex> state(mutex_);
            lastSubject_ = subject;
            break;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 20);
    }
    bool webSocket;
    {
        std::lock_guard<std::mutex> state(mutex_);
        webSocket = webSocketAnswer_ != WebSocketAnswer::none;
    }
    if (accepted && webSocket && !upgrade(connection)) accepted = false;
    // raw holds WebSocket bytes and pending the relay bytes decoded from them. They are separate
    // because a relay frame need not end where a WebSocket frame does.
    std::vector<uint8_t> raw;
    std::vector<uint8_t> pending;
    uint8_t chunk[16384];
    while (accepted && running_.load() && connection->alive.load()) {
        int n;
        int err = SSL_ERROR_NONE;
        {
            std::lock_guard<std::mutex> lock(connection->mutex);
            // closeAll() may have ended the connection while this thread waited for the mutex.
            if (!connection->alive.load()) break;
            ERR_clear_error();
            n = SSL_read(connection->ssl, chunk, sizeof(chunk));
            if (n <= 0) err = SSL_get_error(connection->ssl, n);
        }
        if (n <= 0) {
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
            pollfd p{fd, POLLIN, 0};
            // The mutex is free during this wait, which gives senders their turn on the session.
            poll(&p, 1, 20);
            continue;
        }
        if (connection->webSocket) {
            raw.insert(raw.end(), chunk, chunk + n);
            if (!decodeClientFrames(raw, pending)) break;
        } else {
            pending.insert(pending.end(), chunk, chunk + n);
        }
        consumeFrames(connection, pending);
    }
    finish();
}

// Hands on each complete frame and keeps the remainder in pending. Length bytes 01 2C mean a
// 300-byte payload, so nothing is taken until 310 bytes are there.
void RelayStandIn::consumeFrames(const std::shared_ptr<Connection> &connection, std::vector<uint8_t> &pending) {
    size_t offset = 0;
    while (pending.size() - offset >= 10) {
        const uint8_t *h = pending.data() + offset;
        const size_t length = (static_cast<size_t>(h[8]) << 8) | h[9];
        if (pending.size() - offset < 10 + length) break;
        Frame frame;
        frame.connection = connection->index;
        frame.version = h[0];
        frame.op = static_cast<uint16_t>((h[2] << 8) | h[3]);
        frame.id = (static_cast<uint32_t>(h[4]) << 24) | (static_cast<uint32_t>(h[5]) << 16) |
                   (static_cast<uint32_t>(h[6]) << 8) | h[7];
        frame.payload.assign(h + 10, h + 10 + length);
        offset += 10 + length;
        handle(connection, frame);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void RelayStandIn::handle(const std::shared_ptr<Connection> &connection, const Frame &frame) {
    // Recorded before it is answered, so a test that has seen the answer also finds the frame.
    // Echoed media is left out and just counted, which keeps frames_ from growing.
    if (frame.op != 9 || !echo_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
    }
    switch (frame.op) {
        case 1: {
            const nlohmann::json request = frame.json();
            if (!request.is_object()) return;
            const uint16_t clientToken = request.value("clientToken", 0);
            nlohmann::json answer;
            answer["clientToken"] = clientToken;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (answer_ == RegisterAnswer::never) return;
                if (answer_ == RegisterAnswer::ok) {
                    // Tokens count up across all connections, so each registration gets its own
                    // until the 16-bit counter wraps from 65535 to 0.
                    const uint16_t token = nextServerToken_++;
                    answer["result"] = "OK";
                    answer["serverToken"] = token;
                    std::lock_guard<std::mutex> connectionLock(connection->mutex);
                    // Stored before the answer goes out, so media sent right after it finds its
                    // stream. Requests without a streamId share the empty one.
                    connection->streams[token] = request.value("streamId", "");
                } else {
                    answer["result"] = answer_ == RegisterAnswer::notAllowed ? "NotAllowed" : otherText_;
                }
            }
            // Both locks are released by now; write() takes the connection's mutex itself and
            // would block on one still held.
            write(*connection, pack(2, frame.id, answer.dump()));
            return;
        }
        case 3:
            write(*connection, pack(4, frame.id, "{}"));
            return;
        case 10: {
            // Taken before parsing and the set delay, so the delay lies between the two server
            // times: 50 ms puts them at least 50,000,000 ns apart.
            const int64_t receivedNs = nowNs();
            const nlohmann::json request = frame.json();
            if (roundtripDelayMs_.load() > 0) {
                // Sleeps on the thread that reads this connection, so its later frames wait as
                // well.
                std::this_thread::sleep_for(std::chrono::milliseconds(roundtripDelayMs_.load()));
            }
            nlohmann::json answer;
            // Returned as it came, whatever its JSON type. With no clientTs and server times off,
            // the answer's text is "null".
            if (request.is_object() && request.contains("clientTs")) answer["clientTs"] = request["clientTs"];
            if (roundtripServerTimes_.load()) {
                answer["serverIoRxTsNs"] = receivedNs;
                answer["serverIoTxTsNs"] = nowNs();
            }
            write(*connection, pack(11, frame.id, answer.dump()));
            return;
        }
        case 9: {
            if (frame.payload.size() < 2) return;
            if (echo_.load()) {
                mediaCount_.fetch_add(1);
                // Goes back to its sender with the same token, without looking up a stream.
                write(*connection, frame.wire());
                return;
            }
            forwardMedia(connection, frame.payload);
            return;
        }
        default:
            return;
    }
}

// Passes media to the other registrations of the sender's stream, putting each receiver's token in
// the first two bytes. If A has token 5 and B token 6 for one stream, 00 05 AA from A reaches B as
// 00 06 AA.
void RelayStandIn::forwardMedia(const std::shared_ptr<Connection> &connection, const std::vector<uint8_t> &payload) {
    if (payload.size() < 2) return;
    // Counted before the lookup, so media with an unknown token counts too.
    mediaCount_.fetch_add(1);
    const uint16_t token = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    std::string streamId;
    {
        std::lock_guard<std::mutex> lock(connection->mutex);
        auto it = connection->streams.find(token);
        // The token must be registered on the sending connection itself; one that belongs to
        // another connection is dropped.
        if (it == connection->streams.end()) return;
        streamId = it->second;
    }
    for (const auto &other : connections()) {
        // Collected under the lock and sent after its release, because write() locks the same
        // mutex.
        std::vector<uint16_t> targets;
        {
            std::lock_guard<std::mutex> lock(other->mutex);
            for (const auto &stream : other->streams) {
                // Leaves out just the sending registration: a second one for the same stream on
                // the same connection still gets a copy.
                if (stream.second == streamId && !(other == connection && stream.first == token)) {
                    targets.push_back(stream.first);
                }
            }
        }
        // Copied out so that the sender runs without mutex_ held.
        std::function<void(const std::vector<uint8_t> &)> udp;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto sender = udpMediaSenders_.find(other->index);
            if (sender != udpMediaSenders_.end()) udp = sender->second;
        }
        for (uint16_t target : targets) {
            std::vector<uint8_t> media = payload;
            media[0] = static_cast<uint8_t>(target >> 8);
            media[1] = static_cast<uint8_t>(target);
            if (udp) {
                udp(pack(1, 9, 0, media));
            } else {
                write(*other, pack(1, 9, 0, media));
            }
        }
    }
}
