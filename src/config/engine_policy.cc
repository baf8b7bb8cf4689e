#include "config/engine_policy.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(EnginePolicy) {
    using C = EnginePolicy;
    return {
        field("dataDirectory", &C::dataDirectory),
        field("security", &C::security),
        field("networking", &C::networking),
        field("audio", &C::audio),
        field("discovery", &C::discovery),
        field("logging", &C::logging),
        field("internals", &C::internals),
        field("timelines", &C::timelines),
        field("database", &C::database),
        field("namedAudioDevices", &C::namedAudioDevices),
        field("externalCodecs", &C::externalCodecs),
        field("rtpMap", &C::rtpMap),
        field("statusReport", &C::statusReport),
    };
}

std::string EnginePolicy::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

bool EnginePolicy::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

} // namespace ConfigurationObjects
