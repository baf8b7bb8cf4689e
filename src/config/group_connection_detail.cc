/*
 * Ties the details of a group's connection to JSON, either as a bare record or wrapped under a
 * "groupConnectionDetail" key for reports.
 */
#include "config/group_connection_detail.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupConnectionDetail) {
    using C = GroupConnectionDetail;
    return {
        field("id", &C::id),
        field("connectionType", &C::connectionType),
        field("peer", &C::peer),
        field("asFailover", &C::asFailover),
        field("reason", &C::reason),
    };
}

std::string GroupConnectionDetail::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

std::string GroupConnectionDetail::serializeReport(int indent) const {
    try {
        // Built by concatenation so that an indent applies only inside the record.
        Json json;
        to_json(json, *this);
        // Strict handling makes dump throw on text that is not valid UTF-8. The catch below turns
        // that into "{}", which lacks the wrapper key, so a reader must allow for its absence.
        return "{\"groupConnectionDetail\":" + json.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict) + "}";
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
