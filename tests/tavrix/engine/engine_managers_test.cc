/*
 * Checks how the Engine makes, wires, starts and drops its discovery and timeline managers, with
 * recording doubles supplied through the factories. The discovery manager exists from
 * initialisation to cleanup, while a timeline manager is made by a start and destroyed by the
 * stop. The life of an engine here runs performInitialization, identity and policy, start,
 * housekeeping, stop, performCleanup. The doubles write to one shared journal, so tests can check
 * the order of calls across both managers. Trouble with either manager does not make the start
 * fail; the engine runs on without it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/call_journal.h"
#include "support/recording_discovery_manager.h"
#include "support/recording_logger.h"
#include "support/recording_timeline_manager.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "tavrix/engine/engine.h"

namespace {

using ::testing::ElementsAre;

constexpr char kNoDiscovery[] = "no discovery manager available - discovery disabled";
constexpr char kNoTimelines[] = "no timeline manager available - timeline recording disabled";

// True when `expected` appears in `calls` in this order, other calls between.
bool inOrder(const std::vector<std::string> &calls, const std::vector<std::string> &expected) {
    // One pass with a single cursor that moves on only at the next expected name. For calls a, x,
    // b and expected a, b it goes 1, 1, 2 and the answer is true; for b, a it stops at 1 and the
    // answer is false. An empty expectation is true. The bounds test stands first so that nothing
    // past the end is read.
    size_t next = 0;
    for (const auto &call : calls) {
        if (next < expected.size() && call == expected[next]) ++next;
    }
    return next == expected.size();
}

// An engine wired to recording doubles. The test keeps its own reference to
// the discovery manager so it can be inspected after the engine let go.
class EngineManagersTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        policy.useDirectoryWithManualHousekeeping(dir.path());
        // The one discovery protocol switched on for all tests here, so turning it off later
        // leaves discovery with nothing enabled.
        policy.json["discovery"]["ssdp"] = {{"enabled", true}};
        policy.json["timelines"] = {{"enabled", true}};
        discovery = new RecordingDiscoveryManager(journal);
        discovery->addRef();
    }

    void TearDown() override {
        // Tests that close down their own engine leave this null.
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            engine.reset();
        }
        discovery->release();
    }

    EngineFactories wiredFactories() {
        EngineFactories factories;
        factories.makeDiscoveryManager = [this] { return discovery; };
        // Each call makes a new manager that the engine owns and may destroy at any stop. What it
        // was given and asked to do is therefore kept in the shared journal and timelineGiven,
        // which outlive it.
        factories.makeTimelineManager = [this] {
            ++timelinesMade;
            return std::make_unique<RecordingTimelineManager>(journal, timelineGiven);
        };
        return factories;
    }

    // Stops short of the policy, so that a test can look at the state between initialisation and
    // apply().
    void makeEngine(EngineFactories factories) {
        engine = std::make_unique<Engine>(std::move(factories));
        ASSERT_TRUE(engine->performInitialization());
    }

    // Sends the policy as it stands at this moment, so edits to policy.json have to be made before
    // the call.
    bool apply() {
        engine->setUserIdentity(policy.identityText().c_str());
        return engine->setPolicy(policy.text().c_str());
    }

    // The pass runs on the engine's own queue and is waited for, so its effects can be read as
    // soon as this returns.
    void housekeep() {
        ASSERT_TRUE(engine->engineMainQ().submitAndWait("performHousekeeping", [this] { engine->performHousekeeping(); }));
    }

    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    std::shared_ptr<RecordingTimelineManager::Given> timelineGiven = std::make_shared<RecordingTimelineManager::Given>();
    RecordingDiscoveryManager *discovery = nullptr;
    int timelinesMade = 0;
    // Declared last, so it is destroyed before the logger, the policy and the shared records that
    // it uses.
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineManagersTest, DiscoveryGetsTheFactoriesServiceBrowse) {
    EngineFactories factories = wiredFactories();
    std::vector<std::string> browsed;
    factories.beginServiceBrowse = [&](const char *type) { browsed.push_back(std::string("begin ") + type); };
    factories.endServiceBrowse = [&](const char *type) { browsed.push_back(std::string("end ") + type); };
    makeEngine(std::move(factories));
    // Both hooks are in place after initialisation alone, with no policy applied. They are checked
    // first because calling an empty std::function throws.
    ASSERT_TRUE(discovery->browseBegin && discovery->browseEnd);
    discovery->browseBegin("_cheetahs._tcp");
    discovery->browseEnd("_cheetahs._tcp");
    EXPECT_EQ(browsed, (std::vector<std::string>{"begin _cheetahs._tcp", "end _cheetahs._tcp"}));
}

TEST_F(EngineManagersTest, InitialisationPreparesDiscoveryWithoutStartingIt) {
    makeEngine(wiredFactories());
    // One reference for the engine and one for the test.
    EXPECT_EQ(discovery->getRefCount(), 2);
    EXPECT_EQ(engine->discoveryManager(), discovery);
    EXPECT_EQ(discovery->taskQueue, &engine->engineMainQ());
    // No policy has been applied yet, so the value comes from a default-constructed one.
    EXPECT_EQ(discovery->multicastRejoinSecs, ConfigurationObjects::EnginePolicy().networking.multicastRejoinSecs);
    EXPECT_EQ(discovery->toolName, "Tavrix Engine 1.264.9127");
    EXPECT_EQ(discovery->nodeId, engine->nodeId());
    EXPECT_EQ(journal->count("discovery.configure"), 0u);
    EXPECT_EQ(journal->count("discovery.start"), 0u);

    // The host's identity replaces the generated node id, and discovery follows.
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->nodeId(), policy.nodeId());
    EXPECT_EQ(discovery->nodeId, policy.nodeId());
}

TEST_F(EngineManagersTest, StartSetsUpDiscoveryWithEngineDefaults) {
    policy.json["discovery"]["vennoril"] = {{"enabled", true}};
    // Gives sap a name of its own while it is disabled, to show that the engine's default only
    // fills names left blank.
    policy.json["discovery"]["sap"] = {{"enabled", false}, {"interfaceName", "eth7"}};
    makeEngine(wiredFactories());
    ASSERT_TRUE(apply());
    journal->clear();
    ASSERT_TRUE(engine->start());

    EXPECT_TRUE(inOrder(journal->calls(), {"discovery.configure", "discovery.start"}));
    const auto &given = discovery->configuration;
    EXPECT_EQ(given.ssdp.interfaceName, "lo");
    EXPECT_EQ(given.vennoril.interfaceName, "lo");
    EXPECT_EQ(given.cistech.interfaceName, "lo");
    EXPECT_EQ(given.sap.interfaceName, "eth7");
    // Checked before the comparison below, which two empty strings would also pass.
    EXPECT_FALSE(given.vennoril.security.certificate.empty());
    EXPECT_EQ(given.vennoril.security.certificate, engine->policy().security.certificate.certificate);
    EXPECT_EQ(given.vennoril.security.key, engine->policy().security.certificate.key);
    EXPECT_EQ(logger.count("assigned engine default certificate and key for vennoril discovery"), 1u);

    journal->clear();
    engine->stop();
    EXPECT_EQ(journal->count("discovery.stop"), 1u);
    // A later start sets discovery up again.
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(journal->count("discovery.start"), 1u);

    // The stop and then the cleanup each stop discovery.
    journal->clear();
    engine->stop();
    engine->performCleanup();
    EXPECT_EQ(journal->count("discovery.stop"), 2u);
    EXPECT_EQ(engine->discoveryManager(), nullptr);
    EXPECT_EQ(discovery->getRefCount(), 1);
}

TEST_F(EngineManagersTest, DiscoveryIsNotStartedWhenDisabledOrUnconfigurable) {
    struct Case {
        bool anyEnabled;
        bool configureResult;
        size_t configures;
        size_t disabledLines;
    };
    // When nothing is enabled, configure is not even tried and one line says so. When configure
    // fails it was tried once, discovery is not started, and the "disabled" line must not appear.
    // The engine itself starts both times.
    for (const Case &c : {Case{false, true, 0, 1}, Case{true, false, 1, 0}}) {
        SCOPED_TRACE(c.anyEnabled);
        journal->clear();
        logger.clear();
        if (!c.anyEnabled) policy.json["discovery"]["ssdp"]["enabled"] = false;
        discovery->configureResult = c.configureResult;
        makeEngine(wiredFactories());
        ASSERT_TRUE(apply());
        ASSERT_TRUE(engine->start());
        EXPECT_EQ(journal->count("discovery.configure"), c.configures);
        EXPECT_EQ(journal->count("discovery.start"), 0u);
        EXPECT_EQ(logger.count("discovery has been disabled"), c.disabledLines);
        engine->stop();
        engine->performCleanup();
        engine.reset();
        // The policy belongs to the fixture and carries over to the next round, which needs
        // discovery enabled again.
        policy.json["discovery"]["ssdp"]["enabled"] = true;
    }
}

TEST_F(EngineManagersTest, TimelineManagerLivesFromStartToStop) {
    makeEngine(wiredFactories());
    ASSERT_TRUE(apply());
    journal->clear();
    ASSERT_TRUE(engine->start());
    EXPECT_NE(engine->timelineManager(), nullptr);
    // The timeline manager is wired, configured and started before discovery is configured, so it
    // is ready before any asset can be announced.
    EXPECT_TRUE(inOrder(journal->calls(), {"timeline.setTaskQueue", "timeline.setNodeId",
                                                       "timeline.configure", "timeline.start", "discovery.configure"}));
    // Timeline work belongs on the slow queue, not on engineMainQ.
    EXPECT_EQ(timelineGiven->taskQueue, &engine->slowIo());
    EXPECT_EQ(timelineGiven->nodeId, engine->nodeId());
    EXPECT_EQ(timelineGiven->configuration.storageRoot, engine->policy().timelines.storageRoot);
    // Has to be compared while the engine runs, because a stop lets go of the database.
    EXPECT_EQ(timelineGiven->database, engine->database());
    // An in-memory database never holds an orderly-shutdown marker.
    EXPECT_TRUE(timelineGiven->maintenance);

    journal->clear();
    engine->stop();
    EXPECT_TRUE(inOrder(journal->calls(), {"timeline.stop", "timeline.destroyed"}));
    EXPECT_EQ(engine->timelineManager(), nullptr);
    ASSERT_TRUE(engine->start());
    // The second start calls the factory again instead of reviving the old manager, which was
    // destroyed at the stop.
    EXPECT_EQ(timelinesMade, 2);
}

TEST_F(EngineManagersTest, TimelinesDisabledOrUnconfigurableLeaveNoManager) {
    struct Case {
        bool enabled;
        bool configureResult;
        int made;
        size_t disabledLines;
    };
    // When timelines are disabled the factory is not called at all. When configure fails, one
    // manager is made and thrown away without being started.
    for (const Case &c : {Case{false, true, 0, 1}, Case{true, false, 1, 0}}) {
        SCOPED_TRACE(c.enabled);
        journal->clear();
        logger.clear();
        timelinesMade = 0;
        policy.json["timelines"] = {{"enabled", c.enabled}};
        timelineGiven->configureResult = c.configureResult;
        makeEngine(wiredFactories());
        ASSERT_TRUE(apply());
        ASSERT_TRUE(engine->start());
        EXPECT_EQ(timelinesMade, c.made);
        EXPECT_EQ(engine->timelineManager(), nullptr);
        EXPECT_EQ(journal->count("timeline.start"), 0u);
        // Read while the engine is still running, so a manager that failed to configure has to be
        // destroyed during the start itself, not at the stop.
        EXPECT_EQ(journal->count("timeline.destroyed"), static_cast<size_t>(c.made));
        EXPECT_EQ(logger.count("timeline recording has been disabled"), c.disabledLines);
        // The pass has to skip grooming when there is no manager to call.
        housekeep();
        EXPECT_EQ(journal->count("timeline.groomEvents"), 0u);
        engine->stop();
        engine->performCleanup();
        engine.reset();
    }
}

TEST_F(EngineManagersTest, HousekeepingGroomsAndRunsDiscoveryAtTheirIntervals) {
    makeEngine(wiredFactories());
    ASSERT_TRUE(apply());
    ASSERT_TRUE(engine->start());
    journal->clear();
    housekeep();
    // Both jobs are due on the first pass, and ElementsAre fixes their order and rules out other
    // calls.
    EXPECT_THAT(journal->calls(), ElementsAre("timeline.groomEvents", "discovery.performHouseKeeping"));
    // Both intervals (5 s and 10 s) are far from over on the second pass.
    housekeep();
    // Still the two calls of the first pass, so the second added none.
    EXPECT_EQ(journal->calls().size(), 2u);
}

TEST_F(EngineManagersTest, MissingManagersAreLoggedOnceAndSkipped) {
    struct Case {
        const char *name;
        EngineFactories factories;
    };
    EngineFactories nullMakers;
    // A maker that returns null has to be treated like one that was never set.
    nullMakers.makeDiscoveryManager = [] { return nullptr; };
    nullMakers.makeTimelineManager = [] { return nullptr; };
    for (Case &c : std::vector<Case>{{"empty makers", EngineFactories{}}, {"makers giving nothing", nullMakers}}) {
        SCOPED_TRACE(c.name);
        logger.clear();
        makeEngine(c.factories);
        EXPECT_EQ(logger.count(kNoDiscovery), 1u);
        EXPECT_EQ(engine->discoveryManager(), nullptr);
        ASSERT_TRUE(apply());
        ASSERT_TRUE(engine->start());
        EXPECT_EQ(logger.count(kNoTimelines), 1u);
        // The line was already written at initialisation; the start must not repeat it.
        EXPECT_EQ(logger.count(kNoDiscovery), 1u);
        // The policy does enable discovery here, so a missing manager must not be reported as one
        // that was switched off.
        EXPECT_EQ(logger.count("discovery has been disabled"), 0u);
        housekeep();
        engine->stop();
        engine->performCleanup();
        engine.reset();
        // Housekeeping and closing down ran without a manager and did not log its absence again.
        EXPECT_EQ(logger.count(kNoTimelines), 1u);
    }
    // The fixture's doubles are wired into neither engine, so an entry here would mean that one
    // had been reached some other way.
    EXPECT_EQ(journal->calls().size(), 0u);
}

} // namespace
