// The daemon's status upload as an operator configures it: the real binary,
// a collector stand-in on 127.0.0.1, both inside a network namespace of the
// test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_stand_in.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Mode = HttpStandInReply::Mode;

// Long and distinctive enough that no temporary name or number in the log
// holds it by chance: the tests look for it in the log to show it is never
// written there.
const std::string kApiKey = "api-key-never-logged-5f0c9e";

// The request up to the point where the body's length begins, so that expectUploads() can compare
// the digits after it with the real body size. It is built from kApiKey at start-up and must stay
// below it: globals in one file are initialised in the order they are defined.
const std::string kHead =
    "POST /base/xbs HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: ZuvanTek Systems Tavrix\r\nAccept: */*\r\n"
    "Cache-Control: max-age=0\r\nContent-Type: application/json\r\nX-Tavrix-Api-Key: " + kApiKey + "\r\n"
    "X-Tavrix-Next-Update: 1\r\nContent-Length: ";

// A file that cannot be opened reads as an empty string, so a test may poll the log before the
// daemon has created it.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one daemon at a time in a fresh namespace and directory. startDaemon() sets pid_,
// stopDaemon() clears it once the process is reaped, and TearDown() kills whatever is still
// running. The directory is a member, so it still exists when TearDown() reads the log.
class StatusUploadDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error();
    }
    void TearDown() override {
        // Only a daemon that was not reaped is killed here. The check matters because kill() with
        // -1 addresses every process the caller may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (HasFailure()) {
            std::string log = readFile(logPath());
            if (log.size() > 20000) log = log.substr(log.size() - 20000);
            std::printf("---- daemon log (tail) ----\n%s\n", log.c_str());
        }
    }

    // The shipped configuration with no bridges, reporting every second and
    // uploading with the given settings.
    void startDaemon(const Json &statusUpload) {
        const std::string bridging = dir_.file("bridging.json");
        ASSERT_TRUE(writeTextFile(bridging, R"({"bridges":[],"groups":[]})"));
        const std::string command = "TAVRIX_STATE_DIR='" + dir_.path() + "' TAVRIX_BRIDGING_FILE='" + bridging +
                                    "' bash '" TAVRIX_SOURCE_DIR "/scripts/default-config.sh' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The script has left its configuration in the state directory; only the statusUpload
        // section is replaced before the result is saved under another name.
        Json config = Json::parse(readFile(dir_.file("tavrixbridged_conf.json")));
        config["statusUpload"] = statusUpload;
        const std::string path = dir_.file("upload_conf.json");
        ASSERT_TRUE(writeTextFile(path, config.dump()));
        // The file holds the API key as plain text, so only its owner may read it.
        chmod(path.c_str(), 0600);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        // From here on only the child runs, inside the namespace it inherited. It must end in
        // execv() or _exit(), never by returning, or a second copy of the test program would carry
        // on with the tests.
        if (pid_ == 0) {
            setenv("TAVRIX_DISABLE_DATABASE", "1", 1);
            // Truncating gives each start its own log, which matters where one test starts the
            // daemon twice. The descriptor itself closes on exec, while the copies dup2() makes on
            // 1 and 2 stay open.
            const int fd = open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            std::string cfg = "-cfg:" + path;
            std::vector<std::string> args = {TAVRIX_DAEMON, cfg, "-nosyslog", "-loglevel:4"};
            std::vector<char *> argv;
            // Pointers are taken only once args is complete, because growing it could move the
            // strings. execv() needs the closing null pointer.
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    // SIGTERM, then the exit code once the daemon has ended.
    std::optional<int> stopDaemon(std::chrono::milliseconds limit = 15s) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // A reaped process id may be given to another process, so TearDown() must not
                // signal it.
                pid_ = -1;
                const std::string text = log();
                EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos);
                EXPECT_EQ(text.find("runtime error:"), std::string::npos);
                // Death by a signal becomes -1, which fails a comparison with exit code 0 just as
                // a timeout does.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        // pid_ stays set after a timeout, which leaves the kill to TearDown().
        return std::nullopt;
    }

    std::string logPath() const { return dir_.file("daemon.log"); }
    std::string log() const { return readFile(logPath()); }
    std::string statusFile() const { return dir_.file("status.json"); }

    // Every recorded request is the upload head followed by the bridge
    // server's compact report.
    void expectUploads(const HttpStandIn &collector, size_t count) {
        ASSERT_TRUE(collector.waitForRequests(count));
        // More than count requests may have arrived by now; all of those returned are checked.
        for (const std::string &request : collector.requests()) {
            ASSERT_EQ(request.rfind(kHead, 0), 0u) << request;
            const size_t end = request.find("\r\n\r\n");
            const std::string body = request.substr(end + 4);
            // Nothing may stand between the length and the blank line, so Content-Length has to be
            // the last header: a 250-byte body needs exactly "250" here.
            EXPECT_EQ(request.substr(kHead.size(), end - kHead.size()), std::to_string(body.size()));
            const Json report = Json::parse(body, nullptr, false);
            ASSERT_TRUE(report.is_object()) << body;
            // Dumping the parsed report gives back the same bytes only if the body has no spare
            // whitespace and its keys are in the library's sorted order.
            EXPECT_EQ(report.dump(), body);
            EXPECT_EQ(report.value("id", ""), "tavrixbridged-local");
            EXPECT_FALSE(report.contains("bridgeCoreRunning"));
        }
    }

    NetNamespace ns_;
    ScopedTempDir dir_;
    pid_t pid_ = -1;
};

