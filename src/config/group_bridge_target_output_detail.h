#pragma once

#include <cstdint>

#include "config/advanced_tx_params.h"
#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// How a group sends what a bridge feeds it (the group's
// "bridgeTargetOutputDetail").
class GroupBridgeTargetOutputDetail : public ConfigurationObjectBase {
public:
    enum BridgingOpMode : int32_t {
        // Refuses decoded audio from bridge peers; forwarded packets pass.
        bomRaw = 0,
        // Takes decoded audio; the only mode in which a bridged group may also
        // begin a transmission of its own.
        bomMultistream = 1,
        // Takes decoded audio and sends it with mixedStreamTxParams.
        bomMixedStream = 2,
        // Bridge peers pass it neither decoded audio nor forwarded packets.
        bomNone = 3,
    };

    BridgingOpMode mode = bomRaw;
    AdvancedTxParams mixedStreamTxParams;

    void clear();
    // Resets the members; leaves the example flag clear.
    void fillExample() override;
};
TAVRIX_DECLARE_RECORD_JSON(GroupBridgeTargetOutputDetail)

} // namespace ConfigurationObjects
