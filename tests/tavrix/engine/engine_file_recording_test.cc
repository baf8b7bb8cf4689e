// File recordings of the Engine: begin and end on engineMainQ, refused
// requests, the engine's stop, and the two exports. Named so that its
// library tests run after the lifecycle tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/recording_double.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"

namespace {

constexpr const char *kRequest = R"({"id":"r1","fileName":"/tmp/r1.wav","maxMs":5000})";

// The requests in these tests name no input device, so they get the entry marked isDefault. The
// explicit json::array() keeps the single device inside a list.
nlohmann::json defaultInputDevices() {
    return {{"inputs", nlohmann::json::array({{{"name", "mic"}, {"id", "hw1"}, {"isDefault", true}}})}};
}

class EngineFileRecordingTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        policy.json["namedAudioDevices"] = defaultInputDevices();
        // With no closing delay, an input that loses its last user is closed by the time the queue
        // has settled. The checks on openAudioInputKeys() right after an end rely on this.
        policy.json["internals"]["delayedMicrophoneClosureSecs"] = 0;
        // The lambda reads withRecordingMaker when the engine is started, not here, so a test can
        // still clear the flag between SetUp and startEngine().
        prepareFactories = [this](EngineFactories &factories) {
            makers.install(factories);
            if (withRecordingMaker) recordings.install(factories);
        };
    }
    // The begin and end requests come from apiCallQ; the test thread stands
    // in for it.
    void begin(const char *json) {
        // The request is only queued by this call. Settling afterwards lets the tests look at
        // traces, events and log lines without polling.
        engine->beginFileRecording(json);
        settle();
    }
    void end(const char *id) {
        engine->endFileRecording(id);
        settle();
    }
    std::vector<std::string> ids() {
        std::vector<std::string> result;
        // Recordings come and go on the main queue, so the ids are read there too; onMain() has
        // run the lambda by the time result is returned.
        onMain([&] { result = engine->fileRecordingIds(); });
        return result;
    }
    size_t events(const std::string &name, const std::string &id) {
        // Matches the whole log text including the detail '{}', for example
        // "onAudioRecordingStarted recording 'r1', '{}'". An event logged with another detail
        // would therefore count as zero.
        return logger.count(name + " recording '" + id + "', '{}'");
    }
    size_t errors(const std::string &text) {
        size_t n = 0;
        // Only lines logged at level 1 count, so the same text at another level does not satisfy
        // an expected error.
        for (const auto &line : logger.linesContaining(text)) n += line.level == 1 ? 1 : 0;
        return n;
    }

    AudioDeviceMakers makers;
    RecordingDoubles recordings;
    bool withRecordingMaker = true;
};

// Follows one request all the way: the input is opened, the recording is created on it with the
// requested name and limit, it is started once and subscribed, and only then do the id and the
// started event show.
TEST_F(EngineFileRecordingTest, BeginSubscribesTheRecordingToTheDefaultInput) {
    startEngine();
    begin(kRequest);
    ASSERT_EQ(recordings.traces.size(), 1u);
    ASSERT_EQ(makers.microphones.size(), 1u);
    const auto &trace = *recordings.traces[0];
    MicrophoneDouble *microphone = makers.microphones[0];
    EXPECT_EQ(trace.input, microphone);
    EXPECT_EQ(trace.fileName, "/tmp/r1.wav");
    EXPECT_EQ(trace.maxMs, 5000u);
    EXPECT_EQ(trace.starts, 1);
    EXPECT_TRUE(trace.subscribed);
    onMain([&] {
        EXPECT_TRUE(microphone->running);
        EXPECT_EQ(microphone->targets.size(), 1u);
    });
    EXPECT_EQ(ids(), std::vector<std::string>{"r1"});
    EXPECT_EQ(events("onAudioRecordingStarted", "r1"), 1u);
    EXPECT_EQ(events("onAudioRecordingFailed", "r1"), 0u);
}

TEST_F(EngineFileRecordingTest, EndStopsTheRecordingAndReleasesItsInput) {
    startEngine();
    begin(kRequest);
    ASSERT_EQ(recordings.traces.size(), 1u);
    end("r1");
    // The trace outlives the recording it describes, which is why destroyed can be read after the
    // engine has let the recording go.
    const auto &trace = *recordings.traces[0];
    EXPECT_EQ(trace.stops, 1);
    EXPECT_TRUE(trace.destroyed);
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
    onMain([&] { EXPECT_FALSE(makers.microphones[0]->running); });
    EXPECT_EQ(events("onAudioRecordingEnded", "r1"), 1u);

    // A second end, and the end of an id never begun, do nothing.
    end("r1");
    end("unknown");
    EXPECT_EQ(trace.stops, 1);
    EXPECT_EQ(events("onAudioRecordingEnded", "r1"), 1u);
    EXPECT_TRUE(logger.linesContaining("onAudioRecordingEnded recording 'unknown'").empty());
}

