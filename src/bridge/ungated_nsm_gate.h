#pragma once

#include <vector>

#include "bridge/i_nsm_gate.h"
#include "config/nsm_node.h"

// The gate used while this build has no NSM election: every enabled bridge
// runs and no resource is owned. With nodes configured, start warns once
// that bound bridges run ungated.
class UngatedNsmGate : public INsmGate {
public:
    explicit UngatedNsmGate(std::vector<ConfigurationObjects::NsmNode> nodes);

    bool startNsmElection() override;
    void stopNsmElection() override {}
    void rebuildRegistrations(const NsmBindings &, const ConfigurationObjects::BridgingConfiguration &) override {}
    void checkNsmCooldowns(uint64_t) override {}
    bool isBridgeActive(const ConfigurationObjects::Bridge &bridge, const NsmBinding &binding,
                        bool &nsmOwned) override;
    void checkNsmBridgeHealth() override {}

private:
    std::vector<ConfigurationObjects::NsmNode> nodes_;
    bool warned_ = false;
};
