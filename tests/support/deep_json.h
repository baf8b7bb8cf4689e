#pragma once

// JSON texts nested to a given depth, for the tests of the readers' nesting
// limit: arrays [[...]] or objects {"a":{"a":...{}}}.

#include <cstddef>
#include <string>

enum class DeepJsonShape { arrays, objects };

inline const char *shapeName(DeepJsonShape shape) { return shape == DeepJsonShape::arrays ? "arrays" : "objects"; }

// A value whose arrays or objects nest `depth` levels (at least 1).
inline std::string deepJson(size_t depth, DeepJsonShape shape) {
    if (shape == DeepJsonShape::arrays) return std::string(depth, '[') + std::string(depth, ']');
    std::string text;
    text.reserve(depth * 6);
    for (size_t i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    text.append(depth - 1, '}');
    return text;
}

// `objectText` (an object, "{...}") with one more member "deep" whose value
// makes the whole text nest `depth` levels (at least 2).
inline std::string withDeepMember(const std::string &objectText, size_t depth, DeepJsonShape shape) {
    const std::string member = "\"deep\":" + deepJson(depth - 1, shape);
    const size_t close = objectText.rfind('}');
    const bool empty = objectText.find_first_not_of(" \t\r\n", objectText.find('{') + 1) == close;
    return objectText.substr(0, close) + (empty ? "" : ",") + member + objectText.substr(close);
}