TEST_F(EngineFileRecordingTest, RefusedRequestsRaiseFailureAndHoldNothing) {
    struct Case {
        const char *name;
        const char *json;
        std::string failedId;
        const char *errorLine;
    };
    // The failure event carries whatever id could be read. A request without a file name still
    // yields "r2", while the null text, the broken JSON and the numeric id 7 all give an empty id.
    const std::vector<Case> cases = {
        {"null text", nullptr, "", "beginFileRecording/cannot read the recording request"},
        {"not JSON", "{", "", "beginFileRecording/cannot read the recording request"},
        {"no file name", R"({"id":"r2"})", "r2", "beginFileRecording/cannot read the recording request"},
        {"id not text", R"({"id":7,"fileName":"f.wav"})", "", "beginFileRecording/cannot read the recording request"},
    };
    startEngine();
    for (const Case &c : cases) {
        // Clearing per case keeps the counts below at one each; three of the four cases would
        // otherwise add up under the same empty id.
        logger.clear();
        begin(c.json);
        EXPECT_EQ(errors(c.errorLine), 1u) << c.name;
        EXPECT_EQ(events("onAudioRecordingFailed", c.failedId), 1u) << c.name;
    }
    EXPECT_TRUE(recordings.traces.empty());
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
}

TEST_F(EngineFileRecordingTest, AnIdInUseIsRefusedAndTheFirstRecordingGoesOn) {
    startEngine();
    begin(kRequest);
    // The second request differs in its file name, so it is refused for its id alone. The failure
    // event names r1 although the first r1 is still recording, so that event does not mean the
    // running one has ended.
    begin(R"({"id":"r1","fileName":"/tmp/other.wav"})");
    EXPECT_EQ(errors("beginFileRecording/recording 'r1' is already in progress"), 1u);
    EXPECT_EQ(events("onAudioRecordingFailed", "r1"), 1u);
    ASSERT_EQ(recordings.traces.size(), 1u);
    EXPECT_EQ(recordings.traces[0]->stops, 0);
    EXPECT_TRUE(recordings.traces[0]->subscribed);
    // A use count of 1 shows that the refused request left no extra hold on the microphone, which
    // would keep it open after r1 ends.
    onMain([&] { EXPECT_EQ(makers.microphones[0]->getUseCount(), 1); });
    EXPECT_EQ(ids(), std::vector<std::string>{"r1"});
}

TEST_F(EngineFileRecordingTest, ARecordingThatDoesNotStartFailsAndFreesItsId) {
    recordings.startResult = false;
    startEngine();
    begin(kRequest);
    EXPECT_EQ(events("onAudioRecordingFailed", "r1"), 1u);
    EXPECT_EQ(events("onAudioRecordingStarted", "r1"), 0u);
    ASSERT_EQ(recordings.traces.size(), 1u);
    EXPECT_TRUE(recordings.traces[0]->destroyed);
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(engine->openAudioInputKeys().empty());

    recordings.startResult = true;
    // Reusing the id r1 proves that the failed start released it; a leftover entry would make this
    // request fail as already in progress.
    begin(kRequest);
    EXPECT_EQ(events("onAudioRecordingStarted", "r1"), 1u);
}

TEST_F(EngineFileRecordingTest, WithoutMakerOrInputNothingIsRecorded) {
    withRecordingMaker = false;
    startEngine();
    begin(kRequest);
    EXPECT_EQ(errors("beginFileRecording/this build cannot record 'r1'"), 1u);
    EXPECT_EQ(events("onAudioRecordingFailed", "r1"), 1u);
    EXPECT_TRUE(engine->openAudioInputKeys().empty());

    // No input: only the error line, no event.
    policy.json.erase("namedAudioDevices");
    // Dropping the named devices and the native ones together leaves the engine with no input to
    // open. The policy and the factories are taken up at start, so the engine is torn down
    // completely and started anew.
    makers.withNative = false;
    engine->stop();
    engine->performCleanup();
    engine.reset();
    withRecordingMaker = true;
    logger.clear();
    startEngine();
    begin(kRequest);
    EXPECT_EQ(errors("cannot create audio device for recording"), 1u);
    // The shortened text matches the started, failed and ended events alike, so one check rules
    // out all three.
    EXPECT_TRUE(logger.linesContaining("onAudioRecording").empty());
    EXPECT_TRUE(recordings.traces.empty());
}

