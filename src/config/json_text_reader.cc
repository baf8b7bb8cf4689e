#include "config/json_text_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace ConfigurationObjects {

namespace {

using Json = nlohmann::json;

// Texts nested deeper than the limit are refused before they are parsed.
// Brackets inside strings do not count; malformed text is left to the parser.
bool nestingWithin(const char *data, std::size_t size, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) {
                return false;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

} // namespace

bool parseJsonText(const char *data, std::size_t size, Json &out, int maxDepth) noexcept {
    if (data == nullptr) {
        return false;
    }
    try {
        if (!nestingWithin(data, size, std::min(maxDepth, kMaxJsonDepth + kMaxJsonWrapperLevels))) {
            return false;
        }
        Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (parsed.is_discarded()) {
            return false;
        }
        out = std::move(parsed);
        return true;
    } catch (...) {
        return false;
    }
}

bool parseJsonText(const char *data, std::size_t size, Json &out) noexcept {
    return parseJsonText(data, size, out, kMaxJsonDepth);
}

bool parseJsonText(const char *text, Json &out) noexcept {
    if (text == nullptr) {
        return false;
    }
    return parseJsonText(text, std::strlen(text), out);
}

bool jsonNestingWithinLimit(const char *data, std::size_t size) noexcept {
    return data == nullptr || nestingWithin(data, size, kMaxJsonDepth);
}

std::string jsonTextError(const char *data, std::size_t size) noexcept {
    try {
        if (data == nullptr) {
            return "no text";
        }
        if (!nestingWithin(data, size, kMaxJsonDepth)) {
            return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        }
        const Json parsed = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/true,
                                        /*ignore_comments=*/false);
        return parsed.is_discarded() ? "not JSON" : "";
    } catch (const Json::parse_error &error) {
        // The parser counts the bytes it read, the offending one included.
        const std::size_t at = std::min(size, error.byte > 0 ? error.byte - 1 : 0);
        std::size_t line = 1;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < at; ++i) {
            if (data[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        return "not JSON at line " + std::to_string(line) + " column " + std::to_string(at - lineStart + 1);
    } catch (...) {
        return "not JSON";
    }
}

} // namespace ConfigurationObjects
