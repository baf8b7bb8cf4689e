#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Pool limits ("tuning"): pooled megabytes, pooled and active object counts
// for RTP packets, blob packets and buffers, and active RTP processors.
// 0 everywhere by default.
class TuningSettings : public ConfigurationObjectBase {
public:
    uint32_t maxPooledRtpMb = 0;
    uint32_t maxPooledRtpObjects = 0;
    uint32_t maxActiveRtpObjects = 0;
    uint32_t maxPooledBlobMb = 0;
    uint32_t maxPooledBlobObjects = 0;
    uint32_t maxActiveBlobObjects = 0;
    uint32_t maxPooledBufferMb = 0;
    uint32_t maxPooledBufferObjects = 0;
    uint32_t maxActiveBufferObjects = 0;
    uint32_t maxActiveRtpProcessors = 0;

    void clear();
    // Sets every limit to 0; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(TuningSettings)

} // namespace ConfigurationObjects
