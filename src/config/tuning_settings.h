#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Pool limits ("tuning"): pooled megabytes, pooled and active object counts
// for RTP packets, blob packets and buffers, and active RTP processors.
// 0 by default, except maxActiveRtpProcessors.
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
    // The most inbound RTP processors (remote talkers) one group keeps
    // active; further new SSRCs are refused until one retires. 0, when set
    // explicitly, means no limit. The default leaves room for far more
    // simultaneous talkers than a group has, and bounds what a stream of
    // forged SSRCs can make a group build.
    static constexpr uint32_t kDefaultMaxActiveRtpProcessors = 64;
    uint32_t maxActiveRtpProcessors = kDefaultMaxActiveRtpProcessors;
    // What the engine puts in place of a maxActiveRtpObjects,
    // maxActiveBlobObjects or maxActiveBufferObjects of 0. Sized from the
    // peak, not the average, of the packets a bridged talker holds at once
    // with talkers coming and going (docs/measured-figures.md), with room
    // to spare: 16 per talker for 1,000 talkers. The cap is a ceiling, not a
    // reservation: nothing is allocated until it is used, so it bounds the
    // memory a flood or a backlog can take. It cannot make up for a core that
    // does not keep up: the packets in use then follow the backlog.
    static constexpr uint32_t kDefaultMaxActiveObjects = 16384;

    void clear();
    // Sets every limit to its default; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(TuningSettings)

} // namespace ConfigurationObjects
