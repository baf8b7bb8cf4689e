// The engine as the allocator of pooled packets, and the admission of inbound
// RTP processors against the process-wide limit.

#include "tavrix/engine/engine.h"
#include "tavrix/group/engine_process_values.h"

IPooledPacket *Engine::allocatePacket(int32_t kind) {
    switch (kind) {
    case IPooledPacket::kRtp: {
        RtpPacket *packet = rtpPacketPool_.acquireTyped();
        // The allocating thread's area; a packet decoded on another thread
        // gets that thread's area attached before its decode.
        if (packet != nullptr) packet->setDecodeScratch(decodeScratchForThisThread());
        return packet;
    }
    case IPooledPacket::kBlob:
        return blobPacketPool_.acquireTyped();
    default:
        return nullptr;
    }
}

bool Engine::canCreateRtpProcessor() {
    EngineProcessValues &values = engineProcessValues();
    const uint32_t maximum = values.maxActiveRtpProcessors.load();
    if (maximum == 0) return true;
    // A threshold, not a reservation: two groups checking at once may both
    // pass at the limit.
    return values.activeRtpProcessors.load() < maximum;
}

void Engine::countRtpProcessorAllowed() { engineProcessValues().rtpProcessorAllocationsAllowed.fetch_add(1); }

void Engine::countRtpProcessorDenied() { engineProcessValues().rtpProcessorAllocationsDenied.fetch_add(1); }
