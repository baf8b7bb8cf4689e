#include "config/nsm_settings.h"

#include "config/json_binding.h"

namespace ConfigurationObjects {

namespace {

// Keys that mark an "nsmNode" object as a whole node rather than an election
// configuration alone ("id" is in both, so it does not count).
bool looksLikeWholeNode(const Json &value) {
    static const char *const kNodeKeys[] = {
        "stateMachine", "cot",         "scripts",      "periodics",
        "electionGate", "activeHealthCheck", "statusReport", "multicastInterfaceName",
    };
    for (const char *key : kNodeKeys) {
        if (value.contains(key)) {
            return true;
        }
    }
    return false;
}

void readSingleNode(const Json &value, NsmSettings &record) {
    NsmNode node;
    if (looksLikeWholeNode(value)) {
        readRecord(value, node);
    } else {
        readRecord(value, node.stateMachine);
    }
    if (!node.id.empty() || !node.stateMachine.networking.address.empty()) {
        record.nodes.push_back(std::move(node));
    }
}

void readFromRoot(const Json &root, NsmSettings &record) {
    if (const Json *block = binding::findKey("nsm", root); block != nullptr && block->is_object()) {
        getOptional("statusReport", record.statusReport, *block);
        getOptional("nodes", record.nodes, *block);
        return;
    }
    if (const Json *list = binding::findKey("nsmNodes", root); list != nullptr && list->is_array()) {
        getOptional("nsmNodes", record.nodes, root);
        return;
    }
    if (const Json *single = binding::findKey("nsmNode", root); single != nullptr && single->is_object()) {
        readSingleNode(*single, record);
    }
}

} // namespace

TAVRIX_RECORD_TABLE(NsmSettings) {
    // Both members are written as they are; the reading happens in one step
    // from the root, below.
    FieldEntry<NsmSettings> statusReport = field("statusReport", &NsmSettings::statusReport);
    statusReport.read = nullptr;
    FieldEntry<NsmSettings> nodes = field("nodes", &NsmSettings::nodes);
    nodes.read = nullptr;
    // Keyless: it reads "nsm", "nsmNodes" and "nsmNode" of the root, which
    // the service configuration's table lists.
    FieldEntry<NsmSettings> shapes;
    shapes.read = [](NsmSettings &record, const Json &root) {
        readFromRoot(root, record);
        return true;
    };
    return {statusReport, nodes, shapes};
}

} // namespace ConfigurationObjects
