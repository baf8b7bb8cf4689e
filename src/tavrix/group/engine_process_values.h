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

    // What the engine dropped of the audio it received since its start, by
    // the stage that dropped it: the status report's "shedding". Datagrams,
    // or samples (of the engine's format in the jitter queues, at 8000 Hz
    // in the bridge's transmit rings).
    struct Shedding {
        // Audio that waited past its playable wait, dropped on engineMainQ
        // (the socket readers count their own: UdpSocketConnection).
        std::atomic<uint64_t> staleDatagrams{0};
        // Datagrams refused at a group's full receive backlog.
        std::atomic<uint64_t> backlogDatagrams{0};
        // Packets behind a talker's play-out.
        std::atomic<uint64_t> latePackets{0};
        // A talker's queue emptied when a new talk spurt (or a fault) reset it.
        std::atomic<uint64_t> jitterResetSamples{0};
        // Dropped from a queue's head back to its depth after holding more
        // for a second, and at its overflow (jitterMaxMs).
        std::atomic<uint64_t> jitterDepthTrimSamples{0};
        std::atomic<uint64_t> jitterOverflowTrimSamples{0};
        // A transmit ring past its bound, long above its low point, holding
        // audio too old to be encoded, or cleared at a stream's end or a
        // transmitter's removal.
        std::atomic<uint64_t> ringBoundSamples{0};
        std::atomic<uint64_t> ringLowPointSamples{0};
        std::atomic<uint64_t> ringStaleSamples{0};
        std::atomic<uint64_t> ringEndSamples{0};
        void clear();
    };
    Shedding shedding;
};

// Adds to one of the shedding counts (relaxed: a count, read by reports).
inline void noteShed(std::atomic<uint64_t> &count, uint64_t amount) {
    if (amount != 0) count.fetch_add(amount, std::memory_order_relaxed);
}

EngineProcessValues &engineProcessValues();
