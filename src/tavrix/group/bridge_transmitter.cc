#include "tavrix/group/bridge_transmitter.h"

#include "tavrix/codecs/i_encoder.h"
#include "tavrix/codecs/resampler.h"
#include "tavrix/media/referenced_buffer.h"

BridgeTransmitter::BridgeTransmitter() = default;

BridgeTransmitter::~BridgeTransmitter() { dropHeaders(); }

void BridgeTransmitter::dropHeaders() {
    for (ReferencedBuffer *header : headers) header->release();
    headers.clear();
}
