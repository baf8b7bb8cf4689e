#include "config/engine_policy_named_audio_devices.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(NamedAudioDevice) {
    using C = NamedAudioDevice;
    return {
        field("name", &C::name).orDefault(""),
        field("manufacturer", &C::manufacturer).orDefault(""),
        field("model", &C::model).orDefault(""),
        field("id", &C::id).orDefault(""),
        field("serialNumber", &C::serialNumber).orDefault(""),
        field("type", &C::type).orDefault(""),
        field("extra", &C::extra).orDefault(""),
        field("isDefault", &C::isDefault).orDefault(false),
    };
}

TAVRIX_RECORD_TABLE(EnginePolicyNamedAudioDevices) {
    return {
        field("inputs", &EnginePolicyNamedAudioDevices::inputs),
        field("outputs", &EnginePolicyNamedAudioDevices::outputs),
    };
}

} // namespace ConfigurationObjects
