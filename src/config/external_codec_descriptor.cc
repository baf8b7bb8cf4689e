/*
 * Ties the figures an external codec declares to JSON and reads them from text.
 */
#include "config/external_codec_descriptor.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(ExternalCodecDescriptor) {
    using C = ExternalCodecDescriptor;
    // Reading {"channels":2} gives channels 2 and -1 for the other three members.
    return {
        field("rtpPayloadType", &C::rtpPayloadType).orDefault(-1),
        field("samplingRate", &C::samplingRate).orDefault(-1),
        field("channels", &C::channels).orDefault(-1),
        field("rtpTsMultiplier", &C::rtpTsMultiplier).orDefault(-1),
    };
}

bool ExternalCodecDescriptor::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
