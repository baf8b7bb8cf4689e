#pragma once

#include <string>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// Who a node is: given at initialisation and carried in presence.
class Identity : public ConfigurationObjectBase {
public:
    std::string nodeId;
    std::string userId;
    std::string displayName;
    std::string avatar;

    void clear();
    // Sample values; sets the example flag.
    void fillExample() override;
    std::string serialize(int indent = -1) const;
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(Identity)

} // namespace ConfigurationObjects
