#include "http/url_retriever.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/crypto_keys.h"
#include "shared/crypto_setup.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Mode = HttpStandInReply::Mode;

constexpr char kTag[] = "UrlRetriever";

std::string bodyText(const UrlRetriever &retriever) {
    return std::string(retriever.responseBody().begin(), retriever.responseBody().end());
}

HttpStandInReply answer(int status, const std::string &body = "") {
    HttpStandInReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

// The head must bring its own line ends and blank line. Its Content-Length may disagree with the
// body, which is how the faulty replies are made.
HttpStandInReply raw(const std::string &head, const std::string &body = "") {
    HttpStandInReply reply;
    reply.rawHead = head;
    reply.body = body;
    return reply;
}

TEST(UrlRetrieverWire, RequestTextsAndResetAfterSyncFetch) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.setReply(answer(200, "ok"));
    struct Case {
        const char *what;
        const char *method;
        std::string body;
        std::vector<std::string> headers;
        std::string expected;
    };
    // These four fields come first and in this order in each request; the caller's headers and
    // then Content-Length follow.
    const std::string common = "Host: 127.0.0.1\r\nUser-Agent: ZuvanTek Systems Tavrix\r\nAccept: */*\r\n"
                               "Cache-Control: max-age=0\r\n";
    // Content-Length is left out only for the GET without a body: POST and put send a 0, and a GET
    // with "abc" sends a 3. An empty header string is skipped, a null or empty method becomes GET,
    // and a given method keeps its letter case.
    const Case cases[] = {
        {"POST without body", "POST", "", {"Content-Type: application/json"},
         "POST /a HTTP/1.1\r\n" + common + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"GET with body", nullptr, "abc", {"", "X-One: 1", "X-Two: 2"},
         "GET /a HTTP/1.1\r\n" + common + "X-One: 1\r\nX-Two: 2\r\nContent-Length: 3\r\n\r\nabc"},
        {"put lower case", "put", "", {}, "put /a HTTP/1.1\r\n" + common + "Content-Length: 0\r\n\r\n"},
        {"plain GET", "", "", {}, "GET /a HTTP/1.1\r\n" + common + "\r\n"},
    };
    size_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UrlRetriever retriever;
        int handled = 0;
        // The handler runs for a synchronous fetch too, exactly once, and gets the retriever that
        // was fetched.
        retriever.setCompletionHandler([&](UrlRetriever *r) {
            ++handled;
            EXPECT_EQ(r, &retriever);
        });
        // Neither the query nor the fragment is sent: the request line in each case names only /a.
        retriever.setPath(server.url("/a?query=1#frag"));
        retriever.setMethod(c.method);
        retriever.setBody(c.body);
        for (const std::string &h : c.headers) retriever.addHeader(h);
        EXPECT_TRUE(retriever.fetchSync());
        EXPECT_EQ(retriever.resultCode(), 0);
        EXPECT_EQ(retriever.httpStatus(), 200u);
        EXPECT_EQ(bodyText(retriever), "ok");
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(retriever.host(), "127.0.0.1");
        EXPECT_EQ(retriever.port(), server.port());
        EXPECT_FALSE(retriever.useTls());
        // Method, body and extra headers go back to their defaults after a fetch, so a second
        // request on the same object must set them again. The host and port taken from the URL
        // stay readable.
        EXPECT_EQ(retriever.method(), "GET");
        EXPECT_TRUE(retriever.body().empty());
        EXPECT_TRUE(retriever.extraHeaders().empty());
        ASSERT_TRUE(server.waitForRequests(++index));
        EXPECT_EQ(server.requests().back(), c.expected);
    }
}

TEST(UrlRetrieverWire, ResolvesUrlsOnlyWithoutHostAndPort) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setPort(server.port());
    // With host and port already set, the path is not parsed as a URL. It goes out unchanged as
    // the request target, and elsewhere.invalid is never looked up.
    retriever.setPath("http://elsewhere.invalid:1/x");
    EXPECT_TRUE(retriever.fetchSync());
    ASSERT_TRUE(server.waitForRequests(1));
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(server.requests()[0].rfind("GET http://elsewhere.invalid:1/x HTTP/1.1\r\n", 0), 0u);
}

