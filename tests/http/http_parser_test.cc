/*
 * Checks the HTTP response head parser, the header block parser and the URL parser against fixed
 * texts. The head tests go through parseHead, which runs the parser over a field array of a chosen
 * capacity and copies what it reports into a Head that can be compared. The header block test
 * calls its parser directly and reuses one array, so it sets the in-out count again before each
 * call. The URL test compares each part as text, keeping an absent part apart from an empty one.
 */
#include "http/http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Utils::HttpHeaderField;
using Utils::kHttpIncomplete;
using Utils::kHttpMalformed;

// Holds copies of the text, so a result outlives the bytes it was parsed from, such as the substr
// temporary in the byte-by-byte test.
struct Head {
    int result = 0;
    int32_t minor = 0;
    int32_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;  // name "" for a continuation
};

// count goes in as the array's capacity and comes back as the number of fields, which bounds the
// copy loop. previous is the length of an earlier, incomplete attempt on the same bytes, 0 for a
// first attempt.
Head parseHead(const std::string &bytes, size_t capacity = 64, size_t previous = 0) {
    std::vector<HttpHeaderField> headers(capacity);
    size_t count = capacity;
    const char *reason = nullptr;
    size_t reasonLength = 0;
    Head head;
    head.result = Utils::parseHttpResponseHead(bytes.data(), bytes.size(), head.minor, head.status, reason,
                                               reasonLength, headers.data(), count, previous);
    if (reason != nullptr) head.reason.assign(reason, reasonLength);
    for (size_t i = 0; i < count; ++i) {
        const HttpHeaderField &f = headers[i];
        head.fields.emplace_back(f.name != nullptr ? std::string(f.name, f.nameLength) : std::string(),
                                 std::string(f.value, f.valueLength));
    }
    return head;
}

std::string headWithFields(size_t n) {
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < n; ++i) text += "X-F" + std::to_string(i) + ": v\r\n";
    return text + "\r\n";
}

