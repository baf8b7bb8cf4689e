// A received relay-link frame: the header check, the conversion to host order
// and the JSON reading, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "relay/inbound_message.h"
#include "relay/message_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static BufferPool pool;
    // readHeader gets no length, so an input shorter than a header must skip it. The verdict of
    // isValid is dropped, so a frame with a bad header still reaches the conversion and the parse.
    if (size >= ProtocolUtils::kMessageHeaderBytes) {
        ProtocolUtils::MessageHeader header = ProtocolUtils::readHeader(data);
        std::string error;
        (void)header.isValid(error);
    }
    ReferencedBuffer *frame = pool.acquire(data, size);
    if (frame == nullptr) return 0;
    if (size >= ProtocolUtils::kMessageHeaderBytes) {
        ProtocolUtils::frameToHostOrder(frame->data());
    }
    ProtocolUtils::InboundMessage message(frame);
    // The getters run only after a successful parse, each with a different output type.
    if (message.parse()) {
        uint16_t u16 = 0;
        int32_t i32 = 0;
        uint64_t u64 = 0;
        std::string text;
        message.getUint16("clientToken", u16);
        message.getInt("lastCtr", i32);
        message.getUint64("clientTs", u64);
        message.getString("result", text);
    }
    // The pool is static, so an unreleased frame would stay taken in later inputs.
    frame->release();
    return 0;
}
