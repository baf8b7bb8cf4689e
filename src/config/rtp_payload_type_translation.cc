#include "config/rtp_payload_type_translation.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(RtpPayloadTypeTranslation) {
    return {
        field("external", &RtpPayloadTypeTranslation::external),
        field("tavrix", &RtpPayloadTypeTranslation::tavrix),
    };
}

} // namespace ConfigurationObjects
