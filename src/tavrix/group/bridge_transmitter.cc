#include "tavrix/group/bridge_transmitter.h"

#include "media/referenced_buffer.h"
#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/resampler.h"

BridgeTransmitter::BridgeTransmitter() = default;

BridgeTransmitter::~BridgeTransmitter() { dropHeaders(); }

void BridgeTransmitter::dropHeaders() {
    for (ReferencedBuffer *header : headers) header->release();
    headers.clear();
}
