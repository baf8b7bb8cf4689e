#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Bursts of short ranger packets ahead of a group's media packets and blobs
// after a pause (the group's "rangerPackets"). Sent only when both members
// are above 0.
class RangerPackets : public ConfigurationObjectBase {
public:
    // Seconds since the previous outgoing packet after which a burst
    // precedes the next one. -1 (off) when constructed or cleared, but 11
    // when a "rangerPackets" value is read without a usable key.
    int32_t hangTimerSecs = -1;
    // Ranger packets in one burst.
    int32_t count = 5;

    void clear();
    // Does nothing (not even the example flag).
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(RangerPackets)

} // namespace ConfigurationObjects
