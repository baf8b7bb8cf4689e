// The bridging configuration sources: a watched file, a source command read on
// demand, check requests and the named signal. Real threads and real
// commands, so these run on their own.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge_server.h"
#include "fake_engine_api.h"
#include "foundation/utils_files.h"
#include "platform/named_semaphore.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/opener_fixtures.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace {

using ConfigurationObjects::BridgingServerConfiguration;

constexpr const char *kTag = "BridgeServer";

std::string documentWithGroupName(const std::string &name) {
    return R"({"bridges":[{"id":"b1","groups":["g1"]}],"groups":[{"id":"g1","type":1,"name":")" + name +
           R"(","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000}}]})";
}

// Replaces the file in one step: a watcher round between a truncation and
// the write would see an empty document.
void writeFile(const std::string &path, const std::string &text) {
    const std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0) << path;
}

size_t lineCount(const std::string &path) {
    std::ifstream in(path);
    size_t count = 0;
    std::string line;
    while (std::getline(in, line)) ++count;
    return count;
}

class SourcesTest : public ::testing::Test {
protected:
    SourcesTest() {
        char pattern[] = "/tmp/d1-sources-XXXXXX";
        directory = mkdtemp(pattern);
        configuration.id = "sources-" + std::to_string(getpid());
        configuration.configurationCheckSignalName.clear();
        configuration.internals.watchdog.enabled = false;
    }
    ~SourcesTest() override {
        // Stopped before the capture goes: the server's threads log into it
        // until then.
        if (server != nullptr) server->stop();
        Utils::removeDirectoryRecursive(directory.c_str());
    }
    void startServer() {
        auto api = std::make_unique<FakeEngineApi>();
        engine = api.get();
        server = std::make_unique<BridgeServer>(configuration, std::move(api));
        ASSERT_TRUE(server->start());
    }
    size_t creations() { return engine->argumentsOf("createGroup").size(); }
    size_t linesWithText(const std::string &text) {
        size_t n = 0;
        for (const auto &line : capture.lines()) n += line.text == text ? 1 : 0;
        return n;
    }
    // A source command that appends a line to `count` when it starts and
    // then waits for `gate` to exist: while the gate is missing, a read
    // provably overlaps whatever the test does meanwhile.
    std::string gatedCommand(const std::string &doc, const std::string &count, const std::string &gate) {
        return "echo r >> '" + count + "'; while [ ! -f '" + gate + "' ]; do sleep 0.05; done; cat '" + doc + "'";
    }

    // Declared first, so that it outlives the server.
    LogCapture capture;
    std::string directory;
    BridgingServerConfiguration configuration;
    FakeEngineApi *engine = nullptr;
    std::unique_ptr<BridgeServer> server;
};

TEST_F(SourcesTest, AChangedFileIsReconciledOnce) {
    const std::string path = directory + "/bridging.json";
    writeFile(path, documentWithGroupName("first"));
    configuration.bridgingConfigurationFileName = path;
    configuration.bridgingConfigurationFileCommand = "false";  // the file wins
    configuration.bridgingConfigurationFileCheckSecs = 1;
    startServer();
    ASSERT_TRUE(waitUntil([&] { return creations() == 1; }));
    const std::string readLine = "processBridgingConfigurationFileChange '" + path + "'";

    writeFile(path, documentWithGroupName("second"));
    ASSERT_TRUE(waitUntil([&] { return creations() == 2; }));
    EXPECT_EQ(engine->argumentsOf("deleteGroup"), std::vector<std::string>{"g1"});
    // Further rounds of the watcher see the same file and stay quiet: three
    // more housekeeping passes span at least two of its one-second rounds.
    const uint64_t passes = server->housekeepingPasses();
    ASSERT_TRUE(waitUntil([&] { return server->housekeepingPasses() >= passes + 3; }));
    server->flushMainQueue();
    EXPECT_EQ(linesWithText(readLine), 2u);
    EXPECT_EQ(creations(), 2u);
}

// A read of the watched file that failed for what the system did at that
// moment judges nothing of the document: the watcher reports the file again
// at its next pass, though its stat, which is all the watcher looks at, never
// changes. Here the name is a link another user planted in a shared folder,
// refused, then replaced by one of this process's user to the same file.
TEST_F(SourcesTest, AFileWhoseReadFailedIsReadAgainAtTheNextCheck) {
    SharedStickyFolder shared;
    ASSERT_TRUE(shared.made());
    const std::string document = directory + "/bridging.json";
    writeFile(document, documentWithGroupName("linked"));
    const std::string link = shared.file("bridging.json");
    if (!plantLink(link, document)) GTEST_SKIP() << "a link of another user needs root";
    configuration.bridgingConfigurationFileName = link;
    configuration.bridgingConfigurationFileCheckSecs = 1;
    startServer();
    const std::string refused = "bridging configuration from file '" + link + "' refused: ";
    const auto refusals = [&] {
        size_t n = 0;
        for (const auto &line : capture.lines()) {
            n += line.text.rfind(refused, 0) == 0 && line.text.find("; read again at the next check") != std::string::npos;
        }
        return n;
    };
    // Refused at each check while the link stays.
    ASSERT_TRUE(waitUntil([&] { return refusals() >= 2; }));
    EXPECT_EQ(creations(), 0u);
    ASSERT_TRUE(plantLink(shared.file("own.json"), document, ::getuid()));
    ASSERT_EQ(std::rename(shared.file("own.json").c_str(), link.c_str()), 0);
    EXPECT_TRUE(waitUntil([&] { return creations() == 1; }));
}

