#pragma once

#include <cstdint>

// The outcome of one received datagram. Each failure selects a counter of the
// group's health report and a throttled error line; codes 4 to 12 and 16 come
// from the talker's InboundRtpProcessor, the rest from the group.
enum class InboundPacketResult : int32_t {
    kAccepted = 0,
    kNotRtp = 1,
    kNotProcessed = 2,
    kDecryptionFailed = 3,
    kSubchannelTagMismatch = 4,
    kHeaderOnly = 5,
    kNoDecoder = 6,
    kNoAudioDecoded = 7,
    kNoRtpPacket = 8,
    kRtpPacketNotLoaded = 9,
    kDecoderNotStarted = 10,
    kLatePacket = 11,
    kJitterBufferInsertionFailure = 12,
    kPresenceNotReadable = 13,
    kGeneralError = 14,
    kIgnoredSource = 16,
    kNoInboundProcessor = 17,
};
