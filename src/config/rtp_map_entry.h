#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One entry of the engine's payload-type map ("rtpMap"): which RTP payload
// type a codec travels under.
class RtpMapEntry : public ConfigurationObjectBase {
public:
    // Codec name, e.g. "ctOpus8000".
    std::string name;
    // Codec type; -1: no built-in codec type.
    int32_t tavrixType = -1;
    int32_t rtpPayloadType = -1;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(RtpMapEntry)

// The engine's built-in payload map, as JSON text in the form "rtpMap" has:
// 35 entries, used when a policy's "rtpMap" is empty.
extern const char kBuiltInRtpMapJson[];

// The built-in map read by the same rules as "rtpMap", in its order.
std::vector<RtpMapEntry> builtInRtpMap();

} // namespace ConfigurationObjects
