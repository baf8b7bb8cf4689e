/*
 * Decodes G.711 by table lookup, with the law fixed at construction. Each decode() expands the
 * payload into out, then finishDecode() converts it there to the engine format if start() created
 * a converter.
 */
#include "tavrix/codecs/g711_decoder.h"

#include <cstdio>

#include "foundation/i_logger.h"
#include "tavrix/codecs/g711.h"

G711Decoder::G711Decoder(int32_t law)
    : law_(law == 1 ? 1 : 0), decodeBlock_(law_ == 1 ? decodeAlawBlock : decodeUlawBlock) {
    snprintf(tag_, sizeof(tag_), "G711%sDecoder", law_ == 1 ? "alaw" : "ulaw");
    ensureG711Tables();
}

G711Decoder::~G711Decoder() {
    if (ILogger *log = processLog()) log->debug(tag_, "{%p} destroyed decoder", this);
}

bool G711Decoder::start() {
    if (ILogger *log = processLog()) log->debug(tag_, "{%p} created decoder", this);
    return IDecoder::start();
}

// There is no coder state to free; the tables are shared by the whole process.
void G711Decoder::stop() {}

int32_t G711Decoder::decode(const uint8_t *payload, uint64_t payloadBytes, int16_t *out, size_t outCapacity) {
    decodeStatus = kDecodeOk;
    if (payload == nullptr || out == nullptr || payloadBytes == 0) return 0;
    // One byte makes one sample, so this limit bounds both the read and the write; payload beyond
    // it is dropped.
    uint64_t samples = payloadBytes < outCapacity ? payloadBytes : outCapacity;
    decodeBlock_(static_cast<int64_t>(samples), payload, out);
    return finishDecode(out, static_cast<size_t>(samples), outCapacity);
}
