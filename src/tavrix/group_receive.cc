// Group receive path: the datagram intake on transport threads and the
// processing of each datagram on "engineMainQ".
//
// Until the receive path lands every datagram is dropped.

#include "tavrix/group.h"
#include "tavrix/referenced_buffer.h"

void Group::onPacketReceived(uint64_t, ReferencedBuffer *buffer) {
    if (buffer != nullptr) buffer->release();
}

void Group::processInboundPacket(uint64_t, ReferencedBuffer *buffer, uint64_t) {
    if (buffer != nullptr) buffer->release();
}

void Group::notifyInboundRtpProcessorDrained(uint32_t) {}
