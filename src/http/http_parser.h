#pragma once

// In-place parsers for the HTTP client and the discovery listeners: the head
// of an HTTP/1.x response, a block of header fields alone, and a URL. They
// never allocate and never copy: every text they give back points into the
// caller's bytes. Stateless; any thread. Outside input: never fails with more
// than a result code.
//
// The two HTTP parsers are incremental. A caller holding only part of a
// message gets kHttpIncomplete and calls again, with the whole buffer so far,
// once more bytes have come; passing the length examined by the earlier call
// lets an unfinished head be refused quickly without a full parse.

#include <cstddef>
#include <cstdint>

namespace Utils {

// Results of the HTTP parsers besides a positive head length.
constexpr int kHttpMalformed = -1;
constexpr int kHttpIncomplete = -2;

struct HttpHeaderField {
    // Null (length 0) for a continuation line, whose value belongs to the
    // field before it.
    const char *name = nullptr;
    size_t nameLength = 0;
    // After the colon and the blanks behind it; without trailing blanks and
    // without the line end.
    const char *value = nullptr;
    size_t valueLength = 0;
};

// Every text points into the caller's URL text (which parseUrl cuts with
// zero bytes); null when that part is absent.
struct UrlParts {
    char *scheme = nullptr;
    char *userName = nullptr;
    char *password = nullptr;
    // Without the brackets of an IPv6 literal.
    char *host = nullptr;
    // 0 when absent or not a number of 1 to 5 digits up to 65535.
    int32_t port = 0;
    // Behind the first "/" after the host, that "/" excluded.
    char *path = nullptr;
    char *query = nullptr;
    char *fragment = nullptr;
};

// Status line and header fields of a response. On entry `headerCount` is the
// capacity of `headers`; on return it is the number of fields found.
// `previousLength` is the length examined by an earlier call on the same
// growing buffer, 0 for none. Answers the length of the head (through the
// empty line), kHttpMalformed or kHttpIncomplete. Outputs not found stay at
// minor version -1, status 0, reason null (length 0).
int parseHttpResponseHead(const char *bytes, size_t length, int32_t &minorVersion, int32_t &status,
                          const char *&reason, size_t &reasonLength, HttpHeaderField *headers,
                          size_t &headerCount, size_t previousLength);

// A block of header fields ending with an empty line; same conventions.
int parseHttpHeaders(const char *bytes, size_t length, HttpHeaderField *headers, size_t &headerCount,
                     size_t previousLength);

// Splits `url` in place ("scheme://user:password@host:port/path?query#fragment",
// or a relative "/path?query#fragment"). 0, or -1 when the text is not a URL
// (a null record or text, no "://", an empty host, a user name without ":").
int parseUrl(UrlParts *parts, char *url);

}  // namespace Utils
