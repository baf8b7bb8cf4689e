/*
 * Turns a group's health counters into JSON text, either bare or wrapped under one key. Both forms
 * go through the same field table, so a counter added there shows up in both, and is reset and
 * read as well.
 */
#include "config/group_health_report.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupHealthReport) {
    using C = GroupHealthReport;
    return {
        field("id", &C::id),
        field("lastErrorTs", &C::lastErrorTs),
        field("decryptionErrors", &C::decryptionErrors),
        field("encryptionErrors", &C::encryptionErrors),
        field("unsupportDecoderErrors", &C::unsupportDecoderErrors),
        field("decoderFailures", &C::decoderFailures),
        field("decoderStartFailures", &C::decoderStartFailures),
        field("inboundRtpPacketAllocationFailures", &C::inboundRtpPacketAllocationFailures),
        field("inboundRtpPacketLoadFailures", &C::inboundRtpPacketLoadFailures),
        field("latePacketsDiscarded", &C::latePacketsDiscarded),
        field("jitterBufferInsertionFailures", &C::jitterBufferInsertionFailures),
        field("presenceDeserializationFailures", &C::presenceDeserializationFailures),
        field("notRtpErrors", &C::notRtpErrors),
        field("generalErrors", &C::generalErrors),
        field("inboundRtpProcessorAllocationFailures", &C::inboundRtpProcessorAllocationFailures),
    };
}

std::string GroupHealthReport::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

std::string GroupHealthReport::serializeReport(int indent) const {
    try {
        // Built by concatenation so that an indent applies only inside the record.
        Json json;
        to_json(json, *this);
        // The strict handler makes dump throw when id holds invalid UTF-8, and the catch below
        // turns that into "{}". With an indent of 2 the wrapper's own braces and key still get no
        // line breaks.
        return "{\"groupHealthReport\":" + json.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict) + "}";
    } catch (...) {
        // The text comes back whole or as an empty object, never cut short.
        return "{}";
    }
}

} // namespace ConfigurationObjects