TEST(HttpResponseHeadParser, EdgeCases) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char *what;
        std::string bytes;
        int result;  // 0: the head's length is expected
    };
    // parseHead's default capacity is 64, so the 64-field row just fits and the 65-field row is
    // malformed rather than cut short. Rows cut mid-head must be incomplete, which tells a caller
    // to read more, while malformed is final.
    const Case cases[] = {
        {"fewer than 9 bytes", "HTTP/1.1", kHttpIncomplete},
        {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", kHttpMalformed},
        {"digits followed by a letter", "HTTP/1.1 200OK\r\n\r\n", kHttpMalformed},
        {"two digits", "HTTP/1.1 20 OK\r\n\r\n", kHttpMalformed},
        {"no space after version", "HTTP/1.1_200 OK\r\n\r\n", kHttpMalformed},
        {"name with a space", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", kHttpMalformed},
        {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", kHttpMalformed},
        {"CR then letter at a line end", "HTTP/1.1 200 OK\rX\n\r\n", kHttpMalformed},
        {"CR then letter at the head end", "HTTP/1.1 200 OK\r\nA: b\r\n\rX", kHttpMalformed},
        {"control byte in a value", std::string("HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"), kHttpMalformed},
        {"continuation as first field", "HTTP/1.1 200 OK\r\n x\r\n\r\n", kHttpMalformed},
        {"cut in a name", "HTTP/1.1 200 OK\r\nConte", kHttpIncomplete},
        {"cut in a value", "HTTP/1.1 200 OK\r\nContent-Length: 5", kHttpIncomplete},
        {"cut after a CR", "HTTP/1.1 200 OK\r\nA: b\r", kHttpIncomplete},
        {"cut in the final empty line", "HTTP/1.1 200 OK\r\nA: b\r\n\r", kHttpIncomplete},
        {"cut after the colon", "HTTP/1.1 200 OK\r\nA:  ", kHttpIncomplete},
        {"64 fields", headWithFields(64), 0},
        {"65 fields", headWithFields(65), kHttpMalformed},
        {"LF LF ends", "HTTP/1.0 404 Not Found\nA: b\n\n", 0},
        {"complete with body", ok, static_cast<int>(ok.size() - 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Head head = parseHead(c.bytes);
        // A 0 row only asks for some positive length; the last row names its exact one, the text
        // without the five bytes of "hello".
        if (c.result == 0) {
            EXPECT_GT(head.result, 0);
        } else {
            EXPECT_EQ(head.result, c.result);
        }
    }
}

TEST(HttpResponseHeadParser, FieldsReasonAndVersion) {
    const std::string bytes =
        "HTTP/1.0   404   Not Found \r\nContent-Length: 5   \r\nX-Long:\tvalue one\r\n  folded part\r\n"
        "Empty:\r\n\r\nbody";
    const Head head = parseHead(bytes);
    // The result counts the head including its empty line, so only the four bytes of "body" are
    // left out.
    ASSERT_EQ(head.result, static_cast<int>(bytes.size() - 4));
    EXPECT_EQ(head.minor, 0);
    EXPECT_EQ(head.status, 404);
    // Spaces before the reason are skipped but the trailing one is kept, unlike in field values,
    // where "5   " becomes "5".
    EXPECT_EQ(head.reason, "Not Found ");
    using F = std::pair<std::string, std::string>;
    // The folded line is not joined to X-Long: it comes back as a field of its own with a null
    // name, which parseHead turns into "".
    const std::vector<F> expected = {
        {"Content-Length", "5"}, {"X-Long", "value one"}, {"", "folded part"}, {"Empty", ""}};
    EXPECT_EQ(head.fields, expected);

    const Head bare = parseHead("HTTP/1.1 204\r\n\r\n");
    EXPECT_EQ(bare.result, 16);
    EXPECT_EQ(bare.status, 204);
    EXPECT_EQ(bare.reason, "");
    EXPECT_TRUE(bare.fields.empty());

    // Head starts minor at 0, so the -1 shows that the parser itself resets it on a bad version.
    const Head malformed = parseHead("HTTP/3.1 200 OK\r\n\r\n");
    EXPECT_EQ(malformed.minor, -1);
    EXPECT_EQ(malformed.status, 0);
}

TEST(HttpResponseHeadParser, ByteByByteFeedingMatchesWholeParse) {
    const std::string bytes =
        "HTTP/1.1 200 OK\r\nServer: stand-in\r\nContent-Type: application/json\r\ncontent-length: 5\r\n\r\nhello";
    const Head whole = parseHead(bytes);
    ASSERT_GT(whole.result, 0);
    // Each attempt passes the length of the one before, as a reader does when its buffer grows.
    // Every prefix shorter than the head must be incomplete, and the first full one must equal the
    // whole parse; the body is never fed.
    size_t previous = 0;
    for (size_t n = 1; n <= bytes.size(); ++n) {
        const Head part = parseHead(bytes.substr(0, n), 64, previous);
        if (n < static_cast<size_t>(whole.result)) {
            ASSERT_EQ(part.result, kHttpIncomplete) << n;
        } else {
            EXPECT_EQ(part.result, whole.result);
            EXPECT_EQ(part.status, whole.status);
            EXPECT_EQ(part.reason, whole.reason);
            EXPECT_EQ(part.fields, whole.fields);
            EXPECT_EQ(n, static_cast<size_t>(whole.result));
            break;
        }
        previous = n;
    }
}

TEST(HttpHeadersParser, BlockAloneAndIncremental) {
    const std::string block = "HOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n\r\nrest";
    std::vector<HttpHeaderField> headers(8);
    size_t count = headers.size();
    EXPECT_EQ(Utils::parseHttpHeaders(block.data(), block.size(), headers.data(), count, 0),
              static_cast<int>(block.size() - 4));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(headers[1].name, headers[1].nameLength), "NT");
    EXPECT_EQ(std::string(headers[1].value, headers[1].valueLength), "upnp:rootdevice");

    count = headers.size();
    // The first line takes 28 bytes, so 30 bytes end right after the name "NT". count was 2 after
    // the first call and needs its full capacity back.
    EXPECT_EQ(Utils::parseHttpHeaders(block.data(), 30, headers.data(), count, 20), kHttpIncomplete);
    count = 1;
    // Two fields do not fit a capacity of 1, and that is malformed too.
    EXPECT_EQ(Utils::parseHttpHeaders(block.data(), block.size(), headers.data(), count, 0), kHttpMalformed);
}

// Expected parts; a null pointer means the part must be absent.
struct Url {
    int result;
    const char *scheme, *userName, *password, *host;
    int32_t port;
    const char *path, *query, *fragment;
};

std::string text(const char *p) { return p != nullptr ? p : "<null>"; }

TEST(UrlParser, EdgeCases) {
    const char *null = nullptr;
    struct Case {
        const char *url;
        Url expected;
    };
    // The path loses one leading slash, so "//h/p" gives "/h/p". A port that is too large or not a
    // number, such as 99999 or 80x, reads as 0 without failing the URL, but an empty port after
    // the colon does fail it.
    const Case cases[] = {
        {"http://h/a", {0, "http", null, null, "h", 0, "a", null, null}},
        {"https://u:p@host:8443/status?x=1#top", {0, "https", "u", "p", "host", 8443, "status", "x=1", "top"}},
        {"http://u@host/", {-1, null, null, null, null, 0, null, null, null}},
        {"http://@host/", {-1, null, null, null, null, 0, null, null, null}},
        {"host:80", {-1, null, null, null, null, 0, null, null, null}},
        {"://host", {-1, null, null, null, null, 0, null, null, null}},
        {"http:/host", {-1, null, null, null, null, 0, null, null, null}},
        {"http://", {-1, null, null, null, null, 0, null, null, null}},
        {"http:///path", {-1, null, null, null, null, 0, null, null, null}},
        {"http://host:/p", {-1, null, null, null, null, 0, null, null, null}},
        {"http://host:80", {0, "http", null, null, "host", 80, null, null, null}},
        {"http://host:99999", {0, "http", null, null, "host", 0, null, null, null}},
        {"http://host:80x", {0, "http", null, null, "host", 0, null, null, null}},
        {"http://host:123456789012/p", {0, "http", null, null, "host", 0, "p", null, null}},
        {"http://host:65535/p", {0, "http", null, null, "host", 65535, "p", null, null}},
        {"http://[::1]:8080", {0, "http", null, null, "::1", 8080, null, null, null}},
        {"http://[::1]/x", {0, "http", null, null, "::1", 0, "x", null, null}},
        {"http://[::1/x", {-1, null, null, null, null, 0, null, null, null}},
        {"//h/p", {0, null, null, null, null, 0, "/h/p", null, null}},
        {"/a/b?q#f", {0, null, null, null, null, 0, "a/b", "q", "f"}},
        {"/", {0, null, null, null, null, 0, "", null, null}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // The parser works in place, so each row gets a writable copy, which must outlive the
        // parts pointing into it.
        std::string buffer = c.url;
        Utils::UrlParts parts;
        const int result = Utils::parseUrl(&parts, buffer.data());
        EXPECT_EQ(result, c.expected.result);
        // After a failure the parts are not compared, so the nulls in the -1 rows are only
        // fillers.
        if (result != 0) continue;
        EXPECT_EQ(text(parts.scheme), text(c.expected.scheme));
        EXPECT_EQ(text(parts.userName), text(c.expected.userName));
        EXPECT_EQ(text(parts.password), text(c.expected.password));
        EXPECT_EQ(text(parts.host), text(c.expected.host));
        EXPECT_EQ(parts.port, c.expected.port);
        EXPECT_EQ(text(parts.path), text(c.expected.path));
        EXPECT_EQ(text(parts.query), text(c.expected.query));
        EXPECT_EQ(text(parts.fragment), text(c.expected.fragment));
    }
    Utils::UrlParts parts;
    EXPECT_EQ(Utils::parseUrl(&parts, nullptr), -1);
    char url[] = "http://h/";
    EXPECT_EQ(Utils::parseUrl(nullptr, url), -1);
}

}  // namespace
