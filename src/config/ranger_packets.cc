#include "config/ranger_packets.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(RangerPackets) {
    return {
        field("hangTimerSecs", &RangerPackets::hangTimerSecs).orDefault(11),
        field("count", &RangerPackets::count).orDefault(5),
    };
}

void RangerPackets::fillExample() {}

} // namespace ConfigurationObjects
