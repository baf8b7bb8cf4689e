#include "config/json_text_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/ignoring_json_sax.h"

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

// Builds nothing; keeps where the parser gave up. The position is the count
// of bytes the parser read, the offending one included; a number too large
// for a double is refused once the parser has read all of it, so its place
// is where it begins.
class PlaceOfRefusal : public IgnoringJsonSax {
public:
    bool parse_error(std::size_t position, const std::string &lastToken,
                     const Json::exception &error) override {
        const bool tooLarge = dynamic_cast<const Json::out_of_range *>(&error) != nullptr;
        const std::size_t back = tooLarge ? lastToken.size() : 1;
        at = position >= back ? position - back : 0;
        return false;
    }

    std::size_t at = 0;
};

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
        // The parser ends the text at a NUL, so only what comes before one
        // is judged; the NUL is then the fault, whatever follows it.
        const char *nul = firstNul(data, size);
        const std::size_t judged = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
        if (!nestingWithin(data, judged, kMaxJsonDepth)) {
            return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        }
        PlaceOfRefusal place;
        if (!Json::sax_parse(data, data + size, &place, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false)) {
            return notJsonAt(data, std::min(size, place.at));
        }
        return nul != nullptr ? notJsonAt(data, judged) : "";
    } catch (...) {
        return "not JSON";
    }
}

} // namespace ConfigurationObjects
