/*
 * Runs the application speaker and microphone, whose device side is a control callback supplied by
 * a host program, against a started engine. The test plays the host: it calls readBuffer and
 * writeBuffer and records the requests that reach the callback, where 3 asks for a start, 4 for a
 * stop and 2 destroys the instance. Sources and targets are changed on the engine's main queue,
 * where the mix is also made, so a reader on another thread waits for that queue.
 */
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_device_doubles.h"
#include "support/audio_source_double.h"
#include "support/engine_group_fixture.h"
#include "support/test_gate.h"
#include "tavrix/audio/application_microphone.h"
#include "tavrix/audio/application_speaker.h"

namespace {

// What the host's control function was asked, in order, and what it answers
// to a start request.
std::mutex controlMutex;
// Guarded by controlMutex together with startAnswer, since requests can come from the test thread
// as well as from the engine's main thread.
std::vector<int32_t> controlRequests;
int32_t startAnswer = 0;

// Devices take a plain function pointer, so what this function records has to live at namespace
// scope.
int32_t hostControl(uint16_t, uint16_t, int32_t request, intptr_t) {
    std::lock_guard<std::mutex> lock(controlMutex);
    controlRequests.push_back(request);
    // Only a start can be refused, by a nonzero startAnswer; other requests are answered with 0.
    return request == 3 ? startAnswer : 0;
}

// Returns a copy made under the lock, so callers can compare it while further requests arrive.
std::vector<int32_t> requests() {
    std::lock_guard<std::mutex> lock(controlMutex);
    return controlRequests;
}

// Application devices on a started engine whose internal format is 8000 Hz
// mono; the devices are made by hand, as the engine's makers would.
class ApplicationDevicesTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
        startEngine(false);
        {
            // These globals outlive a test, so the record and the answer are reset for each one.
            std::lock_guard<std::mutex> lock(controlMutex);
            controlRequests.clear();
            startAnswer = 0;
        }
        // Full level on both sides without boost, so the source's value 321 reaches the mix
        // unchanged.
        source.setLevels(false, 100, 100, 0);
    }
    // The caller owns the reference taken here and must release it.
    template <class T> T *make(int32_t rate, int32_t channels) {
        T *device = new T;
        device->addRef();
        device->setEngine(engine.get());
        device->setEngineFormat(8000, 1);
        device->setSamplingRate(rate);
        device->setChannels(channels);
        device->setBufferMs(0);
        device->setDeviceId(3);
        device->setInstanceId(9);
        device->setDeviceCtlFunc(&hostControl);
        return device;
    }

    // Delivers up to 100000 samples per poll, far more than a block here asks for, so the mix is
    // never padded.
    AudioSourceDouble source{321, 100000};
};

TEST_F(ApplicationDevicesTest, AReaderGetsTheMixMadeOnTheEngineQueue) {
    ApplicationSpeaker *speaker = make<ApplicationSpeaker>(8000, 1);
    onMain([&] { speaker->addSource(&source); });
    std::vector<int16_t> buffer(160, 0);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 160), 160u);
    EXPECT_EQ(buffer[0], 321);
    EXPECT_EQ(buffer[159], 321);
    // Adding the source has started the device, and reading sends no further request.
    EXPECT_EQ(requests(), std::vector<int32_t>{3});

    onMain([&] {
        speaker->removeSource(&source);
        speaker->stop();
    });
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 160), 0u);
    speaker->release();
    // Stop, then on destruction stop again and destroy the instance.
    EXPECT_EQ(requests(), (std::vector<int32_t>{3, 4, 4, 2}));
}

TEST_F(ApplicationDevicesTest, AStopReleasesABlockedReaderAndLeavesItsBufferAlone) {
    ApplicationSpeaker *speaker = make<ApplicationSpeaker>(8000, 1);
    onMain([&] { speaker->addSource(&source); });
    TestGate gate;
    // Occupies the main queue, so the mix that readBuffer asks for cannot run. Waiting until the
    // task has been entered makes sure the queue is held before the reader starts.
    engine->engineMainQ().submit("hold", [&gate] { gate.pass(); });
    gate.waitEntered();

    std::vector<int16_t> buffer(160, -7);
    // A value readBuffer would not return, so the 0 below must come from the call. Reading it is
    // fine after the join.
    uint32_t read = 999;
    std::thread reader([&] { read = speaker->readBuffer(buffer.data(), 160); });
    speaker->stopDevice();  // the host's own thread may stop it any time
    reader.join();
    EXPECT_EQ(read, 0u);
    // Opened only after the reader has returned. A mix written straight into the caller's buffer
    // would now overwrite the -7 values.
    gate.open();
    settle();  // the held mix runs now, into the speaker's own block
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), -7), 160);
    onMain([&] { speaker->removeSource(&source); });
    speaker->release();
}

TEST_F(ApplicationDevicesTest, ARefusedStartLeavesTheSpeakerSilent) {
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        // Has to be set before addSource, which sends the start request.
        startAnswer = 1;
    }
    ApplicationSpeaker *speaker = make<ApplicationSpeaker>(8000, 1);
    onMain([&] { speaker->addSource(&source); });
    std::vector<int16_t> buffer(160, -7);
    EXPECT_EQ(speaker->readBuffer(buffer.data(), 160), 0u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), -7), 160);
    onMain([&] { speaker->removeSource(&source); });
    speaker->release();
}

TEST_F(ApplicationDevicesTest, AMicrophoneConvertsTheHostFormatBeforeItsTargets) {
    ApplicationMicrophone *microphone = make<ApplicationMicrophone>(8000, 2);
    CaptureTargetDouble target;
    bool added = false;
    bool failed = false;
    onMain([&] { microphone->subscribe(&target, &added, &failed); });
    ASSERT_TRUE(microphone->start());
    std::vector<int16_t> stereo(320);
    for (size_t i = 0; i < stereo.size(); i += 2) {
        stereo[i] = 100;
        stereo[i + 1] = 300;
    }
    // The 320 interleaved samples are 160 stereo frames. Each frame is averaged into one mono
    // sample, (100 + 300) / 2 = 200, so the target sees 160 samples.
    onMain([&] { EXPECT_EQ(microphone->writeBuffer(stereo.data(), 320), 320u); });
    settle();
    const std::vector<int16_t> seen = target.samples();
    ASSERT_EQ(seen.size(), 160u);
    EXPECT_EQ(seen[0], 200);
    onMain([&] {
        microphone->unsubscribeAll();
        microphone->stop();
    });
    microphone->release();
    EXPECT_EQ(requests(), (std::vector<int32_t>{3, 4, 4, 2}));
}

TEST_F(ApplicationDevicesTest, DevicesWithoutAControlFunctionCannotStart) {
    ApplicationSpeaker *speaker = make<ApplicationSpeaker>(8000, 1);
    ApplicationMicrophone *microphone = make<ApplicationMicrophone>(8000, 1);
    speaker->setDeviceCtlFunc(nullptr);
    microphone->setDeviceCtlFunc(nullptr);
    EXPECT_FALSE(speaker->startDevice());
    EXPECT_FALSE(microphone->start());
    speaker->release();
    microphone->release();
    // Checked after both releases: without a control function, destruction sends no request
    // either.
    EXPECT_TRUE(requests().empty());
}

} // namespace
