#include "config/timeline_query_parameters.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(TimelineQueryParameters) {
    return {
        field("maxCount", &TimelineQueryParameters::maxCount).orDefault(50),
        field("mostRecentFirst", &TimelineQueryParameters::mostRecentFirst).orDefault(false),
        field("startedOnOrAfter", &TimelineQueryParameters::startedOnOrAfter).orDefault(0),
        field("endedOnOrBefore", &TimelineQueryParameters::endedOnOrBefore).orDefault(0),
        field("onlyDirection", &TimelineQueryParameters::onlyDirection).orDefault(0),
        field("onlyType", &TimelineQueryParameters::onlyType).orDefault(0),
        field("onlyCommitted", &TimelineQueryParameters::onlyCommitted).orDefault(true),
        field("onlyAlias", &TimelineQueryParameters::onlyAlias).orDefault(""),
        field("onlyNodeId", &TimelineQueryParameters::onlyNodeId).orDefault(""),
        field("onlyTxId", &TimelineQueryParameters::onlyTxId).orDefault(0),
        field("sql", &TimelineQueryParameters::sql).orDefault(""),
    };
}

std::string TimelineQueryParameters::serialize(int indent) const { return serializeRecord(*this, indent); }
bool TimelineQueryParameters::deserialize(const char *text) { return deserializeRecord(text, *this); }

} // namespace ConfigurationObjects
