#pragma once

#include <atomic>
#include <cstdint>

#include "config/tuning_settings.h"

// Process-wide values the engine resets at every start and that the inbound
// RTP processors and the status report read.
struct EngineProcessValues {
    // UTC milliseconds of the last engine start.
    std::atomic<uint64_t> engineStartUtcMs{0};
    // "internals"."tuning"."maxActiveRtpProcessors" at the last start: the
    // most inbound RTP processors one group keeps active; 0 is no limit.
    std::atomic<uint32_t> maxActiveRtpProcessors{
        ConfigurationObjects::TuningSettings::kDefaultMaxActiveRtpProcessors};
    // Inbound RTP processors alive now (each adds 1 when built, subtracts 1
    // when destroyed).
    std::atomic<uint32_t> activeRtpProcessors{0};
    std::atomic<uint64_t> rtpProcessorAllocationsAllowed{0};
    std::atomic<uint64_t> rtpProcessorAllocationsDenied{0};
};

EngineProcessValues &engineProcessValues();
