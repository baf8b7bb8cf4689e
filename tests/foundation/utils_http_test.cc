/*
 * These tests pin how a raw HTTP response is cut into version, status code, status text, headers
 * and body, and how a URL is cut into scheme, host, port and path. Parsing has no failure result:
 * bad input shows up as empty strings or zero in the parts that could not be read. The tables run
 * rows through one call each and print the input text when a row fails.
 */
#include "foundation/utils_http.h"

#include <gtest/gtest.h>

using Utils::HttpResponse;
using Utils::parseHttpResponse;

TEST(ParseHttpResponse, StatusLineWithCrLf) {
    HttpResponse r = parseHttpResponse(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(r.httpVersion, "HTTP/1.1");
    EXPECT_EQ(r.statusCode, 101);
    // The status text runs up to the line feed, so the carriage return stays in it, while header
    // values come back without theirs.
    EXPECT_EQ(r.statusText, "Switching Protocols\r");
    EXPECT_EQ(Utils::findHttpHeader(r, "upgrade"), "websocket");
    EXPECT_EQ(Utils::findHttpHeader(r, "connection"), "Upgrade");
    EXPECT_EQ(Utils::findHttpHeader(r, "Upgrade"), "");  // names are stored in lower case
    EXPECT_EQ(Utils::findHttpHeader(r, nullptr), "");
    EXPECT_EQ(r.body, "");
}

TEST(ParseHttpResponse, HeaderNamesAndValues) {
    HttpResponse r = parseHttpResponse(
        "HTTP/1.1 200 OK\r\n"
        "  X-A  :  b c  \r\n"
        "Sec-WebSocket-Accept: first\r\n"
        "SEC-WEBSOCKET-ACCEPT: second\r\n"
        "no colon here\r\n"
        "Empty:\r\n"
        "Url: http://h:1/p\r\n"
        "\r\n");
    // Names and values lose their outer spaces, but the space inside "b c" stays.
    EXPECT_EQ(Utils::findHttpHeader(r, "x-a"), "b c");
    // Names that differ only in case share one entry, and the later line wins.
    EXPECT_EQ(Utils::findHttpHeader(r, "sec-websocket-accept"), "second");
    EXPECT_EQ(Utils::findHttpHeader(r, "url"), "http://h:1/p");
    // A lookup gives "" for a missing header too, so only the count shows that the empty one was
    // stored.
    EXPECT_EQ(r.headers.count("empty"), 1u);
    // Four remain from six lines: the repeated name merges and the line without a colon is
    // dropped.
    EXPECT_EQ(r.headers.size(), 4u);
}

TEST(ParseHttpResponse, Bodies) {
    // After the blank line that ends the headers, one further line ending is swallowed if present,
    // whether CRLF or a bare LF.
    struct Case {
        const char *text;
        const char *body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nhello", "hello"},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n\r\nhello\r\n", "hello\r\n"},    // exactly one CRLF lost
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n\r\n\r\nhello", "\r\nhello"},
        {"HTTP/1.1 200 OK\nA: b\n\n\nhello", "hello"},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", ""},                             // ended inside the headers
        {"HTTP/1.1 200 OK\r\nA: b", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parseHttpResponse(c.text).body, c.body) << c.text;
    }
}

TEST(ParseHttpResponse, MalformedInputGivesEmptyParts) {
    // A code that is not a number or does not fit becomes 0 and leaves the status text empty.
    // Digits end at the first other character, so "12x" gives 12 and "x".
    struct Case {
        const char *text;
        const char *version;
        int32_t code;
        const char *statusText;
    } cases[] = {
        {"", "", 0, ""},
        {"\n", "", 0, ""},
        {"HTTP/1.1", "HTTP/1.1", 0, ""},
        {"HTTP/1.1 abc OK", "HTTP/1.1", 0, ""},
        {"HTTP/1.1 99999999999 OK", "HTTP/1.1", 0, ""},
        {"HTTP/1.1 200", "HTTP/1.1", 200, ""},
        {"HTTP/1.1   404 \t Not Found", "HTTP/1.1", 404, "Not Found"},
        {"garbage\x01\xff 12x", "garbage\x01\xff", 12, "x"},
    };
    for (const Case &c : cases) {
        HttpResponse r = parseHttpResponse(c.text);
        EXPECT_EQ(r.httpVersion, c.version) << c.text;
        EXPECT_EQ(r.statusCode, c.code) << c.text;
        EXPECT_EQ(r.statusText, c.statusText) << c.text;
    }
    static const char withNul[] = "HTTP/1.1 200 OK\r\nA\0B: c\r\n\r\n";
    // The explicit length keeps the embedded zero byte; building from the pointer alone would stop
    // at it.
    HttpResponse r = parseHttpResponse(std::string(withNul, sizeof(withNul) - 1));
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers.begin()->first, std::string("a\0b", 3));
}

TEST(SplitUrl, Parts) {
    struct Case {
        const char *url;
        const char *scheme;
        const char *host;
        uint32_t port;
        const char *path;
    } cases[] = {
        {"wss://10.1.2.3:443/ws", "wss", "10.1.2.3", 443, "/ws"},
        {"10.1.2.3", "", "10.1.2.3", 0, ""},
        {"host:99999", "", "host", 0, ""},
        {"host:65535", "", "host", 65535, ""},
        {"host:65536", "", "host", 0, ""},
        {"host:-1", "", "host", 0, ""},
        {"host: 80", "", "host", 80, ""},
        {"host:80x", "", "host", 0, ""},
        {"host:", "", "host", 0, ""},
        {"host:99999999999999999999", "", "host", 0, ""},
        {"https://example.com/a/b?c=d", "https", "example.com", 0, "/a/b?c=d"},
        {"wss://[::1]:8443/ws", "wss", "::1", 8443, "/ws"},
        {"[fe80::1]", "", "fe80::1", 0, ""},
        {"[fe80::1]/x", "", "fe80::1", 0, "/x"},
        {"[::1:80", "", "", 0, ""},
        {"wss://", "wss", "", 0, ""},
        {"", "", "", 0, ""},
        {"/only/path", "", "", 0, "/only/path"},
        {"a://b://c", "a", "b", 0, "//c"},
    };
    for (const Case &c : cases) {
        // No row expects these starting values, so an output left unwritten fails the test.
        std::string scheme = "x", host = "x", path = "x";
        uint32_t port = 7;
        Utils::splitUrl(c.url, scheme, host, port, path);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}
