#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/bridge_election_binding.h"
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
// them, each bridge's NSM binding (BridgeElectionBinding, read from the same
// element of "bridges"), resolved against the configured nodes.
// Stateless; any thread. Log lines carry the tag "BridgeServer".
class BridgingDocumentLoader {
public:
    // Larger documents are refused unread: real ones are a few kilobytes, and
    // one this size already takes seconds and gigabytes to apply.
    static constexpr uint64_t kMaxDocumentBytes = 64ull * 1024 * 1024;
    // The longest "lossGraceMs" a bridge may have: one day.
    static constexpr uint64_t kMaxLossGraceMs = ConfigurationObjects::BridgeElectionBinding::kMaxLossGraceMs;

    // Fills configuration and bindings from text. False (after the error line
    // "loadBridgingConfigurationFromJson cannot deserialize json" and, beside
    // it, "bridging configuration from <source> refused: it is not JSON at
    // line L column C" (where the reader gave up, a NUL byte's place
    // included), "...: it is nested deeper than 256 levels" or "...: its
    // records cannot be read") when the text is not a valid document;
    // bindings then hold what was gathered.
    // Also false, after "bridging configuration from <source> refused:
    // <reason>", for a text longer than kMaxDocumentBytes and for a document
    // whose top level is not an object or whose "bridges" or "groups" is not
    // an array: read as empty lists, it would delete every bridge and group.
    // Also false, after the error line "\"bridges[<n>].lossGraceMs\" is <v>,
    // outside 0 to <kMaxLossGraceMs> - record refused", when a bridge's grace
    // exceeds kMaxLossGraceMs.
    // An accepted document's unknown and wrongly typed keys are warned about
    // by path (ReadAudit), once per document text and source.
    // source names where the text came from ("file '…'", "command '…'").
    static bool load(const std::string &text, const std::vector<ConfigurationObjects::NsmNode> &nodes,
                     ConfigurationObjects::BridgingConfiguration &configuration, NsmBindings &bindings,
                     const std::string &source = "text");
    // True when a document of that many bytes may be read; otherwise logs its
    // refusal and gives false.
    static bool acceptsSize(const std::string &source, uint64_t bytes);

    // Resolves a binding's domain (or legacy node id) to a configured node.
    static bool validateNsmBinding(const std::vector<ConfigurationObjects::NsmNode> &nodes,
                                   const std::string &domainId, const std::string &nodeId,
                                   std::string &resolvedNodeId, std::string &resolvedDomainId,
                                   std::string &errorText);
};