TEST_F(EngineFileRecordingTest, TheEngineStopEndsRunningRecordings) {
    startEngine();
    begin(kRequest);
    ASSERT_EQ(recordings.traces.size(), 1u);
    engine->stop();
    EXPECT_EQ(recordings.traces[0]->stops, 1);
    EXPECT_TRUE(recordings.traces[0]->destroyed);
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
    // Read directly instead of through onMain(), because stop() has returned and the engine no
    // longer works on the microphone.
    EXPECT_FALSE(makers.microphones[0]->running);
    EXPECT_EQ(logger.count("endAllFileRecordings ending recording 'r1'"), 1u);
}

// ---- the exports ----

class CApiFileRecordingTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        policy.json["namedAudioDevices"] = defaultInputDevices();
        // The provider builds a new factory set on every call, but all sets lead to the same
        // makers and recordings, so the test can inspect what the library's engine created.
        setEngineFactoriesProvider([this] {
            EngineFactories factories;
            makers.install(factories);
            recordings.install(factories);
            return factories;
        });
    }
    // Runs before the fixture's members are destroyed, so the library is taken down while the
    // doubles that the provider refers to still exist.
    void TearDown() override {
        LibraryFixture::TearDown();
    }

    TestEnginePolicy policy;
    AudioDeviceMakers makers;
    RecordingDoubles recordings;
};

// Steps through the library's states: both exports return -2 before initialisation, -5 once
// initialised but not started, and 0 when the engine is running.
TEST_F(CApiFileRecordingTest, GuardsThenQueuedToTheEngine) {
    EXPECT_EQ(tavrixBeginFileRecording(kRequest), -2);
    EXPECT_EQ(tavrixEndFileRecording("r1"), -2);
    const std::string policyText = policy.text();
    const std::string identityText = policy.identityText();
    ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    EXPECT_EQ(tavrixBeginFileRecording(kRequest), -5);
    EXPECT_EQ(tavrixEndFileRecording("r1"), -5);
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("not started in tavrixEndFileRecording") == 1; }));

    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_TRUE(HostCallbackRecorder::instance().waitForEvents(1));  // onEngineStarted
    EXPECT_EQ(tavrixBeginFileRecording(kRequest), 0);
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("onAudioRecordingStarted recording 'r1'") == 1; }));
    EXPECT_EQ(HostLogLines::containing(std::string("tavrixBeginFileRecording(") + kRequest + ")"), 1u);
    // A result of 0 only means that the request was queued. The null text is accepted here and is
    // reported later as an unreadable request in the log.
    EXPECT_EQ(tavrixBeginFileRecording(nullptr), 0);
    EXPECT_EQ(tavrixEndFileRecording("r1"), 0);
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("onAudioRecordingEnded recording 'r1'") == 1; }));
    // No wait is needed for this line: the null request was queued ahead of the end whose event
    // has just been seen.
    EXPECT_EQ(HostLogLines::containing("beginFileRecording/cannot read the recording request"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixEndFileRecording(r1)"), 1u);
    EXPECT_EQ(tavrixEndFileRecording(nullptr), 0);
}

TEST_F(CApiFileRecordingTest, EngineNotificationsFromARecordingReachTheHost) {
    constexpr size_t kAudioDeviceEventSlot = 69;
    // The recording double raises this text when it starts. It must reach the host callback once
    // and unchanged, which covers the route from a recording through the engine's notifications to
    // the C interface.
    recordings.deviceEventOnStart = R"({"power":0.25})";
    const std::string policyText = policy.text();
    const std::string identityText = policy.identityText();
    ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    ASSERT_TRUE(HostCallbackRecorder::instance().waitForEvents(1));  // onEngineStarted
    ASSERT_EQ(tavrixBeginFileRecording(kRequest), 0);
    EXPECT_TRUE(waitUntil(
        [] { return !HostCallbackRecorder::instance().eventsOfSlot(kAudioDeviceEventSlot).empty(); }));
    const auto events = HostCallbackRecorder::instance().eventsOfSlot(kAudioDeviceEventSlot);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].texts, std::vector<std::string>{R"({"power":0.25})"});
    EXPECT_EQ(tavrixEndFileRecording("r1"), 0);
}

}  // namespace
