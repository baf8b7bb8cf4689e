#include "config/rtp_profile.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(RtpProfile) {
    FieldEntry<RtpProfile> signalled = field("signalledInboundProcessorInactivityMs",
                                             &RtpProfile::signalledInboundProcessorInactivityMs);
    signalled.read = [](RtpProfile &record, const Json &json) {
        // Four times the inactivity just read, taken in 64 bits and wrapped so
        // that a large setting cannot overflow.
        const int64_t fourTimes = static_cast<int64_t>(record.inboundProcessorInactivityMs) * 4;
        getOptionalOrDefault("signalledInboundProcessorInactivityMs", record.signalledInboundProcessorInactivityMs,
                             json, binding::wrapInteger<int32_t>(static_cast<uint64_t>(fourTimes)));
        return true;
    };
    // rtcpPresenceTimeoutMs is written too: a group handed to the engine as
    // text must keep the time-out it was configured with.
    return {
        field("mode", &RtpProfile::mode).orDefault(RtpProfile::jmStandard),
        field("jitterMaxMs", &RtpProfile::jitterMaxMs).orDefault(10000),
        field("jitterMinMs", &RtpProfile::jitterMinMs).orDefault(20),
        field("jitterMaxFactor", &RtpProfile::jitterMaxFactor).orDefault(8),
        field("jitterTrimPercentage", &RtpProfile::jitterTrimPercentage).orDefault(10),
        field("jitterUnderrunReductionThresholdMs", &RtpProfile::jitterUnderrunReductionThresholdMs).orDefault(1500),
        field("jitterUnderrunReductionAger", &RtpProfile::jitterUnderrunReductionAger).orDefault(100),
        field("latePacketSequenceRange", &RtpProfile::latePacketSequenceRange).orDefault(5),
        field("latePacketTimestampRangeMs", &RtpProfile::latePacketTimestampRangeMs).orDefault(2000),
        field("inboundProcessorInactivityMs", &RtpProfile::inboundProcessorInactivityMs).orDefault(500),
        field("jitterForceTrimAtMs", &RtpProfile::jitterForceTrimAtMs).orDefault(0),
        field("rtcpPresenceTimeoutMs", &RtpProfile::rtcpPresenceTimeoutMs).orDefault(45000),
        field("jitterMaxExceededClipPerc", &RtpProfile::jitterMaxExceededClipPerc).orDefault(10),
        field("jitterMaxExceededClipHangMs", &RtpProfile::jitterMaxExceededClipHangMs).orDefault(1500),
        field("zombieLifetimeMs", &RtpProfile::zombieLifetimeMs).orDefault(15000),
        field("jitterMaxTrimMs", &RtpProfile::jitterMaxTrimMs).orDefault(250),
        signalled,
    };
}

} // namespace ConfigurationObjects
