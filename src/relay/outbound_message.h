#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

class BufferPool;
class IReferencedBufferQueue;

namespace ProtocolUtils {

// One relay-link frame being sent: built on the stack of the task that sends
// it (on "leafQ"), directly in one pooled buffer sized exactly for the frame.
// The header leaves send() in host order; the carrier converts it.
class OutboundMessage {
public:
    // Neither the pool nor the queue is owned.
    OutboundMessage(BufferPool *pool, IReferencedBufferQueue *queue, int op);
    virtual ~OutboundMessage() = default;

    // The JSON payload, filled key by key; then setHasPayload(true).
    nlohmann::json &payload() { return payload_; }
    void setHasPayload(bool has) { hasPayload_ = has; }
    bool hasPayload() const { return hasPayload_; }
    int op() const { return op_; }

    // Media (op 9, streamToken != 0) when `media` is not null, else JSON when
    // hasPayload, else an empty frame. Returns the frame bytes handed to the
    // queue, or 0 when no buffer could be taken or the payload would exceed
    // 31744 bytes (logged; such a frame would be refused by the relay).
    uint64_t send(uint32_t id, const unsigned char *media = nullptr, size_t mediaLength = 0,
                  uint16_t streamToken = 0);

private:
    BufferPool *pool_;
    int op_;
    nlohmann::json payload_;
    bool hasPayload_ = false;
    IReferencedBufferQueue *queue_;
};

}  // namespace ProtocolUtils
