#pragma once

#include <cstdint>
#include <vector>

#include "media/blob_packet.h"
#include "media/i_pooled_packet.h"
#include "media/threadsafe_object_pool.h"
#include "tavrix/codecs/rtp_packet.h"

// The engine's packet allocator as tests need it: its own RTP and blob pools
// and one decode scratch area attached to every RTP packet handed out.
class LocalPacketAllocator : public IPooledPacket::IAllocator {
public:
    LocalPacketAllocator() : scratch_(RtpPacket::kDecodeScratchSamples) {}

    IPooledPacket *allocatePacket(int32_t kind) override {
        if (kind == IPooledPacket::kRtp) {
            RtpPacket *packet = rtpPool.acquireTyped();
            if (packet != nullptr) {
                packet->setDecodeScratch(scratch_.data());
            }
            return packet;
        }
        if (kind == IPooledPacket::kBlob) {
            return blobPool.acquireTyped();
        }
        return nullptr;
    }

    RtpPacket *allocateRtp() { return static_cast<RtpPacket *>(allocatePacket(IPooledPacket::kRtp)); }
    BlobPacket *allocateBlob() { return static_cast<BlobPacket *>(allocatePacket(IPooledPacket::kBlob)); }

    ThreadsafeObjectPool<RtpPacket> rtpPool;
    ThreadsafeObjectPool<BlobPacket> blobPool;

private:
    std::vector<int16_t> scratch_;
};
