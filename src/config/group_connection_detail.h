#pragma once

#include <cstdint>
#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// What a group reports with its connected, connect-failed and disconnected
// events, as {"groupConnectionDetail": {...}}.
class GroupConnectionDetail : public ConfigurationObjectBase {
public:
    // Connection types.
    static constexpr int32_t kDirect = 1;
    static constexpr int32_t kRelay = 2;

    std::string id;
    int32_t connectionType = 0;
    // The direct connection's description, or the relay server's host:port.
    std::string peer;
    // A direct path serving as the failover of a relay group.
    bool asFailover = false;
    // Only for a relay stream loss: the reason's name, else empty.
    std::string reason;

    void clear();

    std::string serialize(int indent = -1) const;
    // The detail under the single key "groupConnectionDetail"; "{}" on failure.
    std::string serializeReport(int indent = -1) const;
};
TAVRIX_DECLARE_RECORD_JSON(GroupConnectionDetail)

} // namespace ConfigurationObjects
