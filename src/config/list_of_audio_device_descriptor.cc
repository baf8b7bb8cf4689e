/*
 * Binds the device vector to the single JSON key "list" and routes both reading and writing of the
 * record through the shared helpers of the JSON binding.
 */
#include "config/list_of_audio_device_descriptor.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(ListOfAudioDeviceDescriptor) {
    return {
        field("list", &ListOfAudioDeviceDescriptor::list),
    };
}

bool ListOfAudioDeviceDescriptor::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

std::string ListOfAudioDeviceDescriptor::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

} // namespace ConfigurationObjects
