#include "config/document_reader.h"

#include <nlohmann/json.hpp>

#include "config/configuration_object_base.h"
#include "config/read_audit.h"

namespace ConfigurationObjects {

namespace {

std::string readParsed(const nlohmann::json &root, const std::function<bool(const nlohmann::json &)> &read,
                       const char *tag, const std::string &document) {
    ReadAudit audit;
    const bool accepted = read(root);
    audit.report(root, tag, document);
    return accepted ? std::string() : audit.failureReason(root);
}

// Why the text is no document (empty: it parsed into root).
std::string parseDocument(const std::string &text, nlohmann::json &root) {
    if (text.empty()) return "the text is empty";
    if (!parseJsonText(text.data(), text.size(), root)) return jsonTextError(text.data(), text.size());
    return std::string();
}

} // namespace

std::string readAuditedDocument(const std::string &text, const std::function<bool(const nlohmann::json &)> &read,
                                const char *tag, const std::string &document) {
    nlohmann::json root;
    const std::string refused = parseDocument(text, root);
    return refused.empty() ? readParsed(root, read, tag, document) : refused;
}

std::string readAuditedDocument(std::string &&text, const std::function<bool(const nlohmann::json &)> &read,
                                const char *tag, const std::string &document) {
    nlohmann::json root;
    const std::string refused = parseDocument(text, root);
    if (!refused.empty()) return refused;
    // The parsed form stands for it from here on.
    std::string().swap(text);
    return readParsed(root, read, tag, document);
}

} // namespace ConfigurationObjects
