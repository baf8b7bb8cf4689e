#pragma once

#include <cstdint>

#include "bridge/bridging_document_loader.h"
#include "config/bridge.h"

// How the bridge server asks the NSM election which bound bridges may run.
// Every operation runs on "bridgeSrvMainQ", except start and stop, which run
// on the thread that starts and stops the server.
class INsmGate {
public:
    virtual ~INsmGate() = default;
    // False when no election could start.
    virtual bool startNsmElection() = 0;
    virtual void stopNsmElection() = 0;
    // The enabled bridges' bindings of a new document, before it is applied.
    virtual void rebuildRegistrations(const NsmBindings &bindings,
                                      const ConfigurationObjects::BridgingConfiguration &configuration) = 0;
    virtual void checkNsmCooldowns(uint64_t nowMs) = 0;
    // Whether the bridge may run; nsmOwned tells whether this node owns its resource.
    virtual bool isBridgeActive(const ConfigurationObjects::Bridge &bridge, const NsmBinding &binding,
                                bool &nsmOwned) = 0;
    // Once per housekeeping pass while the engine runs.
    virtual void checkNsmBridgeHealth() = 0;
};
