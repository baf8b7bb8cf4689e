#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A group's receive-health counters since its last join, reported as
// {"groupHealthReport": {...}}. lastErrorTs is monotonic milliseconds.
class GroupHealthReport : public ConfigurationObjectBase {
public:
    std::string id;
    uint64_t lastErrorTs = 0;
    uint64_t decryptionErrors = 0;
    uint64_t encryptionErrors = 0;
    uint64_t unsupportDecoderErrors = 0;
    uint64_t decoderFailures = 0;
    uint64_t decoderStartFailures = 0;
    uint64_t inboundRtpPacketAllocationFailures = 0;
    uint64_t inboundRtpPacketLoadFailures = 0;
    uint64_t latePacketsDiscarded = 0;
    uint64_t jitterBufferInsertionFailures = 0;
    uint64_t presenceDeserializationFailures = 0;
    uint64_t notRtpErrors = 0;
    uint64_t generalErrors = 0;
    uint64_t inboundRtpProcessorAllocationFailures = 0;

    // Empties id and zeroes every counter.
    void clear();

    std::string serialize(int indent = -1) const;
    // The report under the single key "groupHealthReport"; "{}" on failure.
    std::string serializeReport(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(GroupHealthReport)

} // namespace ConfigurationObjects
