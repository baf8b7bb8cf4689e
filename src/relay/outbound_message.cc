/*
 * Turns one relay message into a pooled frame and queues it: the kind of payload fixes the length,
 * the length is checked, and only then is a buffer taken and filled in place with header and
 * payload.
 */
#include "relay/outbound_message.h"

#include <cstring>
#include <string>

#include "foundation/i_logger.h"
#include "media/buffer_pool.h"
#include "media/pool_shortage_log.h"
#include "media/referenced_buffer.h"
#include "relay/i_referenced_buffer_queue.h"
#include "relay/message_header.h"

namespace ProtocolUtils {

OutboundMessage::OutboundMessage(BufferPool *pool, IReferencedBufferQueue *queue, int op)
    : pool_(pool), op_(op), queue_(queue) {}

uint64_t OutboundMessage::send(uint32_t id, const unsigned char *media, size_t mediaLength, uint16_t streamToken) {
    std::string text;
    size_t payloadLength = 0;
    if (media != nullptr) {
        // Two bytes besides the media count as payload, so under a limit of 31744 the media itself
        // may have at most 31742.
        payloadLength = mediaLength + 2;
    } else if (hasPayload_) {
        // The replace handler substitutes invalid UTF-8; the default one would throw out of
        // send().
        text = payload_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        payloadLength = text.size();
    }
    // Has to come before the length is narrowed to uint16_t for the header, which would silently
    // cut a larger value.
    if (payloadLength > kMaxPayloadBytes) {
        if (ILogger *log = processLog()) {
            log->error("Leaf", "cannot send op %d: payload of %zu bytes exceeds %u", op_, payloadLength,
                       static_cast<unsigned>(kMaxPayloadBytes));
        }
        return 0;
    }
    if (pool_ == nullptr) {
        return 0;
    }
    ReferencedBuffer *buffer = pool_->acquire(nullptr, kMessageHeaderBytes + payloadLength);
    if (buffer == nullptr) {
        // Forwarded media pass here once per frame: held back for the process.
        logPoolShortage(kLogWarning, "Leaf", PoolCap::kBuffers, "no buffer for an outbound relay message - not sent");
        return 0;
    }
    unsigned char *frame = buffer->data();
    const uint16_t op = static_cast<uint16_t>(op_);
    if (media != nullptr) {
        buildFrame(frame, 0, op, id, media, mediaLength, streamToken);
    } else {
        writeHeader(frame, MessageHeader{kProtocolVersion, 0, op, id, static_cast<uint16_t>(payloadLength)});
        if (!text.empty()) {
            memcpy(frame + kMessageHeaderBytes, text.data(), text.size());
        }
    }
    const uint64_t length = buffer->length();
    if (queue_ != nullptr) {
        queue_->enqueue(buffer);
    }
    // Gives up the reference taken by acquire(). The buffer may be gone afterwards, which is why
    // its length is read before.
    buffer->release();
    return length;
}

}  // namespace ProtocolUtils
