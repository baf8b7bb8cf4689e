#include "http/status_report_poster.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using Mode = HttpStandInReply::Mode;
using Settings = ConfigurationObjects::StatusUploadConfiguration;

constexpr char kPosterTag[] = "PosterTest";

// Returns the text between the first two spaces: "POST /u8 HTTP/1.1" gives "/u8". With no space at
// all, npos + 1 wraps to 0 and the whole text comes back.
std::string pathOf(const std::string &request) {
    const size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

// The 4 skips the blank line itself, so the request must hold a complete head.
std::string bodyOf(const std::string &request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(StatusReportPoster, JoinUrlAndTimeouts) {
    struct Join {
        const char *base;
        const char *leaf;
        const char *expected;
    };
    // Trailing slashes and backslashes are stripped from the base before one slash is put in. A
    // base with nothing left, or an empty or null leaf, gives an empty string instead of half a
    // URL.
    const Join joins[] = {
        {"http://h/base//", "xbs", "http://h/base/xbs"},
        {"http://h/base\\/", "nsm", "http://h/base/nsm"},
        {"http://h", "xbs", "http://h/xbs"},
        {"/", "xbs", ""},
        {"//\\", "xbs", ""},
        {"", "xbs", ""},
        {"http://h/", "", ""},
        {"http://h/", nullptr, ""},
    };
    for (const Join &j : joins) {
        EXPECT_EQ(StatusReportPoster::joinUrl(j.base, j.leaf), j.expected) << j.base;
    }
    // Seconds in, milliseconds out: zero and negative values fall back to 3000, and 120 is cut to
    // the 30000 ceiling.
    const std::pair<int32_t, uint32_t> timeouts[] = {{0, 3000}, {-4, 3000}, {1, 1000}, {30, 30000}, {120, 30000}};
    for (const auto &t : timeouts) EXPECT_EQ(StatusReportPoster::timeoutMsFor(t.first), t.second) << t.first;
}

TEST(StatusReportPoster, PostSendsTheRequestAndLogsTheVerdict) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    HttpStandInReply redirect;
    redirect.status = 301;
    redirect.reason = "Moved";
    // Points at another port, so a poster that followed it could not report 301.
    redirect.headers = {"Location: http://127.0.0.1:1/elsewhere"};
    HttpStandInReply cut;
    // Announces 50 bytes and sends 5, so the upload fails although the status is 200.
    cut.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n";
    cut.body = "short";
    HttpStandInReply http2;
    http2.rawHead = "HTTP/2.0 200 OK\r\n\r\n";
    HttpStandInReply noContent;
    noContent.status = 204;
    noContent.reason = "No Content";
    noContent.sendContentLength = false;
    HttpStandInReply notFound;
    notFound.status = 404;
    HttpStandInReply hugeLength;
    // This is 2 to the power of 32, which would become 0 in a 32-bit length and pass for an empty,
    // complete body.
    hugeLength.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n";
    HttpStandInReply wordLength;
    wordLength.rawHead = "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n";
    struct Case {
        const char *what;
        HttpStandInReply reply;
        bool ok;
        uint32_t status;
        const char *line;
    };
    // The bytes value in each line is the size of the request body, not of the reply. The status
    // stays 0 when the status line itself is refused, as for HTTP/2.0.
    const Case cases[] = {
        {"204", noContent, true, 204, "status upload POST ok (http=204, bytes=13)"},
        {"301 not followed", redirect, false, 301, "status upload POST failed (http=301, reason=none, bytes=13)"},
        {"404", notFound, false, 404, "status upload POST failed (http=404, reason=none, bytes=13)"},
        {"cut body", cut, false, 200, "status upload POST failed (http=200, reason=read_failure, bytes=13)"},
        {"HTTP/2.0", http2, false, 0, "status upload POST failed (http=0, reason=parse_failure, bytes=13)"},
        {"length of 4 GiB", hugeLength, false, 200, "status upload POST failed (http=200, reason=parse_failure, bytes=13)"},
        {"length not a number", wordLength, false, 200,
         "status upload POST failed (http=200, reason=parse_failure, bytes=13)"},
    };
    Settings settings;
    settings.apiKey = "k1";
    // The server keeps its requests across cases, so this count runs on through the whole test.
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        server.setReply(c.reply);
        StatusReportPoster::PostResult result;
        // The last x makes the text invalid JSON, so the exact match below shows that the body is
        // sent untouched.
        const std::string body = "{\"a\":\"bcde\"}x";
        EXPECT_EQ(StatusReportPoster::AsyncPoster::post(processLog(), kPosterTag, server.url("/base/xbs"), body,
                                                        "application/json", settings, &result, 7),
                  c.ok);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.httpStatus, c.status);
        EXPECT_TRUE(capture.has(c.ok ? kLogDebug : kLogWarning, kPosterTag, c.line));
        // The API key must not reach the log, whatever the outcome.
        for (const auto &line : capture.lines()) EXPECT_EQ(line.text.find("k1"), std::string::npos) << line.text;
        ASSERT_TRUE(server.waitForRequests(++requests));
    }
    EXPECT_EQ(server.requests()[0],
              "POST /base/xbs HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ZuvanTek Systems Tavrix\r\nAccept: */*\r\n"
              "Cache-Control: max-age=0\r\nContent-Type: application/json\r\nX-Tavrix-Api-Key: k1\r\n"
              "X-Tavrix-Next-Update: 7\r\nContent-Length: 13\r\n\r\n{\"a\":\"bcde\"}x");

    // No key, no hint, no content type: neither header, and the default type.
    LogCapture capture;
    server.setReply(HttpStandInReply{});
    EXPECT_TRUE(StatusReportPoster::AsyncPoster::post(nullptr, kPosterTag, server.url("/p"), "", nullptr, Settings{},
                                                      nullptr, 0));
    ASSERT_TRUE(server.waitForRequests(++requests));
    EXPECT_EQ(server.requests().back(),
              "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ZuvanTek Systems Tavrix\r\nAccept: */*\r\n"
              "Cache-Control: max-age=0\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n");
    // The null log given above means that nothing may be logged under this tag.
    for (const auto &line : capture.lines()) EXPECT_NE(line.tag, kPosterTag) << line.text;
    // An empty url sends nothing and counts as done.
    EXPECT_TRUE(StatusReportPoster::AsyncPoster::post(processLog(), kPosterTag, "", "x", nullptr, Settings{}, nullptr, 0));
}

