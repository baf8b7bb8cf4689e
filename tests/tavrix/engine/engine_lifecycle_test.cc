/*
 * Drives an Engine through start, housekeeping and stop, and checks what each leaves behind in
 * pools, process-wide counters, queues, watchdogs and the log. A test edits the policy JSON first,
 * because the engine takes its settings when it is made, then starts it and reads the results from
 * the engine, the logger or the call journal. Housekeeping passes are run by hand through
 * housekeep(), so a test decides when a pass happens. Several tests start an engine again after a
 * failed start or a stop, which has to work without building a new one.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_start.h"
#include <nlohmann/json.hpp>

#include "config/tuning_settings.h"
#include "foundation/utils_time.h"
#include "support/engine_fixture.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/group/engine_process_values.h"

namespace {

// Only a fragment of the line: it is searched for inside each line, so the depth printed after it
// may be any number.
constexpr char kStatsLine[] = "task queue depth=";

// A timeline manager that notes the operation names on engineMainQ's stack
// while the housekeeping pass grooms.
class OperationSpyTimelineManager : public RecordingTimelineManager {
public:
    // The engine pointer is kept unowned and is used without a null check, so it has to be set
    // before the manager is made and stay valid through every grooming pass.
    OperationSpyTimelineManager(std::shared_ptr<CallJournal> journal, std::shared_ptr<Given> given, Engine *engine,
                                std::shared_ptr<std::vector<std::string>> seen)
        : RecordingTimelineManager(std::move(journal), std::move(given)), engine_(engine), seen_(std::move(seen)) {}

    void groomEvents() override {
        // The queue lists bare C strings for operations that are popped by the end of the pass, so
        // the names are copied into the shared list for the test to read afterwards.
        for (const char *name : engine_->engineMainQ().getOperations()) seen_->push_back(name);
        // The base still has to run: its journal entry is how the test knows that grooming took
        // place, even when no name was seen.
        RecordingTimelineManager::groomEvents();
    }

private:
    Engine *engine_;
    std::shared_ptr<std::vector<std::string>> seen_;
};

// Restores the library-wide tracking flag.
class ScopedOperationTracking {
public:
    // The old value is read in the initializer list, before the body overwrites it.
    explicit ScopedOperationTracking(bool on) : previous_(LibraryFrame::instance().trackTaskExecutorOperations.load()) {
        LibraryFrame::instance().trackTaskExecutorOperations = on;
    }
    // Runs on an early return from a failed ASSERT too, so tracking does not leak into later
    // tests.
    ~ScopedOperationTracking() { LibraryFrame::instance().trackTaskExecutorOperations = previous_; }

private:
    bool previous_;
};

using EngineLifecycleTest = EngineFixture;

TEST_F(EngineLifecycleTest, StartAppliesPoolLimitsAndResetsProcessValues) {
    // The count of 55 for pooled buffer objects is there to be ignored: the pools below must still
    // report 0 for maxPooledObjects.
    policy.json["internals"]["tuning"] = {{"maxPooledRtpMb", 2},        {"maxActiveRtpObjects", 10},
                                          {"maxPooledBlobMb", 3},       {"maxPooledBufferMb", 1},
                                          {"maxActiveBufferObjects", 7}, {"maxPooledBufferObjects", 55},
                                          {"maxActiveRtpProcessors", 3}};
    ASSERT_TRUE(makeEngine());
    EngineProcessValues &values = engineProcessValues();
    // The counters belong to the process, not to one engine. They are made non-zero here so that
    // the zeros expected below show that start() cleared them.
    values.activeRtpProcessors = 5;
    values.rtpProcessorAllocationsAllowed = 6;
    values.rtpProcessorAllocationsDenied = 7;
    // Clock readings on both sides of start() bracket the recorded start time, so no exact value
    // has to be guessed.
    const uint64_t before = static_cast<uint64_t>(Utils::utcNowMs());
    ASSERT_TRUE(engine->start());
    const uint64_t after = static_cast<uint64_t>(Utils::utcNowMs());

    EXPECT_EQ(values.activeRtpProcessors.load(), 0u);
    EXPECT_EQ(values.rtpProcessorAllocationsAllowed.load(), 0u);
    EXPECT_EQ(values.rtpProcessorAllocationsDenied.load(), 0u);
    EXPECT_EQ(values.maxActiveRtpProcessors.load(), 3u);
    EXPECT_GE(values.engineStartUtcMs.load(), before);
    EXPECT_LE(values.engineStartUtcMs.load(), after);

    struct Expected {
        const char *name;
        const IPoolBase *pool;
        uint64_t pooledBytes;
        uint64_t activeObjects;
    };
    // Megabytes in the policy arrive as bytes: 2 MB becomes 2 * 1048576 = 2097152. The policy
    // above sets no active cap for blobs, so the default is expected there, and the two buffer
    // pools share one pair of settings, 1 MB and 7 objects.
    const Expected expected[] = {
        {"rtp", &engine->rtpPacketPool(), 2u * 1048576u, 10},
        {"blob", &engine->blobPacketPool(), 3u * 1048576u, ConfigurationObjects::TuningSettings::kDefaultMaxActiveObjects},
        {"inbound", &engine->inboundPacketBufferPool(), 1048576u, 7},
        {"input audio", &engine->inputAudioBufferPool(), 1048576u, 7},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.name);
        PoolStats stats;
        e.pool->getStats(stats);
        EXPECT_EQ(stats.maxPooledBytes, e.pooledBytes);
        EXPECT_EQ(stats.maxActiveObjects, e.activeObjects);
        // Pools are bounded by bytes whatever the policy says of counts.
        EXPECT_EQ(stats.maxPooledObjects, 0u);
    }
}

// Without its timer thread no housekeeping, group timer or expiry would ever
// run: the start fails with nothing opened, and a later start succeeds.
TEST_F(EngineLifecycleTest, AStartWithoutTheTimerThreadFailsAndALaterStartSucceeds) {
    ASSERT_TRUE(makeEngine());
    // The refusal goes by thread name and lasts until it is lifted with nullptr. The result of
    // start() is kept in a local so that the refusal is gone before anything is checked and before
    // the second start.
    refuseThreadStartsNamedForTesting("timerManager");
    const bool started = engine->start();
    refuseThreadStartsNamedForTesting(nullptr);
    EXPECT_FALSE(started);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(logger.count("cannot start the engine - its timer thread cannot be had"), 1u);
    EXPECT_EQ(journal->count("timeline.start"), 0u);
    // As after a stop: the engine's queue takes no work until the next start.
    EXPECT_FALSE(engine->engineMainQ().isAcceptingTasks());

    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(journal->count("timeline.start"), 1u);
    EXPECT_TRUE(engine->engineMainQ().isAcceptingTasks());
}

TEST_F(EngineLifecycleTest, DefaultActiveObjectCapsCarryAThousandTalkers) {
    // A bridged talker held at most 8.4 RTP packets (and as many buffers)
    // in use at once while talkers came and went; the sizing rule keeps 12.
    constexpr uint32_t kThousandTalkers = 12 * 1000;
    ASSERT_TRUE(makeEngine());
    const auto &tuning = engine->policy().internals.tuning;
    // At 8.4 objects a talker, a thousand talkers need 8400, so a floor of 12000 leaves 3600
    // spare. Lowering a default below that fails here.
    EXPECT_GE(tuning.maxActiveRtpObjects, kThousandTalkers);
    EXPECT_GE(tuning.maxActiveBufferObjects, kThousandTalkers);
    EXPECT_GE(tuning.maxActiveBlobObjects, kThousandTalkers);
}

TEST_F(EngineLifecycleTest, HousekeeperIntervalThatIsNotPositiveBecomes1000) {
    for (int interval : {0, -5}) {
        SCOPED_TRACE(interval);
        logger.clear();
        policy.json["internals"]["housekeeperIntervalMs"] = interval;
        ASSERT_TRUE(makeEngine());
        // The value is already replaced in the engine's policy before start(), and the log line
        // quotes the number that was given.
        EXPECT_EQ(engine->policy().internals.housekeeperIntervalMs, 1000);
        EXPECT_EQ(logger.count("housekeeperIntervalMs of " + std::to_string(interval) + " is not usable - using 1000 ms"),
                  1u);
        ASSERT_TRUE(engine->start());
        // The due time is read before the clock. If it was set to start time + 1000, any later
        // clock reading keeps it at or below now + 1000, so the upper bound holds however slow the
        // test is.
        const uint64_t next = engine->nextHousekeepingTime();
        const uint64_t now = static_cast<uint64_t>(Utils::steadyNowMs());
        EXPECT_GT(next, now);
        EXPECT_LE(next, now + 1000);
    }
}

TEST_F(EngineLifecycleTest, TaskQueueStatisticsLineFollowsItsInterval) {
    struct Case {
        int interval;
        size_t lines;
    };
    // Zero and negative intervals switch the line off. With 1 ms the line is due by the time of
    // the single manual pass, which writes it once.
    for (const Case &c : {Case{0, 0}, Case{-1, 0}, Case{1, 1}}) {
        SCOPED_TRACE(c.interval);
        logger.clear();
        policy.json["internals"]["logTaskQueueStatsIntervalMs"] = c.interval;
        ASSERT_TRUE(makeEngine());
        ASSERT_TRUE(engine->start());
        housekeep();
        EXPECT_EQ(logger.linesContaining(kStatsLine).size(), c.lines);
        // The next interval needs an engine made from the changed policy.
        destroyEngine();
    }
}

TEST_F(EngineLifecycleTest, HousekeepingStepsAreNamedWhileTrackingIsOn) {
    auto seen = std::make_shared<std::vector<std::string>>();
    for (bool tracking : {false, true}) {
        SCOPED_TRACE(tracking);
        ScopedOperationTracking scoped(tracking);
        seen->clear();
        destroyEngine();
        journal->clear();
        EngineFactories factories;
        // The factory needs the engine's address before the engine exists, so it captures this
        // variable by reference and reads it when called. The variable lives for one round only,
        // so the engine must not be started again after that round.
        Engine *slot = nullptr;
        factories.makeTimelineManager = [this, &slot, seen]() -> std::unique_ptr<ITimelineManager> {
            return std::make_unique<OperationSpyTimelineManager>(journal, timelineGiven, slot, seen);
        };
        engine = std::make_unique<Engine>(std::move(factories));
        // Has to come before start(), which is when the timeline manager is made.
        slot = engine.get();
        ASSERT_TRUE(engine->performInitialization());
        engine->setUserIdentity(policy.identityText().c_str());
        ASSERT_TRUE(engine->setPolicy(policy.text().c_str()));
        ASSERT_TRUE(engine->start());
        housekeep();
        ASSERT_EQ(journal->count("timeline.groomEvents"), 1u);
        // The name is compared whole, so changing the engine's label for this step means changing
        // it here too.
        EXPECT_EQ(*seen, tracking ? std::vector<std::string>{"Engine:5166"} : std::vector<std::string>{});
        // Every name pushed by the pass was popped again.
        EXPECT_TRUE(engine->engineMainQ().getOperations().empty());
    }
}

TEST_F(EngineLifecycleTest, StopClosesDownInOrderAndPassesNoLonger) {
    ASSERT_TRUE(makeEngine());
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->engineMainQ().isWatchdogRunning());
    EXPECT_TRUE(engine->slowIo().isWatchdogRunning());
    ASSERT_NE(engine->database(), nullptr);
    // Drops the calls made by start(), so that the exact comparison below sees only what stop()
    // does.
    journal->clear();

    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->database(), nullptr);
    EXPECT_FALSE(engine->engineMainQ().isWatchdogRunning());
    EXPECT_FALSE(engine->slowIo().isWatchdogRunning());
    EXPECT_EQ(journal->calls(), (std::vector<std::string>{"timeline.stop", "timeline.destroyed"}));
    EXPECT_EQ(logger.count("engine stopped @ _internal_stop"), 1u);
    // The queues refuse work until the next start; a second stop finds the
    // engine stopped.
    EXPECT_FALSE(engine->engineMainQ().submitAndWait("afterStop", [] {}));
    // The logger is not cleared in between, so a count that stays at 1 shows that the second stop
    // did nothing.
    engine->stop();
    EXPECT_EQ(logger.count("engine stopped @ _internal_stop"), 1u);

    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->isRunning());
    EXPECT_NE(engine->database(), nullptr);
    // The pass runs on a queue that refused work a moment ago, so it also shows that the restart
    // reopened it.
    housekeep();
}

} // namespace
