#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Jitter-buffer and inbound-stream timing of an audio group's inbound RTP
// processing ("rtpProfile"). Times in milliseconds.
class RtpProfile : public ConfigurationObjectBase {
public:
    // Any other number is carried unchanged.
    enum JitterMode : int32_t {
        jmStandard = 0,
        jmLowLatency = 1,
        jmReleaseOnTxEnd = 2,
    };

    JitterMode mode = jmStandard;
    int32_t jitterMaxMs = 10000;
    // 100 when constructed, but 20 when read without the key.
    int32_t jitterMinMs = 100;
    int32_t jitterMaxFactor = 8;
    int32_t latePacketSequenceRange = 5;
    int32_t latePacketTimestampRangeMs = 2000;
    int32_t jitterTrimPercentage = 10;
    int32_t jitterUnderrunReductionThresholdMs = 1500;
    int32_t jitterUnderrunReductionAger = 100;
    int32_t jitterForceTrimAtMs = 0;
    int32_t jitterMaxTrimMs = 250;
    int32_t jitterMaxExceededClipPerc = 10;
    int32_t jitterMaxExceededClipHangMs = 1500;
    int32_t inboundProcessorInactivityMs = 500;
    int32_t rtcpPresenceTimeoutMs = 45000;
    int32_t zombieLifetimeMs = 15000;
    // Read default: 4 x inboundProcessorInactivityMs, wrapped to 32 bits.
    int32_t signalledInboundProcessorInactivityMs = 2000;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(RtpProfile)

} // namespace ConfigurationObjects
