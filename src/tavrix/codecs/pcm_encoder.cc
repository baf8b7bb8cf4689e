/*
 * Writes pending engine samples out as bytes, one whole packet per call, and removes them from the
 * pending buffer only after they are written.
 */
#include "tavrix/codecs/pcm_encoder.h"

#include "foundation/i_logger.h"

PcmEncoder::PcmEncoder() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} created pcm encoder", this);
}

PcmEncoder::~PcmEncoder() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

void PcmEncoder::stop() {}

size_t PcmEncoder::packetBytesForFraming(uint16_t ms) {
    if (engineRate_ < 100 || engineChannels_ < 1) return 0;
    // Counts whole 10 ms blocks: 20 ms at 16000 Hz mono gives 2 * 160 * 1 * 2 = 640 bytes, and 25
    // ms gives the same.
    return 2 * static_cast<size_t>(engineRate_ / 100) * static_cast<size_t>(engineChannels_) * (ms / 10);
}

int64_t PcmEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    const size_t need = packetEngineSamples();
    if (need == 0 || pendingPcm_.length() < need) return 0;
    // Nothing is consumed here, so the same samples remain for a later call with enough room.
    if (out == nullptr || !fitsOutput(2 * need, outCapacity)) return 0;
    const int16_t *samples = pendingPcm_.data();
    for (size_t i = 0; i < need; i++) {
        uint16_t v = static_cast<uint16_t>(samples[i]);
        out[2 * i] = static_cast<uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    pendingPcm_.consume(need);
    samplesOut = need;
    return static_cast<int64_t>(2 * need);
}
