#pragma once

#include <cstdint>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Inbound packets of the outside payload type `external` are handled as the
// system's payload type `tavrix` (elements of a group's
// "inboundRtpPayloadTypeTranslations").
class RtpPayloadTypeTranslation : public ConfigurationObjectBase {
public:
    uint16_t external = 0;
    uint16_t tavrix = 0;

    void clear();
};
TAVRIX_DECLARE_RECORD_JSON(RtpPayloadTypeTranslation)

} // namespace ConfigurationObjects