// One reply and what the fetch must make of it. The result is 0 for success, 9 for read_failure
// and 10 for parse_failure. A failed fetch can still have status 200, when the status line was
// good and the length or the body was not.
struct ResponseCase {
    const char *what;
    HttpStandInReply reply;
    bool fetched;
    int32_t result;
    uint32_t status;
    std::string body;
    // The error line the failure logs, when the case checks one.
    const char *errorLine = nullptr;
};

TEST(UrlRetrieverResponses, StatusBodyAndBadInput) {
    HttpStandInReply pieces = answer(200, std::string(20000, 'b'));
    // A body of 20000 bytes needs at least three pieces of 7000, so it has to be gathered from
    // several reads.
    pieces.pieceBytes = 7000;
    HttpStandInReply trickled = answer(200, "split");
    // Pieces of 5 bytes split the head inside its words, the first one ending after "HTTP/", so
    // parsing has to wait for the rest.
    trickled.pieceBytes = 5;
    trickled.delayMs = 2;
    HttpStandInReply slow = answer(200, "late");
    slow.mode = Mode::kSlow;
    slow.delayMs = 200;
    // Announces 100 bytes and sends 10. The fetch fails, but the 10 bytes received stay in the
    // body.
    HttpStandInReply cut = raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only ten..");
    HttpStandInReply closing;
    closing.mode = Mode::kCloseBeforeHead;
    std::string fields = "HTTP/1.1 200 OK\r\n";
    // Makes 65 fields, one more than are accepted.
    for (int i = 0; i < 65; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
    // A single field of 70000 characters, so the head is refused for its size and not for its
    // number of fields.
    const std::string oversize = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    std::string headOf64 = "HTTP/1.1 200 OK\r\n";
    // These 63 fields and the Content-Length below make 64, the largest number accepted.
    for (int i = 0; i < 63; ++i) headOf64 += "X-F" + std::to_string(i) + ": v\r\n";
    headOf64 += "Content-Length: 2\r\n\r\n";
    // The body sent is "ok" whatever the value says, so 2 is the length that fits it.
    auto contentLength = [](const std::string &value) {
        return raw("HTTP/1.1 200 OK\r\nContent-Length: " + value + "\r\n\r\n", "ok");
    };
    const char *const kBodyLimitLine = "HTTP response exceeds the 4194304-byte limit";
    // Without a Content-Length the fetch ends with the head, so "ignored" is not taken as a body.
    // With one, only that many bytes count: 5 out of "hello world" gives "hello". The value
    // 4194305 is one byte over the cap. The 64-character value is 63 zeros and a 1, numerically
    // just 1, yet it is refused with the limit line, so the number of characters matters as well
    // as the value.
    const ResponseCase cases[] = {
        {"no content length", raw("HTTP/1.1 200 OK\r\n\r\n", "ignored"), true, 0, 200, ""},
        {"lower-case content length", raw("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", "hello world"), true, 0, 200,
         "hello"},
        {"HTTP/1.0 404", raw("HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\n", "gone"), true, 0, 404, "gone"},
        {"body in pieces", pieces, true, 0, 200, std::string(20000, 'b')},
        {"head in small pieces", trickled, true, 0, 200, "split"},
        {"slow answer", slow, true, 0, 200, "late"},
        {"64 fields", raw(headOf64, "ok"), true, 0, 200, "ok"},
        {"prefixed name is not the length", raw("HTTP/1.1 200 OK\r\nContent-Lengthy: 5\r\n\r\n", "hello"), true, 0,
         200, ""},
        {"HTTP/2.0", raw("HTTP/2.0 200 OK\r\n\r\n"), false, 10, 0, ""},
        {"name with a space", raw("HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n"), false, 10, 0, ""},
        {"65 fields", raw(fields + "\r\n"), false, 10, 0, ""},
        {"oversize head", raw(oversize), false, 10, 0, ""},
        {"content length over the cap", raw("HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n"), false, 10, 200, "",
         kBodyLimitLine},
        {"content length of 64 characters",
         raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::string(63, '0') + "1\r\n\r\n"), false, 10, 200, "",
         kBodyLimitLine},
        // Neither may read as a length of 0, which would end the fetch with
        // the head and pass an unread body for a success.
        {"content length of 4 GiB", contentLength("4294967296"), false, 10, 200, "", kBodyLimitLine},
        {"content length past 64 bits", contentLength("99999999999999999999"), false, 10, 200, "", kBodyLimitLine},
        {"content length not a number", contentLength("abc"), false, 10, 200, "",
         "HTTP response has a bad Content-Length 'abc'"},
        {"negative content length", contentLength("-1"), false, 10, 200, "",
         "HTTP response has a bad Content-Length '-1'"},
        {"content length with a tail", contentLength("12x"), false, 10, 200, "",
         "HTTP response has a bad Content-Length '12x'"},
        {"content length in spaces", contentLength(" \t2 "), true, 0, 200, "ok"},
        // Repeats and lists stand for one length only when they agree.
        {"the same content length twice",
         raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n", "ok"), true, 0, 200, "ok"},
        {"a list of one content length", contentLength("2, 2,2"), true, 0, 200, "ok"},
        {"two content lengths", raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "ok"), false,
         10, 200, "", "HTTP response has a bad Content-Length '2'"},
        {"a list of two content lengths", contentLength("2, 1"), false, 10, 200, "",
         "HTTP response has a bad Content-Length '2, 1'"},
        {"a list with an empty item", contentLength("2,"), false, 10, 200, "",
         "HTTP response has a bad Content-Length '2,'"},
        {"cut body", cut, false, 9, 200, "only ten.."},
        {"close before the head", closing, false, 9, 0, ""},
    };
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        server.setReply(c.reply);
        UrlRetriever retriever;
        retriever.setPath(server.url("/r"));
        // Far above the 200 ms of the slow reply, so that case does not end in a timeout.
        retriever.setTimeoutMs(10000);
        EXPECT_EQ(retriever.fetchSync(), c.fetched);
        EXPECT_EQ(retriever.resultCode(), c.result);
        EXPECT_EQ(retriever.httpStatus(), c.status);
        // Compared for failed fetches as well: the cut body keeps what arrived, while the other
        // failures leave it empty.
        EXPECT_EQ(bodyText(retriever), c.body);
        if (c.errorLine != nullptr) {
            EXPECT_TRUE(capture.has(kLogError, kTag, c.errorLine));
        }
    }
}