TEST_F(SourcesTest, CheckRequestsDuringAReadCauseOneMoreRead) {
    const std::string doc = directory + "/doc.json";
    const std::string count = directory + "/count";
    const std::string gate = directory + "/gate";
    writeFile(doc, documentWithGroupName("one"));
    writeFile(gate, "");
    configuration.bridgingConfigurationFileCommand = gatedCommand(doc, count, gate);
    configuration.bridgingConfigurationFileCheckSecs = 0;
    startServer();
    ASSERT_TRUE(waitUntil([&] { return creations() == 1; }));  // the watcher's one round
    ASSERT_EQ(lineCount(count), 1u);

    std::remove(gate.c_str());
    server->requestImmediateConfigurationCheck("test");
    ASSERT_TRUE(waitUntil([&] { return lineCount(count) == 2; }));
    // The read is held at the gate: all ten requests arrive during it.
    for (int i = 0; i < 10; ++i) server->requestImmediateConfigurationCheck(nullptr);
    writeFile(gate, "");
    server->flushCommandQueue();
    EXPECT_EQ(lineCount(count), 3u);
    // The unchanged document touched nothing.
    server->flushMainQueue();
    EXPECT_EQ(creations(), 1u);
}

TEST_F(SourcesTest, ASlowCommandLeavesHousekeepingAndTheWatchdogAlone) {
    const std::string doc = directory + "/doc.json";
    const std::string count = directory + "/count";
    const std::string gate = directory + "/gate";
    writeFile(doc, documentWithGroupName("slow"));
    writeFile(gate, "");
    configuration.bridgingConfigurationFileCommand = gatedCommand(doc, count, gate);
    configuration.bridgingConfigurationFileCheckSecs = 0;
    configuration.internals.watchdog.enabled = true;
    configuration.internals.watchdog.intervalMs = 4000;
    configuration.internals.watchdog.hangDetectionMs = 2000;
    configuration.internals.watchdog.abortOnHang = false;
    startServer();
    ASSERT_TRUE(waitUntil([&] { return creations() == 1; }));

    std::remove(gate.c_str());
    server->requestImmediateConfigurationCheck("slow");
    ASSERT_TRUE(waitUntil([&] { return lineCount(count) == 2; }));
    // While the read is held, the one-second housekeeping passes go on; seven
    // of them outlast a watchdog round (4 s) and its hang detection (2 s).
    const uint64_t passes = server->housekeepingPasses();
    const bool housekeepingRan = waitUntil([&] { return server->housekeepingPasses() >= passes + 7; });
    writeFile(gate, "");
    EXPECT_TRUE(housekeepingRan);
    server->flushCommandQueue();
    server->flushMainQueue();
    EXPECT_EQ(linesWithText("requestImmediateConfigurationCheck(slow)"), 1u);
    for (const auto &line : capture.lines()) {
        EXPECT_EQ(line.text.find("detected hang"), std::string::npos) << line.text;
    }
}

TEST_F(SourcesTest, TheNamedSignalTriggersARead) {
    ScopedEnv env("D1_SIGNAL_PART", "part");
    const std::string path = directory + "/bridging.json";
    writeFile(path, documentWithGroupName("signalled"));
    configuration.bridgingConfigurationFileName = path;
    configuration.bridgingConfigurationFileCheckSecs = 0;
    configuration.configurationCheckSignalName = "d1test.${id}.$@{D1_SIGNAL_PART}";
    const std::string name = "d1test." + configuration.id + ".part";
    startServer();
    EXPECT_TRUE(capture.has(kLogInfo, kTag, "configuration check semaphore name is '" + name + "'"));
    const std::string readLine = "processBridgingConfigurationFileChange '" + path + "'";
    auto reads = [&] { return linesWithText(readLine); };
    ASSERT_TRUE(waitUntil([&] { return reads() == 1; }));
#ifdef TAVRIX_SIGNAL_TOOL
    const std::string command = std::string(TAVRIX_SIGNAL_TOOL) + " '" + name + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
#else
    NamedSemaphore semaphore;
    ASSERT_EQ(semaphore.open(name), 0);
    ASSERT_EQ(semaphore.post(), 0);
#endif
    EXPECT_TRUE(waitUntil([&] { return reads() == 2; }));
    // The one line at the default level that tells the operator it arrived.
    const std::string received = "configuration check signal received: re-reading the bridging configuration";
    EXPECT_TRUE(capture.has(kLogInfo, kTag, received));
    EXPECT_EQ(linesWithText(received), 1u);
    server->stop();
#ifdef TAVRIX_SIGNAL_TOOL
    // Nobody listens any more: the tool says so instead of succeeding.
    EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
#endif
    NamedSemaphore::unlink(name);
}

}  // namespace
