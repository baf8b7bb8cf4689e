#include "config/riff_descriptor.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(RiffDescriptor) {
    return {
        field("file", &RiffDescriptor::file),
        field("verified", &RiffDescriptor::verified),
        field("channels", &RiffDescriptor::channels),
        field("sampleCount", &RiffDescriptor::sampleCount),
        field("meta", &RiffDescriptor::meta),
        field("certPem", &RiffDescriptor::certPem),
        field("certDescriptor", &RiffDescriptor::certDescriptor),
        field("signature", &RiffDescriptor::signature),
    };
}

std::string RiffDescriptor::serialize(int indent) const { return serializeRecord(*this, indent); }

} // namespace ConfigurationObjects