// A caller that uses short bodies only (discovery's device documents) has
// longer ones refused by their length, unread, and never above the cap.
TEST(UrlRetrieverResponses, ACallersSmallerBodyLimitRefusesLongerBodiesUnread) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    struct Case {
        size_t limit;
        size_t body;
        bool fetched;
        const char *errorLine;
    };
    // The limit is inclusive: 1000 bytes pass at a limit of 1000 and 1001 do not. In the last case
    // the caller asks for one byte more than the cap, and the logged limit is still the cap, so a
    // caller can lower the limit but not raise it.
    const Case cases[] = {
        {1000, 1000, true, nullptr},
        {1000, 1001, false, "HTTP response exceeds the 1000-byte limit"},
        {UrlRetriever::kMaxBodyBytes + 1, UrlRetriever::kMaxBodyBytes + 1, false,
         "HTTP response exceeds the 4194304-byte limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.body));
        LogCapture capture;
        // The refused cases send a head with no body behind it. The refusal must come from the
        // announced length alone, since an attempt to read the body would end as a read failure
        // and not as the parse failure expected below.
        server.setReply(raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n",
                            c.fetched ? std::string(c.body, 'd') : std::string()));
        UrlRetriever retriever;
        retriever.setPath(server.url("/r"));
        retriever.setMaxBodyBytes(c.limit);
        EXPECT_EQ(retriever.fetchSync(), c.fetched);
        EXPECT_EQ(retriever.responseBody().size(), c.fetched ? c.body : 0u);
        if (c.errorLine != nullptr) {
            EXPECT_EQ(retriever.resultCode(), UrlRetriever::kParseFailure);
            EXPECT_TRUE(capture.has(kLogError, kTag, c.errorLine));
        }
    }
}

