#pragma once

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ConfigurationObjects {

// Reads a whole configuration document (a service configuration, a relay
// override, an engine policy) from its text, accepting exactly what the
// record's text reader accepts, and tells the operator what it did not take:
// every unknown or wrongly typed key as a warning line "<document>: …" under
// `tag` (see ReadAudit). `document` names the source for those lines and
// must be fit for a log line.
//
// Empty on success; otherwise why the document was refused: "the text is
// empty", "not JSON at line L column C", "expected an object at the top
// level, found an array", "key "K" has the wrong type", "key "K" is missing".
std::string readAuditedDocument(const std::string &text, const std::function<bool(const nlohmann::json &)> &read,
                                const char *tag, const std::string &document);
// The same for a text the caller gives up: once it is parsed, it is freed
// before the record is read, so that a large document is not held beside its
// parsed form and its record. Left as it was when it does not parse.
std::string readAuditedDocument(std::string &&text, const std::function<bool(const nlohmann::json &)> &read,
                                const char *tag, const std::string &document);

template <class R>
std::string readDocument(const std::string &text, R &record, const char *tag, const std::string &document) {
    return readAuditedDocument(
        text, [&record](const nlohmann::json &root) { return readRecord(root, record); }, tag, document);
}

template <class R>
std::string readDocument(std::string &&text, R &record, const char *tag, const std::string &document) {
    return readAuditedDocument(
        std::move(text), [&record](const nlohmann::json &root) { return readRecord(root, record); }, tag, document);
}

} // namespace ConfigurationObjects
