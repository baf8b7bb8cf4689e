/*
 * Takes a complete HTTP response apart and cuts a URL into its pieces, keeping no state between
 * calls. parseHttpResponse moves one position through the text: the first line goes to the status
 * line parser, the following ones become headers until an empty line, and what lies behind the
 * position is the body. splitUrl works separately, cutting off the scheme, then the path, and only
 * then looking for a port. Malformed parts end as empty texts or zeros, so a caller has to check
 * the fields themselves.
 */
#include "foundation/utils_http.h"

#include <cctype>

namespace Utils {

namespace {

constexpr const char *kTrimmed = " \t\r\n";

// The cast is needed because std::isspace is undefined for negative values, which a byte above
// 0x7F can be as a plain char.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

// Reads the next line (without its "\n") starting at `pos`; false at the end
// of the text. `pos` moves past the "\n".
bool nextLine(const std::string &text, size_t &pos, std::string &line) {
    if (pos >= text.size()) {
        return false;
    }
    size_t end = text.find('\n', pos);
    // A last line without "\n" is still delivered; a text ending in "\n" yields no further empty
    // line after it.
    if (end == std::string::npos) {
        line = text.substr(pos);
        pos = text.size();
    } else {
        line = text.substr(pos, end - pos);
        pos = end + 1;
    }
    return true;
}

// Status line: a word, a decimal number (optional sign, fits 32 bits), the
// rest. Without a readable number the code stays 0 and the text empty.
void parseStatusLine(const std::string &line, HttpResponse &response) {
    size_t pos = 0;
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    size_t wordStart = pos;
    while (pos < line.size() && !isSpace(line[pos])) ++pos;
    response.httpVersion = line.substr(wordStart, pos - wordStart);

    while (pos < line.size() && isSpace(line[pos])) ++pos;
    bool negative = false;
    if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
        negative = line[pos] == '-';
        ++pos;
    }
    size_t digitsStart = pos;
    int64_t value = 0;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) != 0) {
        value = value * 10 + (line[pos] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is. One more than INT32_MAX may pass here because "-2147483648" needs it; the range
        // check after the sign is applied refuses it when positive.
        if (value > INT32_MAX + int64_t{1}) {
            return;  // out of range: not readable
        }
        ++pos;
    }
    if (pos == digitsStart) {
        return;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN) {
        return;
    }
    response.statusCode = static_cast<int32_t>(value);
    size_t restStart = line.find_first_not_of(kTrimmed, pos);
    response.statusText = restStart == std::string::npos ? std::string() : line.substr(restStart);
}

// Plain decimal port after optional leading white space and "+"; 0 for
// anything else or above 65535.
uint32_t parsePort(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '+') ++pos;
    // Reached with nothing left to read: "host:", only white space, or a lone "+".
    if (pos == text.size()) {
        return 0;
    }
    uint32_t value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking inside the loop keeps the value at or below 655359, so a long run of digits
        // cannot wrap around to a valid port.
        if (value > 65535) {
            return 0;
        }
    }
    return value;
}

}  // namespace

HttpResponse parseHttpResponse(const std::string &text) {
    HttpResponse response;
    size_t pos = 0;
    std::string line;
    if (!nextLine(text, pos, line)) {
        return response;
    }
    parseStatusLine(line, response);

    bool headersEnded = false;
    while (nextLine(text, pos, line)) {
        if (line.empty() || line == "\r") {
            headersEnded = true;
            break;
        }
        if (line.back() == '\r') {
            line.pop_back();
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = trim(line.substr(0, colon));
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        response.headers[name] = trim(line.substr(colon + 1));
    }

    // Without the empty line the position is merely the end of the text, hence the flag. With it,
    // "\r\nabc" behind the empty line gives the body "abc", while "\n\nabc" gives "\nabc".
    if (headersEnded) {
        response.body = text.substr(pos);
        if (!response.body.empty() && response.body[0] == '\r') {
            response.body.erase(0, 1);
        }
        if (!response.body.empty() && response.body[0] == '\n') {
            response.body.erase(0, 1);
        }
    }
    return response;
}

std::string findHttpHeader(const HttpResponse &response, const char *name) {
    // The lookup builds a std::string key from the name, which must not be done from null.
    if (name == nullptr) {
        return std::string();
    }
    auto found = response.headers.find(name);
    return found != response.headers.end() ? found->second : std::string();
}

// The outputs are cleared before the URL is read, so none of them may be the same string as `url`.
void splitUrl(const std::string &url, std::string &scheme, std::string &host, uint32_t &port, std::string &path) {
    scheme.clear();
    host.clear();
    port = 0;
    path.clear();

    std::string remainder = url;
    size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        remainder = url.substr(separator + 3);
    }

    std::string authority = remainder;
    size_t slash = remainder.find('/');
    if (slash != std::string::npos) {
        path = remainder.substr(slash);
        authority = remainder.substr(0, slash);
    }

    // Brackets come before the colon search because an IPv6 address contains colons itself. For
    // "[::1]:443" the bracket closes at 4, the host is the three characters from 1, and the port
    // text starts at 6.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return;  // unterminated literal: no host
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            port = parsePort(authority.substr(close + 2));
        }
        return;
    }

    size_t colon = authority.find(':');
    if (colon == std::string::npos) {
        host = authority;
        return;
    }
    host = authority.substr(0, colon);
    port = parsePort(authority.substr(colon + 1));
}

}  // namespace Utils