TEST(UrlRetrieverResponses, ResultNames) {
    // The position in this list is the result code, so 9 is read_failure and 10 is parse_failure.
    // The response cases above use these numbers directly, and a change of order would break them.
    const char *names[] = {"none",          "setup_failure", "connect_timeout", "connect_failure",
                           "tls_handshake_timeout", "tls_handshake_failure", "write_timeout", "write_failure",
                           "read_timeout",  "read_failure",  "parse_failure",   "internal_failure"};
    for (int32_t code = 0; code < 12; ++code) EXPECT_STREQ(UrlRetriever::resultName(code), names[code]);
    // The codes run from 0 to 11; a value on either side gets a name instead of reading outside
    // the table.
    EXPECT_STREQ(UrlRetriever::resultName(12), "unknown");
    EXPECT_STREQ(UrlRetriever::resultName(-1), "unknown");
}

// One CA, the stand-in's certificate for 127.0.0.1 and others it issues.
struct Authority {
    // Must stay the first member, because the two references below bind to its parts and members
    // are initialised in order of declaration. A copy of this struct would still refer to the
    // original's certificates, so the original has to outlive it.
    StandInCertificates issued = StandInCertificates::make();
    const TestCertificate &ca = issued.ca;
    const TestCertificate &good = issued.leaf;
    // Issues a server certificate from this CA for the given addresses, valid for a day unless
    // told otherwise. A negative notAfter, in seconds, makes one that has already expired.
    TestCertificate leaf(std::vector<std::string> ips, int64_t notAfter = 86400) const {
        CertificateOptions options;
        options.subject = {{"CN", "stand-in"}};
        options.ipAddresses = std::move(ips);
        options.notAfterOffsetSecs = notAfter;
        // Moves the start back as well, so that it stays before the end: -60 gives a start of
        // -3660, an hour of validity that ended a minute ago.
        if (notAfter < 0) options.notBeforeOffsetSecs = notAfter - 3600;
        options.serial = 7;
        return TestCertificate::signedBy(ca, options);
    }
};

TEST(UrlRetrieverTls, VerificationVerdicts) {
    Authority authority;
    const TestCertificate &good = authority.good;
    const TestCertificate wrongName = authority.leaf({"127.0.0.2"});
    const TestCertificate expired = authority.leaf({"127.0.0.1"}, -60);
    CertificateOptions selfOptions;
    selfOptions.subject = {{"CN", "self"}};
    selfOptions.ipAddresses = {"127.0.0.1"};
    const TestCertificate self = TestCertificate::selfSigned(selfOptions);

    struct Case {
        const char *what;
        const TestCertificate *served;
        bool withCa;
        bool allowSelfSigned;
        const char *refusal;  // null: the fetch gets 200
    };
    // Without a CA list the test's CA is unknown, which gives error 20 even for a good
    // certificate. The self-signed certificate passes without any CA once such certificates are
    // allowed.
    const Case cases[] = {
        {"CA-issued, CA configured", &good, true, false, nullptr},
        {"CA-issued, no CA list", &good, false, false,
         "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate - denying access"},
        {"wrong name", &wrongName, true, false,
         "X509_verify_cert returned 0, errorCode=64, msg=IP address mismatch - denying access"},
        {"self-signed", &self, false, false, "far-end presented a self-signed certificate - denying access"},
        {"self-signed, allowed", &self, false, true, nullptr},
        {"expired", &expired, true, false, "far-end's certificate has expired - denying access"},
    };
    for (const Case &c : cases) {
        // Each case runs a second time with verification off, where even the expired and the
        // wrongly named certificate must get through.
        for (const bool verify : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (verify ? "" : ", not verified"));
            // The certificate is fixed when the server is built, so each run needs a server of its
            // own.
            HttpStandIn server(0, HttpStandIn::TlsSetup{c.served, {}, false});
            ASSERT_TRUE(server.ok()) << server.error();
            server.setReply(answer(200, "secure"));
            LogCapture capture;
            ConfigurationObjects::Tls tls;
            tls.verifyPeers = verify;
            tls.allowSelfSignedCertificates = c.allowSelfSigned;
            if (c.withCa) tls.caCertificates = {authority.ca.certificatePem()};
            UrlRetriever retriever;
            retriever.setTlsConfiguration(&tls);
            retriever.setPath(server.url("/s"));
            // A refusal is expected only when the peer is verified.
            const bool refused = verify && c.refusal != nullptr;
            EXPECT_EQ(retriever.fetchSync(), !refused);
            EXPECT_TRUE(retriever.useTls());
            if (refused) {
                EXPECT_EQ(retriever.resultCode(), UrlRetriever::kTlsHandshakeFailure);
                EXPECT_TRUE(capture.has(kLogError, kTag, c.refusal));
                // The handshake fails before any HTTP is sent, so the server must not have seen
                // the request.
                EXPECT_TRUE(server.requests().empty());
            } else {
                EXPECT_EQ(retriever.httpStatus(), 200u);
                EXPECT_EQ(bodyText(retriever), "secure");
            }
        }
    }
}

