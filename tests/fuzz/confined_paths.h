#pragma once

// Fuzz inputs that reach the C interface may name files: data directories,
// key and certificate references ("@file://..."), recordings. A fuzzer must
// never be steered into writing or reading outside its own scratch folder, or
// into opening a device that never ends, so every text is rewritten first:
// in JSON, each string that holds a '/' becomes a name inside the folder
// (".." and backslashes removed); text that is not JSON loses its '/' and
// '\' characters, so it can name no path at all. Targets also work inside
// their folder, so that a bare name lands there too.
#include <nlohmann/json.hpp>

#include <string>

namespace fuzz_paths {

inline std::string insideFolder(const std::string &folder, std::string value) {
    std::string cleaned;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') continue;
        if (value[i] == '.' && i + 1 < value.size() && value[i + 1] == '.') {
            ++i;
            continue;
        }
        cleaned += value[i];
    }
    const size_t scheme = cleaned.find("://");
    std::string prefix;
    if (scheme != std::string::npos) {
        prefix = cleaned.substr(0, scheme + 3);
        cleaned = cleaned.substr(scheme + 3);
    }
    while (!cleaned.empty() && cleaned.front() == '/') cleaned.erase(0, 1);
    // A reference to the store names an element, not a file.
    if (prefix.find("certstore") != std::string::npos) return prefix + cleaned;
    return prefix + folder + "/" + cleaned;
}

inline void confine(nlohmann::json &node, const std::string &folder) {
    if (node.is_string()) {
        const std::string value = node.get<std::string>();
        if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos) {
            node = insideFolder(folder, value);
        }
        return;
    }
    if (node.is_object() || node.is_array()) {
        for (auto &child : node) confine(child, folder);
    }
}

inline std::string confinedText(const std::string &text, const std::string &folder) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        confine(parsed, folder);
        return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::string stripped;
    for (char c : text) {
        if (c != '/' && c != '\\') stripped += c;
    }
    return stripped;
}

} // namespace fuzz_paths
