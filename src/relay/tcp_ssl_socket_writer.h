#pragma once

#include <atomic>
#include <vector>
#include <mutex>
#include <thread>

#include "foundation/tavrix_semaphore.h"
#include "relay/i_referenced_buffer_queue.h"

typedef struct ssl_st SSL;
class QuicZpConnection;

// The outbound queue of a relay link's TLS connection and its thread
// "tcpSslWriter", which writes the queued frames in order. Each frame's
// header leaves in network order (flags bit 0 of a buffer skips that). The
// socket is non-blocking: a write that would block releases the socket
// mutex (shared with the reader, so that no TLS session is entered by two
// threads at once) and waits at most 50 ms for the socket before trying
// again. A failed write shuts the socket down, which ends the connection for
// the reader; the writer never closes the descriptor (only the reader does).
class TcpSslSocketWriter : public IReferencedBufferQueue {
public:
    // Bit 0 of a buffer's flags: the bytes go out as they are.
    static constexpr uint32_t kFlagSkipHeaderConversion = 1;
    // Bit 1: the bytes are a pong's payload (WebSocket connections only).
    static constexpr uint32_t kFlagWebSocketPong = 2;

    TcpSslSocketWriter() = default;
    TcpSslSocketWriter(const TcpSslSocketWriter &) = delete;
    TcpSslSocketWriter &operator=(const TcpSslSocketWriter &) = delete;
    ~TcpSslSocketWriter() override;

    // Set before start; not owned.
    void setSocketMutex(std::mutex *mutex) { socketMutex_ = mutex; }
    // Starts the thread on a session whose handshake has finished; true,
    // doing nothing, when already running. False, logged, when the system
    // gives no thread: nothing would be sent, so the caller ends the
    // connection.
    bool start(SSL *session);
    // The same on a QUIC connection, entered only under the socket mutex. A
    // write that fails there marks the connection broken instead: the reader
    // ends it and sends its CONNECTION_CLOSE.
    bool start(QuicZpConnection *connection);
    // Joins the thread and drops every queued frame. Never on the writer thread.
    void stop();

    // On a WebSocket connection every frame leaves as one masked binary
    // frame of inverted bytes. Set by the reader before start.
    void setWebSocketMode(bool on) { webSocketMode_.store(on); }
    // A masked control frame (`firstByte` names it) of a payload as it is;
    // false, `out` untouched, for a payload over 125 bytes.
    static bool buildControlFrame(uint8_t firstByte, const uint8_t *payload, size_t length, std::vector<uint8_t> &out);

    // Takes a reference of its own; refused silently while not running.
    void enqueue(ReferencedBuffer *buffer) override;
    // True when not running or nothing is queued.
    bool isEmpty() override;

private:
    void writerThread();
    // True when the write failed.
    bool writeMessage(ReferencedBuffer *buffer);
    // Writes the bytes of one frame on the QUIC connection; true when it failed.
    bool writeQuic(const uint8_t *bytes, size_t remaining);
    bool launch();
    void dropQueued();

    SSL *session_ = nullptr;
    QuicZpConnection *quic_ = nullptr;
    std::mutex *socketMutex_ = nullptr;
    std::atomic<bool> running_{false};
    std::mutex queueMutex_;
    // Swapped with the thread's batch: both keep their capacity, so a busy
    // link allocates nothing per frame.
    std::vector<ReferencedBuffer *> queue_;
    std::vector<ReferencedBuffer *> batch_;
    std::thread thread_;
    TavrixSemaphore wakeUp_;
    TavrixSemaphore started_;
    TavrixSemaphore stopped_;
    std::mutex writeMutex_;
    std::atomic<bool> webSocketMode_{false};
    // The WebSocket frame being written; keeps its capacity.
    std::vector<uint8_t> webSocketFrame_;
};
