// The bridging configuration sources: a watched file, a source command read on
// demand, check requests and the named signal. Real threads and real
// commands, so these run on their own.

#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace {

using ConfigurationObjects::BridgingServerConfiguration;

constexpr const char *kTag = "BridgeServer";

std::string documentWithGroupName(const std::string &name) {
    return R"({"bridges":[{"id":"b1","groups":["g1"]}],"groups":[{"id":"g1","type":1,"name":")" + name +
           R"(","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000}}]})";
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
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

    std::string directory;
    BridgingServerConfiguration configuration;
    FakeEngineApi *engine = nullptr;
    std::unique_ptr<BridgeServer> server;
};

TEST_F(SourcesTest, AChangedFileIsReconciledOnce) {
    LogCapture capture;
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
    // Two further rounds of the watcher see the same file and stay quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    size_t reads = 0;
    for (const auto &line : capture.lines()) reads += line.text == readLine ? 1 : 0;
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(creations(), 2u);
}

TEST_F(SourcesTest, CheckRequestsDuringAReadCauseOneMoreRead) {
    const std::string doc = directory + "/doc.json";
    const std::string count = directory + "/count";
    writeFile(doc, documentWithGroupName("one"));
    configuration.bridgingConfigurationFileCommand = "echo r >> '" + count + "'; sleep 1; cat '" + doc + "'";
    configuration.bridgingConfigurationFileCheckSecs = 0;
    startServer();
    ASSERT_TRUE(waitUntil([&] { return creations() == 1; }));  // the watcher's one round
    ASSERT_EQ(lineCount(count), 1u);

    server->requestImmediateConfigurationCheck("test");
    ASSERT_TRUE(waitUntil([&] { return lineCount(count) == 2; }));
    for (int i = 0; i < 10; ++i) server->requestImmediateConfigurationCheck(nullptr);
    // The main queue keeps serving while the command runs.
    const auto before = std::chrono::steady_clock::now();
    server->flushMainQueue();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    server->flushCommandQueue();
    EXPECT_EQ(lineCount(count), 3u);
    // The unchanged document touched nothing.
    EXPECT_EQ(creations(), 1u);
}

TEST_F(SourcesTest, ASlowCommandLeavesHousekeepingAndTheWatchdogAlone) {
    LogCapture capture;
    const std::string doc = directory + "/doc.json";
    writeFile(doc, documentWithGroupName("slow"));
    const std::string marker = directory + "/slow";
    // Slow only for the read on demand, not for the watcher's first round.
    configuration.bridgingConfigurationFileCommand =
        "if [ -f '" + marker + "' ]; then sleep 5; fi; cat '" + doc + "'";
    configuration.bridgingConfigurationFileCheckSecs = 0;
    configuration.internals.watchdog.enabled = true;
    configuration.internals.watchdog.intervalMs = 4000;
    configuration.internals.watchdog.hangDetectionMs = 2000;
    configuration.internals.watchdog.abortOnHang = false;
    startServer();
    ASSERT_TRUE(waitUntil([&] { return creations() == 1; }));
    writeFile(marker, "");
    server->requestImmediateConfigurationCheck("slow");
    for (int i = 0; i < 5; ++i) {
        const auto before = std::chrono::steady_clock::now();
        server->flushMainQueue();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    server->flushCommandQueue();
    for (const auto &line : capture.lines()) {
        EXPECT_EQ(line.text.find("detected hang"), std::string::npos) << line.text;
    }
}

TEST_F(SourcesTest, TheNamedSignalTriggersARead) {
    LogCapture capture;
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
    auto reads = [&] {
        size_t n = 0;
        for (const auto &line : capture.lines()) n += line.text == readLine ? 1 : 0;
        return n;
    };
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
    server->stop();
    NamedSemaphore::unlink(name);
}

}  // namespace
