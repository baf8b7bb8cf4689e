#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// A timeline query. A record made in code (or cleared) asks for the 50 most
// recent committed events; in given JSON a missing "mostRecentFirst" means
// oldest first. "sql" replaces the built query by a read-only statement.
class TimelineQueryParameters : public ConfigurationObjectBase {
public:
    int32_t maxCount = 50;
    bool mostRecentFirst = true;
    uint64_t startedOnOrAfter = 0;
    uint64_t endedOnOrBefore = 0;
    int32_t onlyDirection = 0;
    int32_t onlyType = 0;
    bool onlyCommitted = true;
    std::string onlyAlias;
    std::string onlyNodeId;
    int32_t onlyTxId = 0;
    std::string sql;

    void clear();
    std::string serialize(int indent = -1) const;
    // false for null or empty text and text that does not parse.
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(TimelineQueryParameters)

} // namespace ConfigurationObjects
