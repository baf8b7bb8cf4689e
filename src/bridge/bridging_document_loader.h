#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/bridging_configuration.h"
#include "config/nsm_node.h"

// The NSM binding of one bridge. nodeId and domainId are those of the
// configured node the binding resolved to, not the document's texts; all
// three texts are empty for an unbound bridge.
struct NsmBinding {
    std::string nodeId;
    std::string domainId;
    std::string resourceId;
    uint64_t lossGraceMs = 0;
};

// Bridge id → binding.
using NsmBindings = std::map<std::string, NsmBinding>;

// Reads a bridging document: the records through their own reader and, beside
// them, each bridge's NSM binding, resolved against the configured nodes.
// Stateless; any thread. Log lines carry the tag "BridgeServer".
class BridgingDocumentLoader {
public:
    // Fills configuration and bindings from text. False (after the error line
    // "loadBridgingConfigurationFromJson cannot deserialize json") when the
    // text is not a valid document; bindings then hold what was gathered.
    static bool load(const std::string &text, const std::vector<ConfigurationObjects::NsmNode> &nodes,
                     ConfigurationObjects::BridgingConfiguration &configuration, NsmBindings &bindings);

    // Resolves a binding's domain (or legacy node id) to a configured node.
    static bool validateNsmBinding(const std::vector<ConfigurationObjects::NsmNode> &nodes,
                                   const std::string &domainId, const std::string &nodeId,
                                   std::string &resolvedNodeId, std::string &resolvedDomainId,
                                   std::string &errorText);
};