TEST_F(StatusUploadDaemon, PostsEachReportOverHttpAndHttps) {
    const StandInCertificates issued = StandInCertificates::make();
    HttpStandIn plain;
    HttpStandIn secure(0, HttpStandIn::TlsSetup{&issued.leaf, {}, false});
    ASSERT_TRUE(plain.ok() && secure.ok());
    struct Case {
        HttpStandIn *collector;
        Json tls;
    };
    const Case cases[] = {{&plain, Json::object()}, {&secure, {{"caCertificates", {issued.ca.certificatePem()}}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.collector->url());
        startDaemon({{"baseUrl", c.collector->url("/base/")}, {"apiKey", kApiKey}, {"tls", c.tls}});
        expectUploads(*c.collector, 3);
        EXPECT_EQ(stopDaemon(), 0);
        const std::string text = log();
        EXPECT_NE(text.find("status upload POST ok (http=200, bytes="), std::string::npos);
        EXPECT_EQ(text.find(kApiKey), std::string::npos);
        // The warning about an unencrypted key must appear for the plain collector and must be
        // absent for the TLS one.
        const bool http = c.collector == &plain;
        EXPECT_EQ(text.find("status upload sends its API key unencrypted (http)") != std::string::npos, http);
    }
}

TEST_F(StatusUploadDaemon, CollectorDownIsLoggedAndTheFileStillWritten) {
    const uint16_t port = [] {
        HttpStandIn gone;
        return gone.port();
    }();
    startDaemon({{"baseUrl", "http://127.0.0.1:" + std::to_string(port) + "/base/"}, {"apiKey", kApiKey}});
    ASSERT_TRUE(waitUntil([&] {
        return log().find("status upload POST failed (http=0, reason=connect_failure, bytes=") != std::string::npos;
    }));
    // A failed upload must not keep the report from the local file; a missing or broken file
    // parses to a discarded value, which is no object.
    EXPECT_TRUE(Json::parse(readFile(statusFile()), nullptr, false).is_object());
    EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(StatusUploadDaemon, StopDuringAPostToASilentCollectorDropsTheQueue) {
    HttpStandIn collector;
    ASSERT_TRUE(collector.ok());
    HttpStandInReply silent;
    silent.mode = Mode::kSilent;
    // Set before the daemon starts, so that its very first upload already meets the silence.
    collector.setReply(silent);
    startDaemon({{"baseUrl", collector.url("/base/")}, {"apiKey", kApiKey}, {"timeoutSecs", 3}});
    ASSERT_TRUE(collector.waitForRequests(1));
    // Later reports wait in the queue behind the silent one.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(stopDaemon(), 0);
    // The daemon has ended, but a request sent on its way out could still be being recorded. A
    // count of one after this pause shows that the queued reports were not sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.requests().size(), 1u);
    EXPECT_EQ(log().find(kApiKey), std::string::npos);
}

}  // namespace
