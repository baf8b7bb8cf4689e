#include "http/http_parser.h"

#include <climits>
#include <cstring>

namespace Utils {

namespace {

// A cursor over the caller's bytes; `end` is one past the last byte.
struct Cursor {
    const char *at;
    const char *end;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes allowed inside a line: printable ASCII, tab and everything from 0x80.
bool isLineByte(unsigned char c) { return (c >= 0x20 && c != 0x7F) || c == '\t'; }

// Letters, digits and !#$%&'*+-.^_`|~ (RFC 7230 tchar).
struct TokenTable {
    bool allowed[256] = {};
    constexpr TokenTable() {
        for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) allowed[c] = true;
        for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) allowed[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr TokenTable kTokenTable;

bool isTokenByte(unsigned char c) { return kTokenTable.allowed[c]; }

// True when none of the 8 bytes at p is below 0x20 or is 0x7F; tabs count as
// stops too, which only sends the caller to the byte-wise scan.
bool blockIsPlain(const char *p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    // A byte below 0x20 (with its top bit clear) sets its high bit here.
    const uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
    // A byte equal to 0x7F: (b ^ 0x7F) is zero.
    const uint64_t x = word ^ (kOnes * 0x7F);
    const uint64_t del = (x - kOnes) & ~x & kHigh;
    return (below | del) == 0;
}

// One line from c.at: on success c.at moves behind the line end and the
// line's start and length (without the end) are given back.
int parseLine(Cursor &c, const char *&start, size_t &length) {
    const char *p = c.at;
    while (c.end - p >= 8 && blockIsPlain(p)) p += 8;
    while (p != c.end && isLineByte(static_cast<unsigned char>(*p))) ++p;
    if (p == c.end) return kHttpIncomplete;
    if (*p == '\r') {
        if (p + 1 == c.end) return kHttpIncomplete;
        if (p[1] != '\n') return kHttpMalformed;
        start = c.at;
        length = static_cast<size_t>(p - c.at);
        c.at = p + 2;
        return 0;
    }
    if (*p != '\n') return kHttpMalformed;
    start = c.at;
    length = static_cast<size_t>(p - c.at);
    c.at = p + 1;
    return 0;
}

// Header lines up to and including the empty line; `count` starts at the
// fields already found and ends at the number found.
int parseHeaderLines(Cursor &c, HttpHeaderField *headers, size_t capacity, size_t &count) {
    for (;; ++count) {
        if (c.at == c.end) return kHttpIncomplete;
        if (*c.at == '\r') {
            if (c.at + 1 == c.end) return kHttpIncomplete;
            if (c.at[1] != '\n') return kHttpMalformed;
            c.at += 2;
            return 0;
        }
        if (*c.at == '\n') {
            ++c.at;
            return 0;
        }
        if (count == capacity) return kHttpMalformed;
        HttpHeaderField &field = headers[count];
        if (count != 0 && isBlank(*c.at)) {
            field.name = nullptr;
            field.nameLength = 0;
        } else {
            const char *name = c.at;
            while (c.at != c.end && *c.at != ':') {
                if (!isTokenByte(static_cast<unsigned char>(*c.at))) return kHttpMalformed;
                ++c.at;
            }
            if (c.at == c.end) return kHttpIncomplete;
            if (c.at == name) return kHttpMalformed;
            field.name = name;
            field.nameLength = static_cast<size_t>(c.at - name);
            ++c.at;
        }
        while (c.at != c.end && isBlank(*c.at)) ++c.at;
        if (c.at == c.end) return kHttpIncomplete;
        const char *value = nullptr;
        size_t valueLength = 0;
        const int r = parseLine(c, value, valueLength);
        if (r != 0) return r;
        while (valueLength != 0 && isBlank(value[valueLength - 1])) --valueLength;
        field.value = value;
        field.valueLength = valueLength;
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int parseStatusLine(Cursor &c, int32_t &minorVersion, int32_t &status, const char *&reason, size_t &reasonLength,
                    HttpHeaderField *headers, size_t capacity, size_t &count) {
    if (c.end - c.at < 9) return kHttpIncomplete;
    if (std::memcmp(c.at, "HTTP/1.", 7) != 0 || !isDigit(c.at[7])) return kHttpMalformed;
    minorVersion = c.at[7] - '0';
    if (c.at[8] != ' ') return kHttpMalformed;
    c.at += 8;
    while (c.at + 1 != c.end && c.at[1] == ' ') ++c.at;
    // c.at is on the last space: three digits and one more byte must follow.
    if (c.end - c.at < 5) return kHttpIncomplete;
    int32_t code = 0;
    for (int i = 1; i <= 3; ++i) {
        if (!isDigit(c.at[i])) return kHttpMalformed;
        code = code * 10 + (c.at[i] - '0');
    }
    status = code;
    c.at += 4;
    const char *text = nullptr;
    size_t length = 0;
    const int r = parseLine(c, text, length);
    if (r != 0) return r;
    if (length != 0) {
        if (*text != ' ') return kHttpMalformed;
        while (length != 0 && *text == ' ') {
            ++text;
            --length;
        }
    }
    reason = text;
    reasonLength = length;
    return parseHeaderLines(c, headers, capacity, count);
}

// Whether the bytes from `from` hold an empty line (two line ends in a row):
// 0 when they do, else kHttpIncomplete or kHttpMalformed.
int findHeadEnd(const char *bytes, size_t length, size_t from) {
    const char *p = bytes + from;
    const char *end = bytes + length;
    int lineEnds = 0;
    while (p != end) {
        if (*p == '\r') {
            if (p + 1 == end) return kHttpIncomplete;
            if (p[1] != '\n') return kHttpMalformed;
            p += 2;
            ++lineEnds;
        } else if (*p == '\n') {
            ++p;
            ++lineEnds;
        } else {
            ++p;
            lineEnds = 0;
        }
        if (lineEnds == 2) return 0;
    }
    return kHttpIncomplete;
}

// Lengths are answered as int: nothing beyond INT_MAX is looked at.
size_t clampLength(size_t length) { return length > static_cast<size_t>(INT_MAX) ? INT_MAX : length; }

int quickTest(const char *bytes, size_t length, size_t previousLength) {
    if (previousLength == 0) return 0;
    const size_t from = previousLength < 3 ? 0 : previousLength - 3;
    return from >= length ? kHttpIncomplete : findHeadEnd(bytes, length, from);
}

}  // namespace

int parseHttpResponseHead(const char *bytes, size_t length, int32_t &minorVersion, int32_t &status,
                          const char *&reason, size_t &reasonLength, HttpHeaderField *headers,
                          size_t &headerCount, size_t previousLength) {
    const size_t capacity = headerCount;
    minorVersion = -1;
    status = 0;
    reason = nullptr;
    reasonLength = 0;
    headerCount = 0;
    if (bytes == nullptr) return kHttpIncomplete;
    length = clampLength(length);
    if (const int r = quickTest(bytes, length, previousLength); r != 0) return r;
    Cursor c{bytes, bytes + length};
    const int r = parseStatusLine(c, minorVersion, status, reason, reasonLength, headers, capacity, headerCount);
    return r != 0 ? r : static_cast<int>(c.at - bytes);
}

int parseHttpHeaders(const char *bytes, size_t length, HttpHeaderField *headers, size_t &headerCount,
                     size_t previousLength) {
    const size_t capacity = headerCount;
    headerCount = 0;
    if (bytes == nullptr) return kHttpIncomplete;
    length = clampLength(length);
    if (const int r = quickTest(bytes, length, previousLength); r != 0) return r;
    Cursor c{bytes, bytes + length};
    const int r = parseHeaderLines(c, headers, capacity, headerCount);
    return r != 0 ? r : static_cast<int>(c.at - bytes);
}

namespace {

// 1 to 5 decimal digits up to 65535 and nothing else, else 0.
int32_t portNumber(const char *text) {
    int32_t value = 0;
    size_t digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        if (digits == 5 || !isDigit(text[digits])) return 0;
        value = value * 10 + (text[digits] - '0');
    }
    return digits == 0 || value > 65535 ? 0 : value;
}

}  // namespace

int parseUrl(UrlParts *parts, char *url) {
    if (parts == nullptr || url == nullptr) return -1;
    *parts = UrlParts{};
    if (char *hash = std::strchr(url, '#')) {
        *hash = '\0';
        parts->fragment = hash + 1;
    }
    if (char *question = std::strchr(url, '?')) {
        *question = '\0';
        parts->query = question + 1;
    }
    if (*url == '/') {
        parts->path = url + 1;
        return 0;
    }
    char *colon = std::strchr(url, ':');
    if (colon == nullptr || colon == url || std::strncmp(colon, "://", 3) != 0 || colon[3] == '\0') return -1;
    *colon = '\0';
    parts->scheme = url;
    char *authority = colon + 3;
    if (char *slash = std::strchr(authority, '/')) {
        *slash = '\0';
        parts->path = slash + 1;
    }
    char *host = authority;
    if (char *at = std::strchr(authority, '@')) {
        if (at == authority) return -1;
        *at = '\0';
        char *separator = std::strchr(authority, ':');
        if (separator == nullptr) return -1;
        *separator = '\0';
        parts->userName = authority;
        parts->password = separator + 1;
        host = at + 1;
    }
    if (*host == '\0') return -1;
    char *portText = nullptr;
    if (*host == '[') {
        // An IPv6 literal: the colons inside the brackets are the address's.
        char *close = std::strchr(host, ']');
        if (close == nullptr || (close[1] != '\0' && close[1] != ':')) return -1;
        *close = '\0';
        if (close[1] == ':') portText = close + 2;
        ++host;
    } else if (char *separator = std::strchr(host, ':')) {
        *separator = '\0';
        portText = separator + 1;
    }
    parts->host = host;
    if (portText != nullptr) {
        if (*portText == '\0') return -1;
        parts->port = portNumber(portText);
    }
    return *host != '\0' ? 0 : -1;
}

}  // namespace Utils
