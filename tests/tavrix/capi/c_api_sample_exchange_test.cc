// Named so that it runs after the lifecycle tests, which need to be the
// first library users of their process.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_device_doubles.h"
#include "support/host_callback_recorder.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

// Answers 3 for operation 1 and 0 for the rest. The tests then pass 3 as the second argument of
// the read and write calls, so this answer is the instance the open device goes by.
int32_t hostControl(uint16_t, uint16_t, int32_t operation, intptr_t) { return operation == 1 ? 3 : 0; }

class CApiSampleExchangeTest : public ::testing::Test {
protected:
    // The factories provider has to be in place before start() initializes the library. It
    // captures the fixture, so it must not outlive it.
    void SetUp() override {
        HostCallbackRecorder::instance().install();
        setEngineFactoriesProvider([this] {
            EngineFactories factories;
            makers.install(factories);
            return factories;
        });
        // Changes the policy before start() turns it into text; a later change would not reach the
        // engine.
        policy.json["audio"] = {{"hardwareEnabled", false}};
    }
    // Shutdown comes first, while the provider and the callbacks still exist.
    void TearDown() override {
        tavrixShutdown();
        setEngineFactoriesProvider(nullptr);
        tavrixRegisterEventCallbacks(nullptr);
    }
    Engine &start() {
        const std::string policyText = policy.text();
        const std::string identityText = policy.identityText();
        EXPECT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
        EXPECT_EQ(tavrixStart(), 0);
        return *LibraryFrame::instance().engine.load();
    }

    TestEnginePolicy policy;
    AudioDeviceMakers makers;
};

// The buffer and the count are usable, which leaves the missing initialization as the reason for
// -2.
TEST_F(CApiSampleExchangeTest, BothCallsNeedAnInitializedLibrary) {
    int16_t buffer[2] = {};
    EXPECT_EQ(tavrixAudioDeviceReadBuffer(1, 1, buffer, 2), -2);
    EXPECT_EQ(tavrixAudioDeviceWriteBuffer(1, 1, buffer, 2), -2);
}

TEST_F(CApiSampleExchangeTest, WrittenSamplesReachTheSubscribedTargetOnEngineMainQ) {
    Engine &engine = start();
    const int32_t id = engine.audioDeviceRegister(R"({"direction":1,"samplingRate":16000,"channels":1})", &hostControl);
    ASSERT_GT(id, 0);
    CaptureTargetDouble target;
    std::thread::id mainQThread;
    AudioInput *input = nullptr;
    // submitAndWait returns after the work has run, so the locals captured by reference are set
    // and still alive.
    ASSERT_TRUE(engine.engineMainQ().submitAndWait("test", [&] {
        mainQThread = std::this_thread::get_id();
        input = engine.createAudioInput(id);
        engine.subscribeToAudioInput(input, &target);
    }));
    ASSERT_NE(input, nullptr);

    const int16_t samples[4] = {1, -2, 3, -4};
    EXPECT_EQ(tavrixAudioDeviceWriteBuffer(static_cast<int16_t>(id), 3, samples, 4), 0);
    // Delivery runs on another thread after the write has returned, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return target.samples().size() == 4; }));
    EXPECT_EQ(target.samples(), (std::vector<int16_t>{1, -2, 3, -4}));
    EXPECT_EQ(target.deliveryThread, mainQThread);
    EXPECT_EQ(tavrixAudioDeviceWriteBuffer(static_cast<int16_t>(id), 3, nullptr, 4), -1);

    // The engine was given a pointer to target, so it is unsubscribed before the local goes out of
    // scope, and before the input is released.
    engine.engineMainQ().submitAndWait("test", [&] {
        engine.unsubscribeFromAudioInput(input, &target);
        engine.releaseAudioInput(input);
    });
}

TEST_F(CApiSampleExchangeTest, ReadingAnUnknownInstanceGivesMinusFive) {
    Engine &engine = start();
    int16_t buffer[8] = {};
    // Nothing is registered as 42; with the library initialized this is -5 and not -2.
    EXPECT_EQ(tavrixAudioDeviceReadBuffer(42, 1, buffer, 8), -5);
    const int32_t id = engine.audioDeviceRegister(R"({"direction":2,"samplingRate":16000,"channels":2})", &hostControl);
    AudioOutput *output = nullptr;
    engine.engineMainQ().submitAndWait("test", [&] { output = engine.createAudioOutput(id); });
    ASSERT_NE(output, nullptr);
    // The result is the number of samples read. The buffer started as zeros, so an 8 in its last
    // place shows that it was filled to the end.
    EXPECT_EQ(tavrixAudioDeviceReadBuffer(static_cast<int16_t>(id), 3, buffer, 8), 8);
    EXPECT_EQ(buffer[7], 8);
    // Another instance of the same device is not open.
    EXPECT_EQ(tavrixAudioDeviceReadBuffer(static_cast<int16_t>(id), 4, buffer, 8), -5);
    engine.engineMainQ().submitAndWait("test", [&] { engine.releaseAudioOutput(output); });
}

}  // namespace
