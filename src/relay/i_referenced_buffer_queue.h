#pragma once

class ReferencedBuffer;

// The outbound queue of a relay-link sender (the TLS writer, the shared-key
// UDP streamer). enqueue takes its own reference; the caller keeps and
// releases its own.
class IReferencedBufferQueue {
public:
    virtual ~IReferencedBufferQueue() = default;
    virtual void enqueue(ReferencedBuffer *buffer) = 0;
    virtual bool isEmpty() = 0;
};