TEST(UrlRetrieverTls, ClientCertificateReachesTheServer) {
    Authority authority;
    const TestCertificate &good = authority.good;
    CertificateOptions clientOptions;
    clientOptions.subject = {{"CN", "tavrix client"}};
    const TestCertificate client = TestCertificate::signedBy(authority.ca, clientOptions);
    // The last value makes the server ask for a client certificate; the other TLS servers that
    // pass false do not record one here.
    HttpStandIn server(0, HttpStandIn::TlsSetup{&good, {}, true});
    ASSERT_TRUE(server.ok());
    ConfigurationObjects::Tls tls;
    tls.caCertificates = {authority.ca.certificatePem()};
    UrlRetriever retriever;
    retriever.setTlsConfiguration(&tls);
    retriever.setClientCertificate(client.certificatePem(), client.privateKeyPem());
    retriever.setPath(server.url("/c"));
    EXPECT_TRUE(retriever.fetchSync());
    // Exactly one subject, in the slash form, shows that the certificate was presented once, on
    // the single connection made so far.
    EXPECT_EQ(server.clientCertificateSubjects(), std::vector<std::string>{"/CN=tavrix client"});

    // A key that does not load fails the set-up without a connection.
    retriever.setClientCertificate(client.certificatePem(), "not a key");
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.resultCode(), UrlRetriever::kSetupFailure);
    EXPECT_EQ(server.connections(), 1u);
}

// A request made with the TLS settings of one before it (the client
// identity, the trusted roots) uses the context made then: it decodes no
// PEM text. Other settings make a context of their own.
TEST(UrlRetrieverTls, ARequestWithTheSettingsOfOneBeforeItDecodesNothing) {
    Authority authority;
    CertificateOptions clientOptions;
    clientOptions.subject = {{"CN", "tavrix client"}};
    const TestCertificate client = TestCertificate::signedBy(authority.ca, clientOptions);
    HttpStandIn server(0, HttpStandIn::TlsSetup{&authority.good, {}, true});
    ASSERT_TRUE(server.ok()) << server.error();
    ConfigurationObjects::Tls tls;
    tls.caCertificates = {authority.ca.certificatePem()};
    // Each call builds a new retriever, so a context that is used again has to be kept outside the
    // object.
    auto fetch = [&](const ConfigurationObjects::Tls &settings) {
        UrlRetriever retriever;
        retriever.setTlsConfiguration(&settings);
        retriever.setClientCertificate(client.certificatePem(), client.privateKeyPem());
        retriever.setPath(server.url("/c"));
        return retriever.fetchSync() && retriever.httpStatus() == 200u;
    };
    ASSERT_TRUE(fetch(tls));
    // Taken after the first fetch, because making that context decodes PEM text. Only a later rise
    // of the count means that another context was made.
    const uint64_t decodesAfterFirst = Crypto::pemDecodeCount();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(tls)) << i;
    EXPECT_EQ(Crypto::pemDecodeCount(), decodesAfterFirst);

    ConfigurationObjects::Tls other = tls;
    // Adds the same CA a second time. The trust is unchanged but the list differs, and that is
    // enough for a context of its own.
    other.caCertificates.push_back(authority.ca.certificatePem());
    ASSERT_TRUE(fetch(other));
    EXPECT_GT(Crypto::pemDecodeCount(), decodesAfterFirst);
    // One fetch, three repeats and one with the other settings make 5. A reused context still
    // presents the client certificate on each connection.
    EXPECT_EQ(server.clientCertificateSubjects().size(), 5u);
}

