#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"
#include "config/tx_audio_uri.h"

namespace ConfigurationObjects {

// The parameters of one transmission: the text a host passes to begin an
// advanced transmission, and the mixed-stream parameters of a bridged group.
// Every member is zero, false or empty by default.
class AdvancedTxParams : public ConfigurationObjectBase {
public:
    // Carried in the header extension.
    uint16_t flags = 0;
    // 0 lets the group's default transmit priority apply.
    uint8_t priority = 0;
    uint16_t subchannelTag = 0;
    bool includeNodeId = false;
    std::string alias;
    bool muted = false;
    uint32_t txId = 0;
    TxAudioUri audioUri;
    uint16_t aliasSpecializer = 0;
    // Receivers holding aliasSpecializer are asked to mute their reception.
    bool receiverRxMuteForAliasSpecializer = false;
    // Begin again on a transmission that is already running.
    bool reBegin = false;

    void clear();
    // Does nothing (not even the example flag).
    void fillExample() override;

    std::string serialize(int indent = -1) const;
    // False for null or empty text, text that is not strict JSON; the record
    // is then untouched.
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(AdvancedTxParams)

// The reader of an advanced transmission request: `record.deserialize(text)`.
bool deserializeAdvancedTxParams(const char *text, AdvancedTxParams &record);

} // namespace ConfigurationObjects
