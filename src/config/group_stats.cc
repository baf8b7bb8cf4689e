/*
 * Converts a group's statistics to and from JSON text, with a wrapped form for reporting.
 */
#include "config/group_stats.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupStats) {
    return {
        field("id", &GroupStats::id),
        field("rxTraffic", &GroupStats::rxTraffic),
        field("txTraffic", &GroupStats::txTraffic),
    };
}

std::string GroupStats::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

bool GroupStats::deserialize(const char *text) {
    // Null or empty text returns false before the record is touched.
    return deserializeRecord(text, *this);
}

std::string GroupStats::serializeReport(int indent) const {
    try {
        Json report = Json::object();
        // Indexing adds the key with a null value, which to_json then replaces with the record's
        // object.
        to_json(report["groupStats"], *this);
        return dumpJsonText(report, indent);
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
