#pragma once

#include <cstdint>

#include "config/bridge.h"
#include "foundation/reference_counted_object.h"

// One configured bridge as the engine keeps it: the bridge table holds a
// reference. The bridge carries only its configuration; the audio of its
// groups is moved by the groups themselves once the engine has told each one
// its peers. Used on "engineMainQ" only.
class Bridge : public ReferenceCountedObject {
public:
    Bridge();
    ~Bridge() override;

    // Copies the configuration. Every configuration is accepted: reasonCode
    // is set to 0 and the result is true; a refusal would set a non-zero
    // reason and return false, which the engine reports as the bridge's
    // creation status.
    bool setConfiguration(const ConfigurationObjects::Bridge &configuration, int32_t &reasonCode);

    const ConfigurationObjects::Bridge &configuration() const noexcept { return configuration_; }

private:
    ConfigurationObjects::Bridge configuration_;
};
