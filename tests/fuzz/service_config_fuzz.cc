// Feeds arbitrary text to the readers of the service configuration, the
// engine policy and the audio device records, and writes back what they read.
// Any crash, sanitizer report or escaping exception is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/audio_device_descriptor.h"
#include "config/bridging_server_configuration.h"
#include "config/engine_policy.h"
#include "config/json_binding.h"
#include "config/list_of_audio_device_descriptor.h"

using namespace ConfigurationObjects;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    Json root;
    if (parseJsonText(text.data(), text.size(), root)) {
        BridgingServerConfiguration config;
        try {
            from_json(root, config);
        } catch (const RecordReadError &) {
            // A missing "enginePolicy" or a root that is not an object.
        }
        (void)config.serialize();
        (void)serializeRedacted(config);
    }

    EnginePolicy policy;
    if (policy.deserialize(text.c_str())) {
        (void)policy.serialize();
    }
    AudioDeviceDescriptor device;
    if (device.deserialize(text.c_str())) {
        (void)device.toString();
    }
    ListOfAudioDeviceDescriptor list;
    if (list.deserialize(text.c_str())) {
        (void)list.serialize();
    }
    return 0;
}
