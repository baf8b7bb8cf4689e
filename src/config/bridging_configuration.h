#pragma once

#include <vector>

#include "config/bridge.h"
#include "config/configuration_object_base.h"
#include "config/group.h"

namespace ConfigurationObjects {

// The daemon's bridging configuration: the bridges it keeps alive and the
// groups they join. Only ever read; the daemon re-reads it when it changes.
class BridgingConfiguration : public ConfigurationObjectBase {
public:
    std::vector<Bridge> bridges;
    std::vector<Group> groups;

    // True when the text was read; the lists are then replaced. False, with
    // both lists left as they were, for null or empty text, text that is not
    // strict JSON, and a "groups" element whose "type" or "id" fails: a
    // single bad group must not tear down every bridge.
    // A value that is not an object, and lists that are not arrays, read as
    // empty. Never logs; the caller reports a false result.
    bool deserialize(const char *text);
    // The same for a document already parsed.
    bool deserialize(const nlohmann::json &json);
};

} // namespace ConfigurationObjects
