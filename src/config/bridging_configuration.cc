#include "config/bridging_configuration.h"

#include <utility>

#include "config/json_binding.h"

namespace ConfigurationObjects {

// Only the configuration reference reads this table: the reader below takes
// both keys itself.
template <> const RecordTable<BridgingConfiguration> &recordTable<BridgingConfiguration>() {
    using C = BridgingConfiguration;
    static const RecordTable<C> *table = new RecordTable<C>{
        listedKey<C, std::vector<Bridge>>("bridges"),
        listedKey<C, std::vector<Group>>("groups"),
    };
    return *table;
}

bool BridgingConfiguration::deserialize(const char *text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    Json json;
    return parseJsonText(text, json) && deserialize(json);
}

bool BridgingConfiguration::deserialize(const Json &json) {
    try {
        // Both lists are built aside and replace the held ones only when the
        // whole document has been read.
        std::vector<Bridge> readBridges;
        const Json *bridgeList = binding::findKey("bridges", json);
        if (bridgeList != nullptr && bridgeList->is_array()) {
            // A bridge has no required key: an element that is not an object
            // becomes a bridge at its defaults.
            binding::convertVector(*bridgeList, readBridges);
        }
        std::vector<Group> readGroups;
        const Json *groupList = binding::findKey("groups", json);
        if (groupList != nullptr && groupList->is_array() && !binding::convertVector(*groupList, readGroups)) {
            return false;
        }
        bridges = std::move(readBridges);
        groups = std::move(readGroups);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace ConfigurationObjects
