/*
 * Builds the JSON text from two arrays tied together by id: a bridge names its two groups, and
 * each of those has its own entry with its addresses.
 */
#pragma once

// The bridging document of the bridge server benchmarks: `bridges` bridges
// "bridge-<i>", each joining the audio groups "group-a-<i>" and "group-b-<i>".

#include <string>

#include <nlohmann/json.hpp>

inline std::string benchGroupId(char side, int index) {
    return std::string("group-") + side + "-" + std::to_string(index);
}

inline std::string makeBridgingDocument(int bridges) {
    nlohmann::json doc;
    // Created explicitly so that zero bridges still give two empty arrays instead of missing keys.
    doc["bridges"] = nlohmann::json::array();
    doc["groups"] = nlohmann::json::array();
    for (int i = 0; i < bridges; ++i) {
        const std::string a = benchGroupId('a', i);
        const std::string b = benchGroupId('b', i);
        doc["bridges"].push_back({{"id", "bridge-" + std::to_string(i)}, {"name", "Bridge " + std::to_string(i)},
                                  {"groups", {a, b}}});
        for (const std::string &id : {a, b}) {
            // Both groups of bridge i receive and send on the same port, 5003 for i = 3; an index
            // above 60535 would exceed 65535.
            doc["groups"].push_back({{"id", id},
                                     {"name", id},
                                     {"type", 1},
                                     {"rx", {{"address", "239.1.2.3"}, {"port", 5000 + i}}},
                                     {"tx", {{"address", "239.1.2.3"}, {"port", 5000 + i}}}});
        }
    }
    return doc.dump();
}
