/*
 * Encodes G.711 by table lookup, with the law fixed at construction. The base class buffers PCM
 * and converts it to 8000 Hz mono where needed; encode() takes one packet of it, or returns 0
 * while too little is waiting.
 */
#include "tavrix/codecs/g711_encoder.h"

#include <cstdio>

#include "foundation/i_logger.h"
#include "tavrix/codecs/g711.h"

G711Encoder::G711Encoder(int32_t law)
    : law_(law == 1 ? 1 : 0), encodeBlock_(law_ == 1 ? encodeAlawBlock : encodeUlawBlock) {
    snprintf(tag_, sizeof(tag_), "G711%sEncoder", law_ == 1 ? "alaw" : "ulaw");
    ensureG711Tables();
}

G711Encoder::~G711Encoder() {
    if (ILogger *log = processLog()) log->debug(tag_, "{%p} destroyed encoder", this);
}

bool G711Encoder::start() {
    if (ILogger *log = processLog()) log->debug(tag_, "{%p} created encoder", this);
    return IEncoder::start();
}

void G711Encoder::stop() {}

int64_t G711Encoder::encode(uint8_t *out, size_t outCapacity, uint64_t &samplesOut) {
    samplesOut = 0;
    const int16_t *samples = nextPacketSamples();
    if (samples == nullptr || out == nullptr) return 0;
    const size_t n = packetCodecSamples();
    if (!fitsOutput(n, outCapacity)) return 0;
    encodeBlock_(static_cast<int64_t>(n), samples, out);
    // Consumes the audio only now, because samples points into the base class's buffer.
    packetDone();
    samplesOut = n;
    return static_cast<int64_t>(n);
}