// A client identity given by file references is read at each request: the
// context made for it serves while the files hold what they held, and a
// replaced identity is presented from the next request on.
TEST(UrlRetrieverTls, AClientIdentityInReplacedFilesIsPresentedFromTheNextRequest) {
    Authority authority;
    CertificateOptions firstOptions;
    firstOptions.subject = {{"CN", "first client"}};
    CertificateOptions secondOptions;
    secondOptions.subject = {{"CN", "second client"}};
    const TestCertificate first = TestCertificate::signedBy(authority.ca, firstOptions);
    const TestCertificate second = TestCertificate::signedBy(authority.ca, secondOptions);
    ScopedTempDir dir;
    ASSERT_TRUE(writeTextFile(dir.file("client.pem"), first.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir.file("client.key"), first.privateKeyPem()));
    HttpStandIn server(0, HttpStandIn::TlsSetup{&authority.good, {}, true});
    ASSERT_TRUE(server.ok()) << server.error();
    ConfigurationObjects::Tls tls;
    tls.caCertificates = {authority.ca.certificatePem()};
    // The retriever gets the same two file references each time, so only the contents of the files
    // can tell one identity from another.
    auto fetch = [&] {
        UrlRetriever retriever;
        retriever.setTlsConfiguration(&tls);
        retriever.setClientCertificate("@file://" + dir.file("client.pem"), "@file://" + dir.file("client.key"));
        retriever.setPath(server.url("/c"));
        return retriever.fetchSync();
    };
    ASSERT_TRUE(fetch());
    const uint64_t decodesAfterFirst = Crypto::pemDecodeCount();
    ASSERT_TRUE(fetch());
    // The files were read again but held the same text, so nothing had to be decoded.
    EXPECT_EQ(Crypto::pemDecodeCount(), decodesAfterFirst);
    // Both files are replaced before the next fetch, since a certificate and a key from different
    // identities do not belong together.
    ASSERT_TRUE(writeTextFile(dir.file("client.pem"), second.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir.file("client.key"), second.privateKeyPem()));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(server.clientCertificateSubjects(),
              (std::vector<std::string>{"/CN=first client", "/CN=first client", "/CN=second client"}));

    // Files that can no longer be read fail the set-up; no context held from
    // before stands in for them.
    ASSERT_EQ(unlink(dir.file("client.pem").c_str()), 0);
    EXPECT_FALSE(fetch());
    // Only the three successful fetches connected. The failed one ended during set-up.
    EXPECT_EQ(server.connections(), 3u);
}

// A context that trusts the system's roots is not used once they changed:
// with the trust store switched off, the server the roots vouched for is
// refused at the next request.
TEST(UrlRetrieverTls, ASystemTrustStoreSwitchedOffIsNotTrustedFromAnEarlierRequest) {
    Authority authority;
    ScopedTempDir dir;
    // The test's CA plays the part of a system root, so no CA list is needed for the server to be
    // accepted.
    ASSERT_TRUE(writeTextFile(dir.file("roots.pem"), authority.ca.certificatePem()));
    const std::vector<std::string> roots = {dir.file("roots.pem")};
    Crypto::setTrustedRootCertificateLocations(&roots);
    Crypto::setOsTrustStoreEnabled(false);  // drops any roots cached before
    Crypto::setOsTrustStoreEnabled(true);
    HttpStandIn server(0, HttpStandIn::TlsSetup{&authority.good, {}, false});
    ASSERT_TRUE(server.ok()) << server.error();
    server.setReply(answer(200, "secure"));
    ConfigurationObjects::Tls tls;  // verified, no CA list: the system's roots
    auto fetch = [&] {
        UrlRetriever retriever;
        retriever.setTlsConfiguration(&tls);
        retriever.setPath(server.url("/s"));
        return retriever.fetchSync();
    };
    EXPECT_TRUE(fetch());
    // Repeated with nothing changed, so that a context from an earlier request exists before the
    // trust store is switched off.
    EXPECT_TRUE(fetch());
    Crypto::setOsTrustStoreEnabled(false);
    // The settings of this request are the same as before; only the trust store's state differs,
    // and it alone must prevent reuse.
    EXPECT_FALSE(fetch());
    Crypto::setOsTrustStoreEnabled(true);
    EXPECT_TRUE(fetch());
    // These settings belong to the whole process. The locations are put back first, and switching
    // the store off and on then drops the cached roots, so later tests do not trust this test's
    // CA.
    Crypto::setTrustedRootCertificateLocations(nullptr);
    Crypto::setOsTrustStoreEnabled(false);
    Crypto::setOsTrustStoreEnabled(true);
    // Four fetches were made, and the refused one never sent its request.
    EXPECT_EQ(server.requests().size(), 3u);
}

