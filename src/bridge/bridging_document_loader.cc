/*
 * Turns bridging JSON text into the configuration records and a map of NSM bindings, from a single
 * parse. load checks size, syntax and shape in that order, walks "bridges" for the bindings and
 * then lets the records read the same tree; a refusal at one stage keeps the later ones from
 * running. readBinding resolves an element's domain or node id through validateNsmBinding: a
 * failed match leaves that bridge ungated, whereas an excessive grace refuses the document. The
 * state kept between calls is the digest table in isNewDocument, under its own lock.
 */
#include "bridge/bridging_document_loader.h"

#include <functional>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/bridge_election_binding.h"
#include "config/json_binding.h"
#include "config/json_text_reader.h"
#include "config/read_audit.h"
#include "foundation/i_logger.h"
#include "foundation/utils_text.h"

namespace {

constexpr const char *kTag = "BridgeServer";

using Json = nlohmann::json;

// The loader takes its keys through the records' lookup, so that the
// document's audit counts them as known.
const Json *valueAt(const Json &object, const char *key) {
    return ConfigurationObjects::binding::findKey(key, object);
}

std::string textOf(const Json &object, const char *key) {
    std::string text;
    ConfigurationObjects::getOptional(key, text, object);
    return text;
}

// One "bridges" element's binding, logged as it is read. False when the
// element refuses the document: a grace above the longest the daemon takes.
bool readBinding(const Json &element, size_t index, const std::vector<ConfigurationObjects::NsmNode> &nodes,
                 NsmBindings &bindings) {
    ConfigurationObjects::BridgeElectionBinding read;
    ConfigurationObjects::readRecord(element, read);
    ILogger *log = processLog();
    // Tested before the id, so an element without an id can still refuse the document. The limit
    // itself passes: for one day, 86400000 is accepted and 86400001 refused.
    if (read.lossGraceMs > BridgingDocumentLoader::kMaxLossGraceMs) {
        if (log != nullptr && log->isLoggable(kLogError)) {
            log->error(kTag, "\"bridges[%zu].lossGraceMs\" is %llu, outside 0 to %llu - record refused", index,
                       static_cast<unsigned long long>(read.lossGraceMs),
                       static_cast<unsigned long long>(BridgingDocumentLoader::kMaxLossGraceMs));
        }
        return false;
    }
    // Bindings are keyed by bridge id, so an element without one has no place in the map; true
    // lets the rest of the document go on.
    const std::string bridgeId = textOf(element, "id");
    if (bridgeId.empty()) {
        return true;
    }
    std::string resourceId;
    std::string domainId;
    std::string nodeId;
    // "nsmResource" stands; the older "resource" only without it.
    const ConfigurationObjects::NsmResourceBinding *binding =
        read.nsmResourceGiven ? &read.nsmResource : (read.resourceGiven ? &read.resource : nullptr);
    // Compares addresses, not contents: true when the fallback above chose the older key, false
    // for a null binding.
    const bool olderName = binding == &read.resource;
    if (binding != nullptr) {
        resourceId = binding->id;
        // domainIdGiven decides, not the text: with it set, an empty domainId still hides
        // nsmDomainId.
        domainId = binding->domainIdGiven ? binding->domainId : binding->nsmDomainId;
        nodeId = binding->nsmNodeId;
    }
    std::string resolvedNodeId;
    std::string resolvedDomainId;
    if (!resourceId.empty()) {
        if (olderName && log != nullptr && log->isLoggable(kLogWarning)) {
            log->warning(kTag, "bridge '%s' uses deprecated 'resource' \xE2\x80\x94 prefer 'nsmResource' with id/domainId",
                         bridgeId.c_str());
        }
        // Warns when the node id decides the match; with a domain present, validateNsmBinding does
        // not look at the node id.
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
            // The bridge keeps its entry and its grace but loses resource, node and domain, which
            // is the form of an unbound bridge. The document is still accepted.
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
    // Unbound bridges get an entry too, since it carries their grace. When two elements share an
    // id, the later one replaces the earlier.
    bindings[bridgeId] = NsmBinding{resolvedNodeId, resolvedDomainId, resourceId, read.lossGraceMs};
    return true;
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
    // A null value fails this test as well: "bridges": null is refused, while a document without
    // the key passes.
    if (bridges != root.end() && !bridges->is_array()) {
        return "\"bridges\" is not an array";
    }
    auto groups = root.find("groups");
    if (groups != root.end() && !groups->is_array()) {
        return "\"groups\" is not an array";
    }
    return nullptr;
}

// A source read again unchanged (a signal, a check on demand) was already
// reported: its findings are written once per document, not once per read.
bool isNewDocument(const std::string &source, const std::string &text) {
    // Shared by the threads that may call load, hence the lock. One digest is kept per source,
    // that of its latest accepted text: texts A, A, B, A from one source give true, false, true,
    // true.
    static std::mutex lock;
    static std::map<std::string, size_t> lastDigest;
    const size_t digest = std::hash<std::string_view>{}(text);
    std::lock_guard<std::mutex> guard(lock);
    auto [it, inserted] = lastDigest.try_emplace(source, digest);
    if (inserted) {
        return true;
    }
    const bool changed = it->second != digest;
    it->second = digest;
    return changed;
}

}  // namespace

bool BridgingDocumentLoader::acceptsSize(const std::string &source, uint64_t bytes) {
    // Inclusive: 67108864 bytes pass, 67108865 are refused.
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
    // Cleared ahead of the checks, so a refused document does not leave the bindings of an earlier
    // load behind.
    bindings.clear();
    if (!acceptsSize(source, text.size())) {
        return false;
    }
    // One parse serves the shape check, the bindings and the records.
    Json root;
    const bool parsed = ConfigurationObjects::parseJsonText(text.data(), text.size(), root);
    bool bindingsRead = true;
    // Declared before the first key lookup and reported after the last, because a key can be
    // judged unknown once both the bindings and the records have had their turn.
    ConfigurationObjects::ReadAudit audit;
    if (parsed) {
        const char *shapeError = shapeErrorOf(root);
        if (shapeError != nullptr) {
            logRefusal(source, shapeError);
            return false;
        }
        try {
            const Json *bridges = valueAt(root, "bridges");
            if (bridges != nullptr) {
                size_t index = 0;
                // Elements that are not objects are passed over here but still counted, so the
                // index in a message is the position in the array: in [7, {...}] the object is
                // bridges[1].
                for (const Json &element : *bridges) {
                    if (element.is_object() && !readBinding(element, index, nodes, bindings)) {
                        bindingsRead = false;
                        break;
                    }
                    ++index;
                }
            }
        } catch (const std::exception &) {
            // The bindings gathered so far stand.
        }
    }
    // The order of the tests matters: configuration is not touched when the parse failed or a
    // grace was refused.
    if (parsed && bindingsRead && configuration.deserialize(root)) {
        if (isNewDocument(source, text)) {
            audit.report(root, kTag, "bridging configuration from " + Utils::logSafe(source));
        }
        return true;
    }
    ILogger *log = processLog();
    if (log != nullptr && log->isLoggable(kLogError)) {
        log->error(kTag, "loadBridgingConfigurationFromJson cannot deserialize json");
    }
    // The line above cannot say which file or command gave the text, nor
    // where in it the reader gave up.
    logRefusal(source, parsed ? std::string("its records cannot be read")
                              : "it is " + ConfigurationObjects::jsonTextError(text.data(), text.size()));
    return false;
}

// The domain decides when it is given, and the node id is then ignored: with nodes n1/d1 and
// n2/d2, domain d2 and node id n1 resolve to n2/d2. Without a domain the node id must match;
// without either, a sole configured node is taken. On failure both resolved texts stay empty and
// errorText holds the reason.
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
        // When nodes share a domain, the first in configuration order wins.
        for (const auto &node : nodes) {
            if (node.domainId == domainId) {
                return take(node);
            }
        }
        errorText = "domainId '" + domainId + "' does not match any configured NSM node domainId";
        return false;
    }
    if (nodeId.empty()) {
        // A single node leaves nothing to choose between, but one with an empty id is not taken,
        // as the binding would then name no node.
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
