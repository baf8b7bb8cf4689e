/*
 * Ties a group's bridge output settings to JSON. The transmit parameters are carried in every
 * mode, though they belong to bomMixedStream.
 */
#include "config/group_bridge_target_output_detail.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

TAVRIX_RECORD_TABLE(GroupBridgeTargetOutputDetail) {
    return {
        field("mode", &GroupBridgeTargetOutputDetail::mode),
        field("mixedStreamTxParams", &GroupBridgeTargetOutputDetail::mixedStreamTxParams),
    };
}

// The example is a reset record, so the mode and parameters held before are lost.
void GroupBridgeTargetOutputDetail::fillExample() {
    clear();
}

} // namespace ConfigurationObjects
