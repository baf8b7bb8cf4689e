#pragma once

#include <string>
#include <vector>

#include "config/configuration_object_base.h"

namespace ConfigurationObjects {

// One bridge: the groups whose audio is mixed into each other. Also the text
// of the engine's create-bridge request, so writing and reading round-trip,
// and the bridging service compares compact texts to detect a change.
class Bridge : public ConfigurationObjectBase {
public:
    std::string id;
    std::string name;
    // Ids of the bridged groups, in document order.
    std::vector<std::string> groups;
    bool enabled = true;
    // Set by the bridging service before use, not taken from the document.
    bool active = true;

    void clear();
    std::string serialize(int indent = -1) const;
    bool deserialize(const char *text);
};
TAVRIX_DECLARE_RECORD_JSON(Bridge)

} // namespace ConfigurationObjects
