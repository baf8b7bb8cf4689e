#pragma once

#include <string>

#include "config/configuration_object_base.h"
#include "config/traffic_counter.h"

namespace ConfigurationObjects {

// A group's statistics, reported as {"groupStats": {...}}.
class GroupStats : public ConfigurationObjectBase {
public:
    std::string id;
    TrafficCounter rxTraffic;
    TrafficCounter txTraffic;

    // Empties id and zeroes every counter; leaves the base parts alone.
    void clear();

    std::string serialize(int indent = -1) const;
    bool deserialize(const char *text);
    // The statistics report: the record's object under the single key
    // "groupStats"; "{}" when the record cannot be written.
    std::string serializeReport(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(GroupStats)

} // namespace ConfigurationObjects