// The first request is held by the server, so the rest wait in the queue.
struct HeldPoster {
    // Declared before the poster and therefore destroyed after it, so the server outlasts the
    // poster's shutdown.
    HttpStandIn server;
    StatusReportPoster::AsyncPoster poster;

    HeldPoster() {
        HttpStandInReply held;
        held.mode = Mode::kHold;
        server.queueReply(held);
    }
    void post(const std::string &path, const std::string &body) {
        StatusReportPoster::Request request;
        request.url = server.url(path);
        request.body = body;
        request.contentType = "application/json";
        poster.enqueue(request);
    }
};

TEST(StatusReportPoster, QueueKeepsTheNewestPerUrlAndAtMost32) {
    HeldPoster held;
    ASSERT_TRUE(held.server.ok());
    held.post("/held", "0");
    // The held request must have left the queue before the others are added, or it would take one
    // of the 32 places.
    ASSERT_TRUE(held.server.waitForRequests(1));
    for (int i = 0; i < 40; ++i) held.post("/u" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(held.poster.queuedCount(), StatusReportPoster::AsyncPoster::kMaxQueued);
    held.server.release();
    ASSERT_TRUE(held.server.waitForRequests(33));
    ASSERT_TRUE(waitUntil([&] { return held.poster.queuedCount() == 0; }));
    const auto requests = held.server.requests();
    ASSERT_EQ(requests.size(), 33u);
    // Index 0 is the held request. Of the 40 added, /u0 to /u7 were dropped as the oldest, so /u8
    // to /u39 follow in order.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(pathOf(requests[1 + i]), "/u" + std::to_string(8 + i));

    HeldPoster same;
    same.post("/held", "0");
    ASSERT_TRUE(same.server.waitForRequests(1));
    // Each post replaces the waiting one for the same URL, which leaves one entry with the body
    // "10".
    for (int i = 1; i <= 10; ++i) same.post("/one", std::to_string(i));
    EXPECT_EQ(same.poster.queuedCount(), 1u);
    same.server.release();
    ASSERT_TRUE(same.server.waitForRequests(2));
    same.poster.stop();
    ASSERT_EQ(same.server.requests().size(), 2u);
    EXPECT_EQ(bodyOf(same.server.requests()[1]), "10");
}

TEST(StatusReportPoster, StopDropsQueuedRequestsAndWaitsForTheOneInFlight) {
    HeldPoster held;
    held.post("/held", "0");
    ASSERT_TRUE(held.server.waitForRequests(1));
    held.post("/a", "1");
    held.post("/b", "2");
    // stop() waits for the held request, so it needs a thread of its own while this one goes on to
    // release the server.
    std::thread stopper([&] { held.poster.stop(); });
    // The queue empties while the request is still held, so dropping comes before waiting.
    ASSERT_TRUE(waitUntil([&] { return held.poster.queuedCount() == 0; }));
    // A request added once stopping has begun is discarded.
    held.post("/c", "3");
    EXPECT_EQ(held.poster.queuedCount(), 0u);
    held.server.release();
    stopper.join();
    EXPECT_EQ(held.server.requests().size(), 1u);
}

TEST(StatusReportPoster, ProcessPosterPostsJson) {
    HttpStandIn server;
    ASSERT_TRUE(server.ok());
    server.setReply(HttpStandInReply{});
    LogCapture capture;
    StatusReportPoster::postJsonAsync(processLog(), kPosterTag, "", "{}", Settings{}, 1);
    StatusReportPoster::postJsonAsync(processLog(), kPosterTag, server.url("/x"), "{}", Settings{}, 1);
    ASSERT_TRUE(server.waitForRequests(1));
    // The two headers are adjacent because the empty settings give no key header between them.
    EXPECT_NE(server.requests()[0].find("Content-Type: application/json\r\nX-Tavrix-Next-Update: 1\r\n"),
              std::string::npos);
    // The line is logged only after the reply is in, which can be later than the request's arrival
    // at the server.
    EXPECT_TRUE(waitUntil([&] { return capture.has(kLogDebug, kPosterTag, "status upload POST ok (http=200, bytes=2)"); }));
}

}  // namespace
