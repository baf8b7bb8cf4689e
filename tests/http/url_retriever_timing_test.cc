/*
 * Drives real fetches over loopback sockets and checks how long they take, which result code they
 * end with and what they log. The first group calls fetchSync() against a server that stalls in
 * different ways, or against a port with no listener, so the calling thread itself measures the
 * wait. The second group calls fetchAsync() and follows the fetch through the completion handler
 * and the captured log. Log lines carry the retriever's address, which ties a line to the object
 * under test. Counters touched by the handler are atomic because the test thread reads them while
 * the fetch is still running.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "foundation/utils_time.h"
#include "http/url_retriever.h"
#include "support/http_stand_in.h"
#include "support/log_capture.h"
#include "support/loopback_sockets.h"
#include "support/net_namespace.h"
#include "support/wait_until.h"

namespace {

using Mode = HttpStandInReply::Mode;

constexpr char kTag[] = "UrlRetriever";

// Builds the expected log text from a format holding one %p, so a match proves that this very
// object wrote the line. Text beyond 127 characters would be cut and then match nothing.
std::string withPointer(const char *format, const void *p) {
    char text[128];
    std::snprintf(text, sizeof text, format, p);
    return text;
}

// A loopback port nobody listens on.
uint16_t refusedPort() {
    // The port number has to be read while the socket is still open, since closing it gives up the
    // address. After the close a connect to that port is refused at once instead of timing out.
    const int fd = openLoopbackSocket(AF_INET, SOCK_STREAM);
    sockaddr_storage address{};
    localAddressOf(fd, address);
    close(fd);
    return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
}

TEST(UrlRetrieverEnds, OneTimeoutBoundsEveryStep) {
    struct Case {
        const char *what;
        Mode mode;
        bool tls;  // a TLS client against a server that never speaks TLS
        int32_t result;
    };
    const Case cases[] = {
        {"silent", Mode::kSilent, false, UrlRetriever::kReadTimeout},
        {"trickling", Mode::kTrickle, false, UrlRetriever::kReadTimeout},
        {"no TLS after accept", Mode::kSilentAfterAccept, true, UrlRetriever::kTlsHandshakeTimeout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpStandIn server;
        ASSERT_TRUE(server.ok());
        HttpStandInReply reply;
        reply.mode = c.mode;
        reply.delayMs = 50;
        server.setReply(reply);
        UrlRetriever retriever;
        ConfigurationObjects::Tls tls;
        tls.verifyPeers = false;
        retriever.setTlsConfiguration(&tls);
        // Dropping the first four characters removes "http" and keeps the rest, from "://" on, so
        // the same server address can be given either scheme.
        retriever.setPath((c.tls ? "https" : "http") + server.url("/t").substr(4));
        retriever.setTimeoutMs(1000);
        const int64_t start = Utils::steadyNowMs();
        EXPECT_FALSE(retriever.fetchSync());
        const int64_t elapsed = Utils::steadyNowMs() - start;
        EXPECT_EQ(retriever.resultCode(), c.result);
        // The lower bound shows the fetch waited its full second. The upper bound shows the steps
        // share that second: two steps with 1000 ms each would take 2000 ms, and a timer restarted
        // by each trickled piece would also run past 1500.
        EXPECT_GE(elapsed, 1000);
        EXPECT_LE(elapsed, 1500);
        EXPECT_TRUE(retriever.responseBody().empty());
    }
}

TEST(UrlRetrieverEnds, RefusedPortIsAConnectFailure) {
    LogCapture capture;
    UrlRetriever retriever;
    retriever.setPath("http://127.0.0.1:" + std::to_string(refusedPort()) + "/x");
    retriever.setTimeoutMs(1000);
    EXPECT_FALSE(retriever.fetchSync());
    EXPECT_EQ(retriever.resultCode(), UrlRetriever::kConnectFailure);
    EXPECT_EQ(retriever.httpStatus(), 0u);
    EXPECT_TRUE(capture.has(kLogError, kTag, withPointer("{%p} connect() failed/timed out after 1000 ms", &retriever)));
}

// Each notice of a stranger on the segment may start a fetch that fails:
// a burst of failures writes one line, not one per fetch.
TEST(UrlRetrieverEnds, BurstOfRefusedFetchesWritesOneLine) {
    LogCapture capture;
    const std::string path = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
    for (int i = 0; i < 3; ++i) {
        // A new retriever is built in each round, so the limit on repeated lines has to hold
        // across objects and not just within one.
        UrlRetriever retriever;
        retriever.setPath(path);
        retriever.setTimeoutMs(1000);
        EXPECT_FALSE(retriever.fetchSync());
    }
    size_t failures = 0;
    // The comparison yields 0 or 1, so the sum is the number of matching lines.
    for (const auto &line : capture.lines()) failures += line.text.find("connect() failed/timed out") != std::string::npos;
    EXPECT_EQ(failures, 1u);
}

// The server's port is fixed, so it lives in a namespace of the test's own.
TEST(UrlRetrieverAsync, RetriesWithGrowingPausesUntilTheServerComes) {
    NetNamespace ns;
    // Without a namespace the fixed port could clash with another process, so the test is skipped
    // rather than run.
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    LogCapture capture;
    UrlRetriever retriever;
    std::atomic<int> handled{0};
    std::atomic<uint32_t> status{0};
    retriever.setCompletionHandler([&](UrlRetriever *r) {
        // The status is stored before the counter is raised, so a thread that sees the counter at
        // 1 also sees the status.
        status = r->httpStatus();
        ++handled;
    });
    retriever.setPath("http://127.0.0.1:8080/late");
    retriever.setTimeoutMs(6000);
    ASSERT_TRUE(retriever.fetchAsync());
    // Two seconds covers two refusals: one at about 0 s and one after the 1500 ms pause. The 3000
    // ms pause then ends at about 4.5 s, when the server is up and the 6000 ms limit has not run
    // out.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    HttpStandIn server(8080);
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(waitUntil([&] { return handled.load() == 1; }));
    retriever.abort();
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(status.load(), 200u);
    EXPECT_EQ(retriever.resultCode(), 0);
    const std::string first = withPointer("{%p} pause for 1500 before connection", &retriever);
    const std::string second = withPointer("{%p} pause for 3000 before connection", &retriever);
    const auto lines = capture.lines();
    // The line count stands for "not found". If either line is missing, one of the two comparisons
    // below fails, so they check presence as well as order.
    size_t firstAt = lines.size(), secondAt = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text == first && firstAt == lines.size()) firstAt = i;
        if (lines[i].text == second && secondAt == lines.size()) secondAt = i;
    }
    EXPECT_LT(firstAt, secondAt);
    EXPECT_LT(secondAt, lines.size());
}

TEST(UrlRetrieverAsync, AbortDuringAPauseReturnsPromptly) {
    LogCapture capture;
    auto retriever = std::make_unique<UrlRetriever>();
    std::atomic<int> handled{0};
    retriever->setCompletionHandler([&](UrlRetriever *) { ++handled; });
    retriever->setPath("http://127.0.0.1:" + std::to_string(refusedPort()) + "/x");
    retriever->setTimeoutMs(6000);
    ASSERT_TRUE(retriever->fetchAsync());
    const std::string pause = withPointer("{%p} pause for 1500 before connection", retriever.get());
    // Waiting for the pause line makes sure abort() lands inside the pause and not in the connect
    // before it.
    ASSERT_TRUE(waitUntil([&] { return capture.has(kLogDebug, kTag, pause); }));
    const int64_t start = Utils::steadyNowMs();
    retriever->abort();
    // The pause has most of its 1500 ms left, so returning within 300 ms means abort() cut it
    // short.
    EXPECT_LE(Utils::steadyNowMs() - start, 300);
    // An aborted fetch still reports to its handler once, and destroying the retriever afterwards
    // must not report again.
    EXPECT_EQ(handled.load(), 1);
    retriever.reset();
    EXPECT_EQ(handled.load(), 1);
}

}  // namespace
