#pragma once

#include <cstdint>

// The outcome of one received datagram in a group's receive path. The
// failure outcomes each have a health counter and an error line; the quiet
// ones (accepted, not processed, other sub-channel, header only, ignored
// source) are counted nowhere. The numbers are stable: inbound processors
// hand them back as they are.
enum class InboundPacketResult : int32_t {
    accepted = 0,
    notRtp = 1,
    notProcessed = 2,
    decryptionFailed = 3,
    otherSubchannel = 4,
    headerOnly = 5,
    noDecoder = 6,
    decodeFailed = 7,
    rtpPacketAllocationFailed = 8,
    rtpPacketLoadFailed = 9,
    decoderStartFailed = 10,
    latePacketDiscarded = 11,
    jitterBufferInsertionFailed = 12,
    presenceUnreadable = 13,
    generalError = 14,
    ignoredSource = 16,
    processorAllocationFailed = 17,
};

// True for the outcomes that count as a failure in the health report.
constexpr bool isInboundFailure(InboundPacketResult result) {
    switch (result) {
    case InboundPacketResult::accepted:
    case InboundPacketResult::notProcessed:
    case InboundPacketResult::otherSubchannel:
    case InboundPacketResult::headerOnly:
    case InboundPacketResult::ignoredSource:
        return false;
    default:
        return true;
    }
}
