/*
 * Releases one reference per header buffer and empties the list, so that a second drop releases
 * nothing twice.
 */
#include "tavrix/bridge_transmitter.h"

#include "tavrix/i_encoder.h"
#include "tavrix/referenced_buffer.h"
#include "tavrix/resampler.h"

BridgeTransmitter::BridgeTransmitter() = default;

BridgeTransmitter::~BridgeTransmitter() { dropHeaders(); }

void BridgeTransmitter::dropHeaders() {
    for (ReferencedBuffer *header : headers) header->release();
    headers.clear();
}
