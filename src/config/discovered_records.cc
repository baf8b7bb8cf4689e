#include "config/discovered_records.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TavrixDiscoveredGroup) {
    using C = TavrixDiscoveredGroup;
    return {
        field("id", &C::id),
        field("type", &C::type),
        field("rx", &C::rx),
        field("tx", &C::tx),
    };
}

std::string TavrixDiscoveredGroup::serialize(int indent) const { return serializeRecord(*this, indent); }
bool TavrixDiscoveredGroup::deserialize(const char *text) { return deserializeRecord(text, *this); }

TAVRIX_RECORD_TABLE(PlatformDiscoveredService) {
    using C = PlatformDiscoveredService;
    return {
        field("id", &C::id),
        field("type", &C::type),
        field("name", &C::name),
        field("address", &C::address),
        field("uri", &C::uri),
        field("configurationVersion", &C::configurationVersion),
    };
}

std::string PlatformDiscoveredService::serialize(int indent) const { return serializeRecord(*this, indent); }
bool PlatformDiscoveredService::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
