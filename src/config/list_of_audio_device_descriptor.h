#pragma once

#include <vector>

#include "config/audio_device_descriptor.h"
#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// The engine's audio devices as listed to a host: {"list": [...]}.
class ListOfAudioDeviceDescriptor : public ConfigurationObjectBase {
public:
    std::vector<AudioDeviceDescriptor> list;

    void clear();
    // False for null, empty or unparsable text, leaving the list as it was;
    // any parsed text gives true, with an empty list when it holds no usable
    // "list".
    bool deserialize(const char *text);
    std::string serialize(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(ListOfAudioDeviceDescriptor)

} // namespace ConfigurationObjects
