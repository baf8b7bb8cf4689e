#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// What an external codec module declares about its codec.
class ExternalCodecDescriptor : public ConfigurationObjectBase {
public:
    int32_t rtpPayloadType = -1;
    int32_t samplingRate = -1;
    int32_t channels = -1;
    // A constructed descriptor has 0; one read from text has -1 unless the
    // text gives it.
    int32_t rtpTsMultiplier = 0;

    void clear();
    // Never throws: false for null, empty or non-JSON text (record
    // untouched); every key absent or ill-typed reads as -1.
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(ExternalCodecDescriptor)

} // namespace ConfigurationObjects
