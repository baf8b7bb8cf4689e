/*
 * Checks the JSON status report that a running engine writes as part of its housekeeping, and the
 * command it can run afterwards. A test adjusts the policy, starts an engine, runs one
 * housekeeping pass and drains the slow I/O queue, then looks at the report, the log or the files
 * the command left. SetUp gives the report a 60-second interval, so a second pass in the same run
 * writes nothing and one pass is enough for a test. Tests that go through several policies destroy
 * the engine after each round, because startEngine() makes a new one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/tuning_settings.h"
#include "support/engine_fixture.h"
#include "support/scoped_env.h"
#include "tavrix/group/engine_process_values.h"

namespace {

// Any failure of stat counts as absent. stat follows symbolic links, so a link whose target is
// missing is absent too.
bool fileExists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A file that cannot be opened gives an empty string, just like an empty file, so a caller that
// needs to know must check for that.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Comparing whole sets makes a test fail on an extra member as well as on a missing one.
std::set<std::string> keysOf(const nlohmann::json &object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

class EngineStatusReportTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        reportFile = dir.file("status.json");
        policy.json["statusReport"] = {{"enabled", true}, {"fileName", reportFile}, {"intervalSecs", 60}};
    }

    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void startEngine() {
        ASSERT_TRUE(makeEngine());
        ASSERT_TRUE(engine->start());
    }

    // One housekeeping pass, then whatever it handed to slowIo.
    void passAndWrite() {
        housekeep();
        // The file is written on the slow I/O queue, so without the drain a test could look for it
        // too early.
        drainSlowIo();
    }

    nlohmann::json readReport(const std::string &path) {
        const std::string text = readFile(path);
        EXPECT_FALSE(text.empty()) << path;
        // With exceptions switched off, malformed text gives a discarded value. The tests then
        // fail on is_object() instead of ending in an exception.
        return nlohmann::json::parse(text, nullptr, false);
    }

    std::string reportFile;
};

TEST_F(EngineStatusReportTest, PlainReportHoldsExactlyTheSixMembers) {
    startEngine();
    passAndWrite();
    const nlohmann::json report = readReport(reportFile);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(keysOf(report),
              (std::set<std::string>{"nodeId", "systemCpuLoad", "ts", "tsNext", "uptime", "version"}));
    EXPECT_EQ(report["nodeId"], policy.nodeId());
    EXPECT_EQ(report["version"], "1.264.9127");
    // The next report is due one interval after this one, and SetUp sets 60 seconds.
    EXPECT_EQ(report["tsNext"].get<uint64_t>() - report["ts"].get<uint64_t>(), 60u);
    EXPECT_LE(report["uptime"].get<uint64_t>(), 60u);
    EXPECT_TRUE(report["systemCpuLoad"].is_number());
    // Written compact, beside-and-renamed: no temporary file stays behind.
    EXPECT_EQ(readFile(reportFile), report.dump());
    EXPECT_FALSE(fileExists(reportFile + ".tmp"));
}

TEST_F(EngineStatusReportTest, NextReportWaitsForTheIntervalAndRestartsWithTheEngine) {
    startEngine();
    passAndWrite();
    ASSERT_TRUE(fileExists(reportFile));
    // Removing the file makes a second write visible: if it is still missing after the next pass,
    // nothing was written within the interval.
    std::remove(reportFile.c_str());
    passAndWrite();
    EXPECT_FALSE(fileExists(reportFile));

    // A new start makes a report due at once.
    engine->stop();
    ASSERT_TRUE(engine->start());
    passAndWrite();
    EXPECT_TRUE(fileExists(reportFile));
}

TEST_F(EngineStatusReportTest, DisabledReportWritesNothing) {
    policy.json["statusReport"]["enabled"] = false;
    startEngine();
    passAndWrite();
    EXPECT_FALSE(fileExists(reportFile));
}

TEST_F(EngineStatusReportTest, DetailMembersDescribeQueuesProcessorsAndPools) {
    policy.json["statusReport"]["includeTaskQueueDetail"] = true;
    policy.json["statusReport"]["includeMemoryDetail"] = true;
    // These two values come back in the memory section below: 9 as the processors' limit, and 2 MB
    // as 2 * 1048576 = 2097152 pooled bytes.
    policy.json["internals"]["tuning"] = {{"maxActiveRtpProcessors", 9}, {"maxPooledBufferMb", 2}};
    // What an earlier run of the engine shed is not this run's.
    engineProcessValues().shedding.ringStaleSamples = 99;
    startEngine();
    // Noted after the start, so the 320 must appear in the report, while the 99 planted before the
    // start must read 0.
    noteShed(engineProcessValues().shedding.jitterDepthTrimSamples, 320);
    // Three hand-outs, the last two served from the pool.
    BufferPool &pool = engine->inputAudioBufferPool();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Each buffer is released before the next is taken. The first acquire finds the pool empty and
    // misses; the other two reuse the returned buffer, giving 3 allocations and 2 hits.
    for (int i = 0; i < 3; ++i) {
        ReferencedBuffer *buffer = pool.acquire(bytes, sizeof(bytes));
        ASSERT_NE(buffer, nullptr);
        buffer->release();
    }
    passAndWrite();
    const nlohmann::json report = readReport(reportFile);
    ASSERT_TRUE(report.is_object());

    EXPECT_EQ(keysOf(report["taskQueues"]), (std::set<std::string>{"main"}));
    EXPECT_EQ(keysOf(report["taskQueues"]["main"]),
              (std::set<std::string>{"lowPriorityQueueDepth", "lowPriorityQueueMaxDepth", "lowPriorityQueueFailures",
                                     "normalPriorityQueueDepth", "normalPriorityQueueMaxDepth",
                                     "normalPriorityQueueFailures", "wakeUps", "spuriousWakeups", "minExecNanos",
                                     "maxExecNanos", "avgExecNanos", "coreTimerTicksLate",
                                     "coreTimerTicksDropped"}));

    EXPECT_EQ(keysOf(report["shedding"]),
              (std::set<std::string>{"socketStaleDatagrams", "staleDatagrams", "backlogDatagrams", "latePackets",
                                     "jitterResetSamples", "jitterDepthTrimSamples", "jitterOverflowTrimSamples",
                                     "ringBoundSamples", "ringLowPointSamples", "ringStaleSamples", "ringEndSamples"}));
    EXPECT_EQ(report["shedding"]["jitterDepthTrimSamples"], 320);
    EXPECT_EQ(report["shedding"]["ringStaleSamples"], 0);

    const nlohmann::json &memory = report["memory"];
    EXPECT_EQ(keysOf(memory), (std::set<std::string>{"rtpProcessors", "rtpPacketPool", "inboundPacketBufferPool",
                                                     "blobPacketPool", "inputAudioBufferPool"}));
    EXPECT_EQ(memory["rtpProcessors"]["maxActiveObjects"], 9);
    EXPECT_EQ(keysOf(memory["rtpProcessors"]),
              (std::set<std::string>{"maxActiveObjects", "activeObjects", "allocationsAllowed", "allocationsDenied"}));

    const nlohmann::json &audio = memory["inputAudioBufferPool"];
    EXPECT_EQ(keysOf(audio), (std::set<std::string>{"maxPooledBytes", "maxActiveObjects", "allocations", "releases",
                                                    "cacheHits", "cacheMisses", "allocationDenials", "pooledObjects",
                                                    "pooledBytes", "activeObjects", "hitPercentage", "missPercentage",
                                                    "denialPercentage"}));
    EXPECT_EQ(audio["maxPooledBytes"], 2u * 1048576u);
    EXPECT_EQ(audio["maxActiveObjects"], ConfigurationObjects::TuningSettings::kDefaultMaxActiveObjects);
    EXPECT_EQ(audio["allocations"], 3);
    EXPECT_EQ(audio["cacheHits"], 2);
    EXPECT_DOUBLE_EQ(audio["hitPercentage"].get<double>(), 66.667);
    // Percentages are rounded up at the third decimal: 1 of 3 is 33.3333..., reported as 33.334,
    // and 2 of 3 is 66.6666..., reported as 66.667. The two can therefore add up to slightly more
    // than 100.
    EXPECT_DOUBLE_EQ(audio["missPercentage"].get<double>(), 33.334);
    EXPECT_DOUBLE_EQ(audio["denialPercentage"].get<double>(), 0.0);
    // The test draws nothing from this pool, and its percentage must still come out as a plain 0.
    EXPECT_DOUBLE_EQ(memory["rtpPacketPool"]["hitPercentage"].get<double>(), 0.0);
}

// The command goes through a shell, where a space would split the name, ";" would begin a second
// command and a lone quote would open a string. Each case expects one output file whose name is
// the report's full name with the suffix attached.
TEST_F(EngineStatusReportTest, RunCmdGetsTheFileNameQuoted) {
    struct Case {
        const char *fileName;
        const char *runCmd;
        const char *made;
    };
    const Case cases[] = {
        // Spaces, ";" and a quote stay part of the one file name.
        {"status report;touch injected.json", "touch ${fn}.done", "status report;touch injected.json.done"},
        {"it's status.json", "touch ${fn}.done", "it's status.json.done"},
        // Every ${fn} is replaced.
        {"twice.json", "cat ${fn} ${fn} > ${fn}.both", "twice.json.both"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName);
        const std::string file = dir.file(c.fileName);
        policy.json["statusReport"]["fileName"] = file;
        policy.json["statusReport"]["runCmd"] = c.runCmd;
        startEngine();
        passAndWrite();
        EXPECT_TRUE(fileExists(dir.file(c.made)));
        destroyEngine();
    }
    EXPECT_FALSE(fileExists(dir.file("injected.json.done")));
    const std::string report = readFile(dir.file("twice.json"));
    // cat is given the same file twice, so the output is the report's text two times over with
    // nothing between.
    EXPECT_EQ(readFile(dir.file("twice.json.both")), report + report);
}

TEST_F(EngineStatusReportTest, RunCmdIsLoggedAsWrittenBeforeItsSecretsAreExpanded) {
    // Set before an engine exists, so the variable is there whenever the command is expanded.
    ScopedEnv secret("TAVRIX_TEST_REPORT_SECRET", "s3cr3t-value");
    const std::string file = dir.file("status.json");
    policy.json["statusReport"]["fileName"] = file;
    // The first command runs and receives the secret; the second cannot start
    // and is logged as failing.
    const std::string runs = "echo $@{TAVRIX_TEST_REPORT_SECRET} > " + dir.file("got") + " #${fn}";
    // In the first command the "#" turns the file name into a shell comment, so "got" receives
    // only the secret and the newline from echo.
    for (const std::string &runCmd : {runs, std::string("/no/such/tool $@{TAVRIX_TEST_REPORT_SECRET}")}) {
        SCOPED_TRACE(runCmd);
        // Each round is judged on its own lines; otherwise the first command's placeholder could
        // satisfy the check for the second.
        logger.clear();
        policy.json["statusReport"]["runCmd"] = runCmd;
        startEngine();
        passAndWrite();
        destroyEngine();
        // The log must show the command with its placeholder and must not show the value, also
        // when the command fails.
        EXPECT_FALSE(logger.linesContaining("$@{TAVRIX_TEST_REPORT_SECRET}").empty());
        EXPECT_TRUE(logger.linesContaining("s3cr3t-value").empty());
    }
    EXPECT_EQ(readFile(dir.file("got")), "s3cr3t-value\n");
}

TEST_F(EngineStatusReportTest, ALinkPlantedBesideTheReportIsNeverWrittenThrough) {
    const std::string file = dir.file("status.json");
    {
        // The unnamed stream is destroyed at the end of the statement, which puts "keep" on disk
        // before the engine runs.
        std::ofstream(dir.file("victim")) << "keep";
    }
    // The link occupies the very name used for the temporary file. A write that followed it would
    // replace the victim's text.
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (file + ".tmp").c_str()), 0);
    policy.json["statusReport"]["fileName"] = file;
    startEngine();
    passAndWrite();
    destroyEngine();
    EXPECT_EQ(readFile(dir.file("victim")), "keep");
    // The planted link must not prevent the report either: it still arrives under its proper name.
    EXPECT_FALSE(readFile(file).empty());
}

TEST_F(EngineStatusReportTest, UnwritableFileGivesTheErrorAndNoCommand) {
    struct Case {
        std::string fileName;
        std::string line;
    };
    const Case cases[] = {
        {"", "failed to write status report to ''"},
        {dir.file("no-such-directory/status.json"),
         "failed to write status report to '" + dir.file("no-such-directory/status.json") + "'"},
    };
    const std::string marker = dir.file("command-ran");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileName);
        policy.json["statusReport"]["fileName"] = c.fileName;
        policy.json["statusReport"]["runCmd"] = "touch '" + marker + "'";
        startEngine();
        passAndWrite();
        // The log is not cleared between rounds, but the two expected lines differ, so each is
        // counted once.
        EXPECT_EQ(logger.count(c.line), 1u);
        EXPECT_FALSE(fileExists(marker));
        // With an empty file name the temporary name would be just ".tmp" in the working
        // directory.
        EXPECT_FALSE(fileExists(".tmp"));
        destroyEngine();
    }
}

} // namespace