// Well-known ports on 127.0.0.1 belong to the machine: these servers live in
// a network namespace of the test's own.
TEST(UrlRetrieverTls, HttpsDefaultPortAndPathInANamespace) {
    NetNamespace ns;
    // Entering a namespace can be refused by the machine's set-up, which is no fault of the
    // retriever, so the test is skipped and not failed.
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    Authority authority;
    const TestCertificate &good = authority.good;
    // Listens on the port that an https URL without a port stands for.
    HttpStandIn on443(443, HttpStandIn::TlsSetup{&good, {}, false});
    HttpStandIn on8443(8443, HttpStandIn::TlsSetup{&good, {}, false});
    ASSERT_TRUE(on443.ok() && on8443.ok()) << on443.error() << on8443.error();
    ConfigurationObjects::Tls tls;
    tls.caCertificates = {authority.ca.certificatePem()};
    struct Case {
        const char *url;
        HttpStandIn *server;
        int32_t port;
        const char *requestLine;
    };
    // The first URL has no port, which gives 443, and its query is not sent. The second has an
    // upper-case scheme, which still means TLS, and no path, which becomes "/".
    const Case cases[] = {
        {"https://127.0.0.1/status?x=1&y=2", &on443, 443, "GET /status HTTP/1.1\r\n"},
        {"HTTPS://127.0.0.1:8443", &on8443, 8443, "GET / HTTP/1.1\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        UrlRetriever retriever;
        retriever.setTlsConfiguration(&tls);
        retriever.setPath(c.url);
        EXPECT_TRUE(retriever.fetchSync());
        EXPECT_TRUE(retriever.useTls());
        EXPECT_EQ(retriever.port(), c.port);
        // Each server gets one case, so its first request is the one to check.
        ASSERT_TRUE(c.server->waitForRequests(1));
        EXPECT_EQ(c.server->requests()[0].rfind(c.requestLine, 0), 0u) << c.server->requests()[0];
    }
}

// The system's own TLS server as the peer: its status page carries no
// Content-Length, so the fetch ends with the head.
TEST(UrlRetrieverTls, OpensslServerAsThePeer) {
    NetNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    Authority authority;
    ScopedTempDir dir;
    ASSERT_TRUE(writeTextFile(dir.file("cert.pem"), authority.good.certificatePem()));
    ASSERT_TRUE(writeTextFile(dir.file("key.pem"), authority.good.privateKeyPem()));
    // The server runs as a child process, and its id is kept so that it can be stopped at the end.
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // Looks up openssl on the PATH and replaces the child with it. The list of arguments is
        // variadic, so its end needs a null of pointer type.
        execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:4433", "-cert",
               dir.file("cert.pem").c_str(), "-key", dir.file("key.pem").c_str(), static_cast<char *>(nullptr));
        // Reached only if openssl could not be started. _exit skips the exit handlers and buffered
        // output copied from the test process, which a plain exit would run a second time.
        _exit(127);
    }
    ConfigurationObjects::Tls tls;
    tls.caCertificates = {authority.ca.certificatePem()};
    UrlRetriever retriever;
    // The child needs time to start listening, so early attempts may fail to connect and the fetch
    // is repeated until one succeeds.
    EXPECT_TRUE(waitUntil([&] {
        // The settings are given again for each attempt, because a fetch resets part of the
        // request.
        retriever.setTlsConfiguration(&tls);
        retriever.setPath("https://127.0.0.1:4433/");
        // Keeps one attempt short, so that a stalled connection leaves time for another.
        retriever.setTimeoutMs(2000);
        return retriever.fetchSync();
    }));
    EXPECT_EQ(retriever.httpStatus(), 200u);
    EXPECT_EQ(retriever.resultCode(), 0);
    // The checks above use EXPECT, which carries on after a failure, so the server is stopped
    // either way. waitpid then collects the child, which would otherwise remain as a zombie.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

}  // namespace
