#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/call_journal.h"
#include "support/recording_logger.h"
#include "support/recording_timeline_manager.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "tavrix/engine/engine.h"

// An engine in a temporary data directory with a recording timeline manager
// and no discovery. Housekeeping passes are run by hand (the timer's interval
// is far beyond any test), so a test decides exactly when each pass happens.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        policy.useDirectoryWithManualHousekeeping(dir.path());
        policy.json["timelines"] = {{"enabled", true}};
    }

    void TearDown() override { destroyEngine(); }

    // Makes, initialises and configures a new engine; false when the policy
    // is refused.
    bool makeEngine() {
        destroyEngine();
        EngineFactories factories;
        factories.makeTimelineManager = [this]() -> std::unique_ptr<ITimelineManager> {
            return std::make_unique<RecordingTimelineManager>(journal, timelineGiven);
        };
        engine = std::make_unique<Engine>(std::move(factories));
        if (!engine->performInitialization()) return false;
        engine->setUserIdentity(policy.identityText().c_str());
        return engine->setPolicy(policy.text().c_str());
    }

    void destroyEngine() {
        if (engine == nullptr) return;
        engine->stop();
        engine->performCleanup();
        engine.reset();
    }

    void housekeep() {
        ASSERT_TRUE(engine->engineMainQ().submitAndWait("performHousekeeping", [this] { engine->performHousekeeping(); }));
    }

    // Returns once every task queued on slowIo before it has run.
    void drainSlowIo() { ASSERT_TRUE(engine->slowIo().submitAndWait("drainSlowIo", [] {})); }

    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    std::shared_ptr<RecordingTimelineManager::Given> timelineGiven = std::make_shared<RecordingTimelineManager::Given>();
    std::unique_ptr<Engine> engine;
};
