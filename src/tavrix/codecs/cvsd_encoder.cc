/*
 * Codes one packet of queued PCM into one bit per sample, each telling whether the filtered input
 * lies at or above the running prediction. The base class supplies the packet and is told when it
 * is used up, while the filter memory and prediction carry over to the next packet.
 */
#include "tavrix/codecs/cvsd_encoder.h"

#include <cstring>

#include "foundation/i_logger.h"

CVSDEncoder::CVSDEncoder() = default;

CVSDEncoder::~CVSDEncoder() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} destroyed encoder", this);
}

bool CVSDEncoder::start() {
    if (ILogger *log = processLog()) log->debug(tag(), "{%p} created encoder", this);
    return IEncoder::start();
}

void CVSDEncoder::stop() {}

int64_t CVSDEncoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr || out == nullptr) return 0;
    const size_t n = packetCodecSamples();
    const size_t bytes = (n + 7) / 8;
    if (!fitsOutput(bytes, outCapacity)) return 0;
    // The loop only sets one bits, so zero bits and the padding of a last partial byte come from
    // this clear.
    memset(out, 0, bytes);
    for (size_t k = 0; k < n; k++) {
        float x = static_cast<float>(samples[k]);
        float y = x - previousInput_ + CvsdState::inputFilterCoefficient * previousInput_;
        previousInput_ = x;
        // The bit is chosen against the integrator before applyBit moves it, since the decoder can
        // only follow from the bits themselves.
        int32_t bit = y >= state_.integrator ? 1 : 0;
        if (bit) out[k / 8] = static_cast<uint8_t>(out[k / 8] | (0x80 >> (k % 8)));
        state_.applyBit(bit);
    }
    packetDone();
    samplesOut = n;
    // Once per packet, 50 times a second per stream: debug, not error.
    if (ILogger *log = processLog()) log->debug(tag(), "produced %zu bytes", bytes);
    return static_cast<int64_t>(bytes);
}
