/*
 * Answers the election calls without electing: starting succeeds, and a bridge's own enabled flag
 * alone decides whether it is active.
 */
#include "bridge/ungated_nsm_gate.h"

#include "foundation/i_logger.h"

UngatedNsmGate::UngatedNsmGate(std::vector<ConfigurationObjects::NsmNode> nodes) : nodes_(std::move(nodes)) {}

bool UngatedNsmGate::startNsmElection() {
    if (!nodes_.empty() && !warned_) {
        warned_ = true;
        ILogger *log = processLog();
        if (log != nullptr && log->isLoggable(kLogWarning)) {
            log->warning("BridgeServer", "NSM election is not available; bridges bound to NSM resources run ungated");
        }
    }
    return true;
}

bool UngatedNsmGate::isBridgeActive(const ConfigurationObjects::Bridge &bridge, const NsmBinding &, bool &nsmOwned) {
    // Written on each call, so a value left in the caller's variable cannot pass for ownership.
    nsmOwned = false;
    return bridge.enabled;
}
