#pragma once

// Fuzz inputs that reach the C interface may name files (data directories,
// key and certificate references such as "@file://...", recordings, capture
// prefixes) and commands (report commands, scripts, codec modules). A fuzzer
// must never be steered into running a command, loading a library, or
// writing or reading outside its own scratch folder (or opening a device that
// never ends), so every text is rewritten first:
// - in JSON, members whose name speaks of a command, script or module are
//   dropped; strings that hold a '/' or are the value of a path-like member
//   (file, path, dir, root, prefix, uri) become names inside the folder, with
//   ".." and backslashes removed; PEM texts and "@certstore://" references
//   stay as they are;
// - text that is not JSON loses its '/' and '\' characters, so it can name no
//   path at all (the library reads it with the same strict JSON parser, so it
//   reaches only the refusal).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace fuzz_paths {

inline std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

inline bool containsAny(const std::string &text, std::initializer_list<const char *> words) {
    for (const char *word : words) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

inline bool isDangerousMember(const std::string &name) {
    return containsAny(lowered(name), {"cmd", "command", "script", "module", "codecs", "exec"});
}

inline bool isPathMember(const std::string &name) {
    return containsAny(lowered(name), {"file", "path", "dir", "root", "prefix", "uri"});
}

inline std::string insideFolder(const std::string &folder, const std::string &value) {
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
    return prefix + folder + "/" + cleaned;
}

inline void confine(nlohmann::json &node, const std::string &folder, bool pathMember = false) {
    if (node.is_string()) {
        const std::string value = node.get<std::string>();
        if (value.rfind("-----", 0) == 0 || value.rfind("@certstore", 0) == 0) return;
        if (pathMember || value.find('/') != std::string::npos || value.find('\\') != std::string::npos) {
            node = insideFolder(folder, value);
        }
        return;
    }
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end();) {
            if (isDangerousMember(it.key())) {
                it = node.erase(it);
            } else {
                confine(it.value(), folder, isPathMember(it.key()));
                ++it;
            }
        }
    } else if (node.is_array()) {
        for (auto &child : node) confine(child, folder, pathMember);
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
