/*
 * Turns pairs of payload bytes, low byte first, into 16-bit samples and keeps no state from one
 * call to the next.
 */
#include "tavrix/codecs/pcm_decoder.h"

#include "foundation/i_logger.h"

PcmDecoder::PcmDecoder() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} created pcm decoder", this);
}

PcmDecoder::~PcmDecoder() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed decoder", this);
}

void PcmDecoder::stop() {}

int32_t PcmDecoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (payload == nullptr || out == nullptr) return 0;
    uint64_t samples = payloadBytes / 2;
    // Samples beyond the output's room are dropped, not kept: 10 payload bytes with room for 4
    // samples return 4.
    if (samples > outCapacity) samples = outCapacity;
    for (uint64_t i = 0; i < samples; i++) {
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
    }
    return static_cast<int32_t>(samples);
}
