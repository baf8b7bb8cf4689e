#include "relay/tcp_ssl_socket_writer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "foundation/i_logger.h"
#include "media/referenced_buffer.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "relay/message_header.h"
#include "relay/quic_zp.h"
#include "relay/quic_zp_connection.h"
#include "relay/ssl_entry_guard.h"
#include "relay/web_socket_frames.h"
#include "shared/crypto_random.h"

namespace {

// Longest wait for the socket before a blocked write tries again, so that a
// stop is seen soon and the reader gets the socket mutex in between.
constexpr int kWriteWaitMs = 50;

}  // namespace

TcpSslSocketWriter::~TcpSslSocketWriter() { stop(); }

bool TcpSslSocketWriter::start(SSL *session) {
    if (running_.load()) return true;
    session_ = session;
    quic_ = nullptr;
    return launch();
}

bool TcpSslSocketWriter::start(QuicZpConnection *connection) {
    if (running_.load()) return true;
    session_ = nullptr;
    quic_ = connection;
    return launch();
}

bool TcpSslSocketWriter::launch() {
    dropQueued();
    wakeUp_.reset();
    started_.reset();
    stopped_.reset();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_.store(true);
    }
    // Sends the media engineMainQ hands over through leafQ: the clock's class.
    std::string why;
    if (!startThread(thread_, ThreadClass::realTime, "tcpSslWriter", [this] { writerThread(); }, &why)) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            running_.store(false);
        }
        if (ILogger *log = processLog()) log->error("tcpSslWriter", "cannot start the writer (%s)", why.c_str());
        return false;
    }
    started_.wait();
    return true;
}

void TcpSslSocketWriter::stop() {
    bool wasRunning;
    {
        // Under the queue mutex: an enqueue either lands before (and is
        // dropped below) or sees the writer stopped.
        std::lock_guard<std::mutex> lock(queueMutex_);
        wasRunning = running_.exchange(false);
    }
    if (wasRunning && thread_.joinable()) {
        wakeUp_.notify();
        stopped_.wait();
        thread_.join();
    } else if (thread_.joinable()) {
        // The thread ended after a failed write while running stayed set.
        thread_.join();
    }
    dropQueued();
    session_ = nullptr;
    quic_ = nullptr;
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer *buffer) {
    if (buffer == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (!running_.load()) return;
        buffer->addRef();
        queue_.push_back(buffer);
    }
    wakeUp_.notify();
}

bool TcpSslSocketWriter::isEmpty() {
    if (!running_.load()) return true;
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.empty() && batch_.empty();
}

void TcpSslSocketWriter::dropQueued() {
    std::vector<ReferencedBuffer *> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        dropped.swap(queue_);
        dropped.insert(dropped.end(), batch_.begin(), batch_.end());
        batch_.clear();
    }
    for (ReferencedBuffer *buffer : dropped) buffer->release();
}

bool TcpSslSocketWriter::buildControlFrame(uint8_t firstByte, const uint8_t *payload, size_t length,
                                           std::vector<uint8_t> &out) {
    if (length > WebSocketFrames::kMaxControlPayload) return false;
    WebSocketFrames::encode(firstByte, payload, length, false, Crypto::random32(), out);
    return true;
}

void TcpSslSocketWriter::writerThread() {
    blockBrokenPipeSignal();
    started_.notify();
    bool failed = false;
    while (running_.load() && !failed) {
        wakeUp_.wait();
        while (running_.load() && !failed) {
            {
                std::lock_guard<std::mutex> lock(queueMutex_);
                if (queue_.empty()) break;
                batch_.swap(queue_);
            }
            size_t next = 0;
            for (; next < batch_.size() && running_.load() && !failed; ++next) {
                failed = writeMessage(batch_[next]);
            }
            std::lock_guard<std::mutex> lock(queueMutex_);
            // What a stop or a failure left unwritten goes back to the front.
            if (next < batch_.size()) queue_.insert(queue_.begin(), batch_.begin() + next, batch_.end());
            batch_.clear();
        }
    }
    stopped_.notify();
}

bool TcpSslSocketWriter::writeMessage(ReferencedBuffer *buffer) {
    if (!running_.load() || (session_ == nullptr && quic_ == nullptr)) {
        buffer->release();
        return false;
    }
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    const bool pong = (buffer->flags() & kFlagWebSocketPong) != 0;
    if (!pong && (buffer->flags() & kFlagSkipHeaderConversion) == 0 &&
        buffer->length() >= ProtocolUtils::kMessageHeaderBytes) {
        ProtocolUtils::frameToNetworkOrder(buffer->data());
        // A frame goes out once; a second conversion would undo the first.
        buffer->setFlags(buffer->flags() | kFlagSkipHeaderConversion);
    }
    const uint8_t *bytes = buffer->data();
    size_t remaining = static_cast<size_t>(buffer->length());
    bool failed = false;
    if (webSocketMode_.load()) {
        if (pong) {
            failed = !buildControlFrame(WebSocketFrames::kPongFrame, bytes, remaining, webSocketFrame_);
        } else {
            WebSocketFrames::encode(WebSocketFrames::kBinaryFrame, bytes, remaining, true, Crypto::random32(),
                                    webSocketFrame_);
        }
        bytes = webSocketFrame_.data();
        remaining = webSocketFrame_.size();
    } else if (pong) {
        // A pong has no meaning outside WebSocket: dropped, not sent as a frame.
        remaining = 0;
    }
    if (quic_ != nullptr) {
        if (!failed) failed = writeQuic(bytes, remaining);
        buffer->release();
        return failed;
    }
    const int fd = SSL_get_fd(session_);
    while (running_.load() && !failed && remaining > 0) {
        int err = SSL_ERROR_NONE;
        {
            std::unique_lock<std::mutex> socketLock;
            if (socketMutex_ != nullptr) socketLock = std::unique_lock<std::mutex>(*socketMutex_);
            SslEntryGuard guard(session_);
            ERR_clear_error();
            const int n = SSL_write(session_, bytes, static_cast<int>(remaining));
            if (n > 0) {
                bytes += n;
                remaining -= static_cast<size_t>(n);
                continue;
            }
            err = SSL_get_error(session_, n);
        }
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            poll(&p, 1, kWriteWaitMs);
            continue;
        }
        failed = true;
    }
    if (failed && fd >= 0) {
        // Wakes the reader, which ends the connection and closes the socket.
        shutdown(fd, SHUT_RDWR);
    }
    buffer->release();
    return failed;
}

bool TcpSslSocketWriter::writeQuic(const uint8_t *bytes, size_t remaining) {
    bool failed = false;
    while (running_.load() && !failed && remaining > 0) {
        QuicZp::WaitParameters wait;
        {
            std::unique_lock<std::mutex> socketLock;
            if (socketMutex_ != nullptr) socketLock = std::unique_lock<std::mutex>(*socketMutex_);
            const int n = quic_->write(bytes, remaining);
            if (n > 0) {
                bytes += n;
                remaining -= static_cast<size_t>(n);
                continue;
            }
            const int err = quic_->lastError();
            if (err != QuicZpConnection::kErrorWantWrite && err != QuicZpConnection::kErrorWantRead) {
                quic_->markBroken();
                failed = true;
                break;
            }
            // The connection's buffer is full: acknowledgements must come in
            // before more fits. Reading here is what the reader would do; the
            // stream bytes it takes in stay buffered for the reader.
            quic_->handleEvents();
            wait = QuicZp::getWaitParameters(*quic_, kWriteWaitMs);
        }
        QuicZp::waitOnSocket(wait.fd, wait.waitMs, wait.read, wait.write);
    }
    return failed;
}
