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

// The JSON library ends its input at a NUL byte as at the text's end, so
// "[1]" followed by a NUL and anything would read as "[1]". JSON allows no NUL
// outside a string, and none inside one unescaped: a text holding one is not
// JSON.
const char *firstNul(const char *data, std::size_t size) {
    return static_cast<const char *>(std::memchr(data, '\0', size));
}

// "not JSON at line L column C" for the byte at `at`.
std::string notJsonAt(const char *data, std::size_t at) {
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (data[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "not JSON at line " + std::to_string(line) + " column " + std::to_string(at - lineStart + 1);
}

} // namespace

bool parseJsonText(const char *data, std::size_t size, Json &out, int maxDepth) noexcept {
    if (data == nullptr) {
        return false;
    }
    try {
        if (firstNul(data, size) != nullptr ||
            !nestingWithin(data, size, std::min(maxDepth, kMaxJsonDepth + kMaxJsonWrapperLevels))) {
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
        if (parsed.is_discarded()) {
            return "not JSON";
        }
        // The parser took the text up to a NUL for all of it.
        const char *nul = firstNul(data, size);
        return nul != nullptr ? notJsonAt(data, static_cast<std::size_t>(nul - data)) : "";
    } catch (const Json::parse_error &error) {
        // The parser counts the bytes it read, the offending one included.
        return notJsonAt(data, std::min(size, error.byte > 0 ? error.byte - 1 : 0));
    } catch (...) {
        return "not JSON";
    }
}

} // namespace ConfigurationObjects
