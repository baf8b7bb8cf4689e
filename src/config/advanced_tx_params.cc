/*
 * Ties the JSON keys of a transmission's parameters to the record's members and offers reading and
 * writing on top of that. The free function and the member reader share one path, so both accept
 * the same text and return the same result.
 */
#include "config/advanced_tx_params.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(AdvancedTxParams) {
    return {
        field("flags", &AdvancedTxParams::flags),
        field("priority", &AdvancedTxParams::priority),
        field("subchannelTag", &AdvancedTxParams::subchannelTag),
        field("includeNodeId", &AdvancedTxParams::includeNodeId),
        field("alias", &AdvancedTxParams::alias),
        field("muted", &AdvancedTxParams::muted),
        field("txId", &AdvancedTxParams::txId),
        field("audioUri", &AdvancedTxParams::audioUri),
        field("aliasSpecializer", &AdvancedTxParams::aliasSpecializer),
        field("receiverRxMuteForAliasSpecializer", &AdvancedTxParams::receiverRxMuteForAliasSpecializer),
        field("reBegin", &AdvancedTxParams::reBegin),
    };
}

// Overridden with an empty body, so a record keeps the values it already holds.
void AdvancedTxParams::fillExample() {}

std::string AdvancedTxParams::serialize(int indent) const {
    return serializeRecord(*this, indent);
}

bool AdvancedTxParams::deserialize(const char *text) {
    return deserializeRecord(text, *this);
}

// The result is that of the member reader; on false the caller's record still has its earlier
// values.
bool deserializeAdvancedTxParams(const char *text, AdvancedTxParams &record) {
    return record.deserialize(text);
}

} // namespace ConfigurationObjects
