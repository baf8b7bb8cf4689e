#include "bridge/bridging_document_loader.h"

#include <nlohmann/json.hpp>

#include "foundation/i_logger.h"

namespace {

constexpr const char *kTag = "BridgeServer";

using Json = nlohmann::json;

std::string textOf(const Json &object, const char *key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool isText(const Json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

const Json *objectAt(const Json &object, const char *key) {
    auto it = object.find(key);
    return (it != object.end() && it->is_object()) ? &*it : nullptr;
}

// One "bridges" element's binding, logged as it is read.
void readBinding(const Json &element, const std::vector<ConfigurationObjects::NsmNode> &nodes,
                 NsmBindings &bindings) {
    const std::string bridgeId = textOf(element, "id");
    if (bridgeId.empty()) {
        return;
    }
    ILogger *log = processLog();
    bool deprecated = false;
    const Json *binding = objectAt(element, "nsmResource");
    if (binding == nullptr) {
        binding = objectAt(element, "resource");
        deprecated = binding != nullptr;
    }
    std::string resourceId;
    std::string domainId;
    std::string nodeId;
    if (binding != nullptr) {
        resourceId = textOf(*binding, "id");
        domainId = isText(*binding, "domainId") ? textOf(*binding, "domainId") : textOf(*binding, "nsmDomainId");
        nodeId = textOf(*binding, "nsmNodeId");
    }
    std::string resolvedNodeId;
    std::string resolvedDomainId;
    if (!resourceId.empty()) {
        if (deprecated && log != nullptr && log->isLoggable(kLogWarning)) {
            log->warning(kTag, "bridge '%s' uses deprecated 'resource' \xE2\x80\x94 prefer 'nsmResource' with id/domainId",
                         bridgeId.c_str());
        }
        if (domainId.empty() && !nodeId.empty() && log != nullptr && log->isLoggable(kLogWarning)) {
            log->warning(kTag, "bridge '%s' nsmResource '%s' uses deprecated nsmNodeId \xE2\x80\x94 prefer domainId",
                         bridgeId.c_str(), resourceId.c_str());
        }
        std::string errorText;
        if (!BridgingDocumentLoader::validateNsmBinding(nodes, domainId, nodeId, resolvedNodeId, resolvedDomainId,
                                                        errorText)) {
            if (log != nullptr && log->isLoggable(kLogError)) {
                log->error(kTag,
                           "bridge '%s' nsmResource '%s' NSM binding failed (%s) \xE2\x80\x94 ignoring resource gating",
                           bridgeId.c_str(), resourceId.c_str(), errorText.c_str());
            }
            resourceId.clear();
            resolvedNodeId.clear();
            resolvedDomainId.clear();
        }
    } else if ((!domainId.empty() || !nodeId.empty()) && log != nullptr && log->isLoggable(kLogError)) {
        log->error(kTag,
                   "bridge '%s' nsmResource.domainId/nsmNodeId is set without nsmResource.id \xE2\x80\x94 ignoring "
                   "resource gating",
                   bridgeId.c_str());
    }
    uint64_t lossGraceMs = 0;
    auto grace = element.find("lossGraceMs");
    if (grace != element.end()) {
        if (grace->is_number_unsigned()) {
            lossGraceMs = grace->get<uint64_t>();
        } else if (grace->is_number_integer()) {
            const int64_t value = grace->get<int64_t>();
            lossGraceMs = value < 0 ? 0 : static_cast<uint64_t>(value);
        }
    }
    bindings[bridgeId] = NsmBinding{resolvedNodeId, resolvedDomainId, resourceId, lossGraceMs};
}

void logRefusal(const std::string &source, const std::string &reason) {
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogError)) {
        log->error(kTag, "bridging configuration from %s refused: %s", source.c_str(), reason.c_str());
    }
}

// Why a parsed document cannot be a bridging configuration, or null. An
// absent list is a list without elements; a list of another type is a
// mistake, not an instruction to delete everything.
const char *shapeErrorOf(const Json &root) {
    if (!root.is_object()) {
        return "the top level is not an object";
    }
    auto bridges = root.find("bridges");
    if (bridges != root.end() && !bridges->is_array()) {
        return "\"bridges\" is not an array";
    }
    auto groups = root.find("groups");
    if (groups != root.end() && !groups->is_array()) {
        return "\"groups\" is not an array";
    }
    return nullptr;
}

}  // namespace

bool BridgingDocumentLoader::acceptsSize(const std::string &source, uint64_t bytes) {
    if (bytes <= kMaxDocumentBytes) {
        return true;
    }
    logRefusal(source, "it holds " + std::to_string(bytes) + " bytes, more than the limit of " +
                           std::to_string(kMaxDocumentBytes));
    return false;
}

bool BridgingDocumentLoader::load(const std::string &text, const std::vector<ConfigurationObjects::NsmNode> &nodes,
                                  ConfigurationObjects::BridgingConfiguration &configuration, NsmBindings &bindings,
                                  const std::string &source) {
    bindings.clear();
    if (!acceptsSize(source, text.size())) {
        return false;
    }
    // One parse serves the shape check, the bindings and the records.
    Json root;
    const bool parsed = ConfigurationObjects::parseJsonText(text.data(), text.size(), root);
    if (parsed) {
        const char *shapeError = shapeErrorOf(root);
        if (shapeError != nullptr) {
            logRefusal(source, shapeError);
            return false;
        }
        try {
            auto bridges = root.find("bridges");
            if (bridges != root.end()) {
                for (const Json &element : *bridges) {
                    if (element.is_object()) {
                        readBinding(element, nodes, bindings);
                    }
                }
            }
        } catch (const std::exception &) {
            // The bindings gathered so far stand.
        }
    }
    if (parsed && configuration.deserialize(root)) {
        return true;
    }
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogError)) {
        log->error(kTag, "loadBridgingConfigurationFromJson cannot deserialize json");
    }
    // The line above cannot say which file or command gave the text.
    logRefusal(source, parsed ? "its records cannot be read" : "it is not JSON");
    return false;
}

bool BridgingDocumentLoader::validateNsmBinding(const std::vector<ConfigurationObjects::NsmNode> &nodes,
                                                const std::string &domainId, const std::string &nodeId,
                                                std::string &resolvedNodeId, std::string &resolvedDomainId,
                                                std::string &errorText) {
    resolvedNodeId.clear();
    resolvedDomainId.clear();
    errorText.clear();
    if (nodes.empty()) {
        errorText = "no NSM nodes configured";
        return false;
    }
    auto take = [&](const ConfigurationObjects::NsmNode &node) {
        resolvedNodeId = node.id;
        resolvedDomainId = node.domainId;
        return true;
    };
    if (!domainId.empty()) {
        for (const auto &node : nodes) {
            if (node.domainId == domainId) {
                return take(node);
            }
        }
        errorText = "domainId '" + domainId + "' does not match any configured NSM node domainId";
        return false;
    }
    if (nodeId.empty()) {
        if (nodes.size() == 1 && !nodes.front().id.empty()) {
            return take(nodes.front());
        }
        errorText = "nsmResource.domainId is required when multiple NSM nodes are configured";
        return false;
    }
    for (const auto &node : nodes) {
        if (node.id == nodeId) {
            return take(node);
        }
    }
    errorText = "legacy nsmNodeId '" + nodeId + "' does not match any configured NSM node id";
    return false;
}
