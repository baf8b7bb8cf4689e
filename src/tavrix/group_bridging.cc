// Bridging: the group's bridge peers, the polling of its inbound processors
// for bridged audio, and, as a bridge target, one transmitter per source
// talker (multistream) or one mixed stream.
//
// Until bridge mixing lands peers are kept and nothing is carried.

#include "tavrix/group.h"

void Group::resetBridging() { bridgePeers_.clear(); }

void Group::addBridgedGroup(Group *peer) {
    if (peer != nullptr) bridgePeers_.push_back(peer);
}

bool Group::initializeBridgeTxTiming() { return true; }

void Group::onAudioPolled(InboundRtpProcessor *, const int16_t *, size_t) {}

void Group::queueToTransmitter(uint32_t, ReferencedBuffer *, ReferencedBuffer *) {}

void Group::runBridgeTransmitters() {}

void Group::removeStaleTransmitter(uint64_t) {}
