/*
 * Builds the JSON text that tells a host how a transmit request came out. Two fields are written
 * only with the status they explain, so for other outcomes the key is missing instead of showing a
 * meaningless 0.
 */
#include "config/group_tx_detail.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupTxDetail) {
    using C = GroupTxDetail;
    FieldEntry<C> remote = field("remotePriority", &C::remotePriority);
    // Only writing depends on the status; reset and read still treat the member like a plain one.
    remote.write = [](const C &record, Json &object) {
        if (record.status == C::kPriorityTooLow) {
            object["remotePriority"] = record.remotePriority;
        }
    };
    FieldEntry<C> hang = field("nonFdxMsHangRemaining", &C::nonFdxMsHangRemaining);
    hang.write = [](const C &record, Json &object) {
        if (record.status == C::kOthersActive) {
            object["nonFdxMsHangRemaining"] = record.nonFdxMsHangRemaining;
        }
    };
    return {
        field("id", &C::id),
        field("status", &C::status),
        field("localPriority", &C::localPriority),
        remote,
        hang,
        field("txId", &C::txId),
    };
}

std::string GroupTxDetail::serialize(int indent) const {
    try {
        Json json;
        to_json(json, *this);
        // Invalid UTF-8 in id makes the strict handler throw, which ends in "{}".
        const std::string body = json.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
        return "{\"groupTxDetail\":" + body + "}";
    } catch (...) {
        return "{}";
    }
}

} // namespace ConfigurationObjects
