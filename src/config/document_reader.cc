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

} // namespace

std::string readAuditedDocument(const std::string &text, const std::function<bool(const nlohmann::json &)> &read,
                                const char *tag, const std::string &document) {
    if (text.empty()) {
        return "the text is empty";
    }
    nlohmann::json root;
    if (!parseJsonText(text.data(), text.size(), root)) {
        return jsonTextError(text.data(), text.size());
    }
    return readParsed(root, read, tag, document);
}

std::string readAuditedDocument(std::string &&text, const std::function<bool(const nlohmann::json &)> &read,
                                const char *tag, const std::string &document) {
    if (text.empty()) {
        return "the text is empty";
    }
    nlohmann::json root;
    if (!parseJsonText(text.data(), text.size(), root)) {
        return jsonTextError(text.data(), text.size());
    }
    std::string().swap(text);
    return readParsed(root, read, tag, document);
}

} // namespace ConfigurationObjects
