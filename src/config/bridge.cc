/*
 * Converts a bridge to and from its JSON text. The table fixes which members take part, so a
 * change detected by comparing texts covers just the members listed there.
 */
#include "config/bridge.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(Bridge) {
    return {
        field("id", &Bridge::id).orDefault(""),
        field("name", &Bridge::name).orDefault(""),
        field("groups", &Bridge::groups),
        field("enabled", &Bridge::enabled).orDefault(true),
        field("active", &Bridge::active).orDefault(true),
    };
}

std::string Bridge::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

bool Bridge::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

} // namespace ConfigurationObjects
