/*
 * Drives the engine's opening, sharing, starting, stopping and release of audio inputs and
 * outputs, and the host calls that read and write application devices. The first fixture gives the
 * engine makers that build doubles and record them, so a test acts through the engine and then
 * reads the doubles' flags and counters and the log. An input goes through create, subscribe,
 * unsubscribe and release, calls made through onMain. A manual clock times the delayed closure of
 * an unused input. The last fixture uses real file inputs and checks their share of a common load
 * budget.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/test_certificates.h"
#include "tavrix/audio/file_load_budget.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/engine/audio_device_makers.h"

namespace {

// Registry ids with the policy below: the five named inputs take 1 to 5 (4 is
// the default input), the built-in output 6.
constexpr int32_t kInputDevice = 5;
constexpr int32_t kDefaultInput = 4;
constexpr int32_t kBuiltInOutput = 6;

// Answers operation 1 with an instance number and other operations with 0. The engine takes that
// number as the device's instance, hence the 7 in the keys and host calls below.
std::atomic<int32_t> nextInstance{7};
int32_t hostControl(uint16_t, uint16_t, int32_t operation, intptr_t) { return operation == 1 ? nextInstance.load() : 0; }
int32_t refusingControl(uint16_t, uint16_t, int32_t, intptr_t) { return 0; }

// Mirrors the engine's key for an open device: the device id above the low 16 bits, the instance
// within them. Device 5, instance 0 gives 5 << 16, or 327680. The instance must be from 0 to
// 65535, or it would run into the device bits.
uint64_t keyOf(int32_t deviceId, int32_t instanceId) {
    return (static_cast<uint64_t>(deviceId) << 16) | static_cast<uint64_t>(instanceId);
}

// Fixture whose devices are doubles from makers. Tests may still change the policy or the makers
// until they call start, which builds the engine from them.
class EngineAudioIoTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        nlohmann::json inputs = nlohmann::json::array();
        for (int i = 1; i <= 5; ++i) {
            inputs.push_back({{"name", "mic" + std::to_string(i)}, {"id", "hw" + std::to_string(i)},
                              {"isDefault", i == kDefaultInput}});
        }
        policy.json["namedAudioDevices"] = {{"inputs", inputs}};
        prepareFactories = [this](EngineFactories &factories) { makers.install(factories); };
    }
    // Takes the closure delay in seconds, with 0 for none. The manual clock goes in after
    // startEngine because it is set on the engine itself, and before a test unsubscribes, so each
    // delay is measured on it.
    void start(int32_t closureSecs) {
        policy.json["internals"]["delayedMicrophoneClosureSecs"] = closureSecs;
        startEngine();
        onMain([this] { engine->setMicrophoneClosureClock(&clock); });
    }
    // onMain has to finish the call before it returns, since the lambda writes to a local by
    // reference. Each input obtained here counts as one use and needs its own releaseInput.
    AudioInput *createInput(int32_t deviceId) {
        AudioInput *input = nullptr;
        onMain([&] { input = engine->createAudioInput(deviceId); });
        return input;
    }
    AudioOutput *createOutput(int32_t deviceId) {
        AudioOutput *output = nullptr;
        onMain([&] { output = engine->createAudioOutput(deviceId); });
        return output;
    }
    bool subscribe(AudioInput *input, CaptureTargetDouble &target) {
        bool result = false;
        onMain([&] { result = engine->subscribeToAudioInput(input, &target); });
        return result;
    }
    void unsubscribe(AudioInput *input, CaptureTargetDouble &target) {
        onMain([&] { engine->unsubscribeFromAudioInput(input, &target); });
    }
    void releaseInput(AudioInput *input) {
        onMain([&] { engine->releaseAudioInput(input); });
    }
    void housekeep() {
        onMain([this] { engine->performHousekeeping(); });
    }
    size_t errorLines(const std::string &text) {
        size_t n = 0;
        for (const auto &line : logger.linesContaining(text)) n += line.level == 1 ? 1 : 0;
        return n;
    }

    // Keeps a reference to each double it made, so tests can read one after the engine has
    // released it.
    AudioDeviceMakers makers;
    CaptureTargetDouble groupA;
    CaptureTargetDouble groupB;
};

// Creating the same device twice returns one object with a use count of 2. Unsubscribing and
// releasing the first user must leave it running for the second; the last pair stops it and
// removes its key.
TEST_F(EngineAudioIoTest, TwoUsersOfOneDeviceShareAnInputUntilTheLastRelease) {
    start(0);
    AudioInput *first = createInput(kInputDevice);
    AudioInput *second = createInput(kInputDevice);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    ASSERT_EQ(makers.microphones.size(), 1u);
    MicrophoneDouble &mic = *makers.microphones[0];
    EXPECT_EQ(mic.getUseCount(), 2);
    EXPECT_EQ(mic.engine, engine.get());
    EXPECT_EQ(mic.getDeviceId(), kInputDevice);
    EXPECT_STREQ(mic.getHardwareId(), "hw5");

    ASSERT_TRUE(subscribe(first, groupA));
    ASSERT_TRUE(subscribe(second, groupB));
    EXPECT_EQ(mic.starts, 1);

    unsubscribe(first, groupA);
    releaseInput(first);
    EXPECT_TRUE(mic.running);
    EXPECT_EQ(engine->openAudioInputKeys(), std::vector<uint64_t>{keyOf(kInputDevice, 0)});

    unsubscribe(second, groupB);
    releaseInput(second);
    EXPECT_FALSE(mic.running);
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
    EXPECT_EQ(mic.getUseCount(), 0);
    // Only the makers' own reference is left.
    EXPECT_EQ(mic.getRefCount(), 1);
}

// The 15 s delay ends at exactly 15,000 ms: housekeeping at 14,999 leaves the input running, and
// the next pass 1 ms later stops it. The deadline is checked in performHousekeeping, hence the
// housekeep call after each clock step.
TEST_F(EngineAudioIoTest, DelayedClosureStopsAtTheFirstHousekeepingPastTheDeadline) {
    start(15);
    AudioInput *input = createInput(kInputDevice);
    MicrophoneDouble &mic = *makers.microphones.at(0);
    ASSERT_TRUE(subscribe(input, groupA));
    unsubscribe(input, groupA);
    EXPECT_TRUE(mic.running);

    clock.advanceMs(14999);
    housekeep();
    EXPECT_TRUE(mic.running);
    clock.advanceMs(1);
    housekeep();
    EXPECT_FALSE(mic.running);
    EXPECT_EQ(logger.linesContaining("checkOnDelayedAudioInputs stopping").size(), 1u);
    // Stopped, but still open for its user.
    EXPECT_EQ(engine->openAudioInputKeys().size(), 1u);
    releaseInput(input);
}

TEST_F(EngineAudioIoTest, ANewFirstTargetWithinTheDelayKeepsTheInputRunning) {
    start(15);
    AudioInput *input = createInput(kInputDevice);
    MicrophoneDouble &mic = *makers.microphones.at(0);
    ASSERT_TRUE(subscribe(input, groupA));
    unsubscribe(input, groupA);
    clock.advanceMs(10000);
    // Subscribing at 10,000 ms cancels the pending closure. At 20,000 ms, past the first deadline
    // of 15,000, housekeeping finds nothing to stop, and a stop count of 0 shows the input was not
    // restarted in between.
    ASSERT_TRUE(subscribe(input, groupB));
    clock.advanceMs(10000);
    housekeep();
    EXPECT_TRUE(mic.running);
    EXPECT_EQ(mic.stops, 0);
    // A second delay restarts from its own moment.
    unsubscribe(input, groupB);
    // The second unsubscribe came at 20,000 ms, so its deadline is 35,000; at 34,000 the input
    // still has to run.
    clock.advanceMs(14000);
    housekeep();
    EXPECT_TRUE(mic.running);
    releaseInput(input);
}

TEST_F(EngineAudioIoTest, WithoutADelayTheLastTargetStopsTheInputAtOnce) {
    start(0);
    AudioInput *input = createInput(kInputDevice);
    MicrophoneDouble &mic = *makers.microphones.at(0);
    ASSERT_TRUE(subscribe(input, groupA));
    unsubscribe(input, groupA);
    EXPECT_FALSE(mic.running);
    EXPECT_EQ(logger.count("unsubscribeFromAudioInput closing microphone"), 1u);
    releaseInput(input);
}

TEST_F(EngineAudioIoTest, TheEngineStopClosesDelayedInputsAndStopsOpenDevices) {
    start(15);
    AudioInput *input = createInput(kInputDevice);
    AudioOutput *output = createOutput(kBuiltInOutput);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(subscribe(input, groupA));
    unsubscribe(input, groupA);
    // The clock has not moved, so the input is still within its 15 s delay; stopping the engine
    // must not wait for that delay to run out.
    engine->stop();
    MicrophoneDouble &mic = *makers.microphones.at(0);
    EXPECT_FALSE(mic.running);
    EXPECT_EQ(logger.linesContaining("stopAllDelayedAudioInputs stopping").size(), 1u);
    EXPECT_EQ(makers.abstractedSpeakers.at(0)->stops, 1);
    EXPECT_EQ(logger.count("audioSystemShutdown done"), 1u);
    // Stopped, not released: their users still hold them.
    EXPECT_EQ(engine->openAudioInputKeys().size(), 1u);
    EXPECT_EQ(engine->openAudioOutputKeys().size(), 1u);
}

TEST_F(EngineAudioIoTest, CleanupWarnsAboutDevicesItsUsersStillHold) {
    struct Case {
        bool input;
        bool output;
    };
    // The four combinations show that each warning depends on its own kind of device: an open
    // microphone must not bring up the speaker warning, nor the reverse.
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const std::string speakers = "speakers are still active during deinitialize";
    const std::string microphones = "microphones are still active during deinitialize";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + std::to_string(c.output));
        logger.clear();
        start(0);
        AudioInput *input = c.input ? createInput(kInputDevice) : nullptr;
        AudioOutput *output = c.output ? createOutput(kBuiltInOutput) : nullptr;
        EXPECT_EQ(input != nullptr, c.input);
        EXPECT_EQ(output != nullptr, c.output);
        engine->stop();
        engine->performCleanup();
        // The engine is destroyed before the counts are read, so a warning repeated during
        // destruction would show up as 2.
        engine.reset();
        EXPECT_EQ(logger.count(speakers), c.output ? 1u : 0u);
        EXPECT_EQ(logger.count(microphones), c.input ? 1u : 0u);
        if (c.output) {
            EXPECT_TRUE(logger.contains(kLogWarning, "Engine", speakers));
        }
        if (c.input) {
            EXPECT_TRUE(logger.contains(kLogWarning, "Engine", microphones));
        }
    }
}

TEST_F(EngineAudioIoTest, SubscriptionsThatCannotRunAreRefused) {
    start(0);
    AudioInput *input = createInput(kInputDevice);
    MicrophoneDouble &mic = *makers.microphones.at(0);

    // An encoder of 0 makes the target invalid, and the subscription is refused. Each cause is put
    // back before the next one is set, so that each refusal has a single reason.
    groupA.requestedEncoder = 0;
    EXPECT_FALSE(subscribe(input, groupA));
    EXPECT_EQ(errorLines("subscribeToAudioInput: encoder type for target is invalid"), 1u);
    groupA.requestedEncoder = 1;

    mic.failSubscribe = true;
    EXPECT_FALSE(subscribe(input, groupA));
    EXPECT_EQ(errorLines("registerNotificationTarget failed - input subscription abandoned"), 1u);
    mic.failSubscribe = false;

    // Registration succeeds here and the start then fails, so the engine has to take the target
    // off again. The empty list proves it; a target left behind would count as a subscriber of an
    // input that is not running.
    mic.startResult = false;
    EXPECT_FALSE(subscribe(input, groupA));
    EXPECT_EQ(errorLines("subscribeToAudioInput: failed to start input, subscription rolled back"), 1u);
    EXPECT_TRUE(mic.targets.empty());
    releaseInput(input);
}

TEST_F(EngineAudioIoTest, RequestsFallBackToTheDefaultInputOrFail) {
    start(0);
    // Device 6 is the built-in output: not an input.
    AudioInput *input = createInput(kBuiltInOutput);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(errorLines("passed to createAudioInput is not an input device, trying default"), 1u);
    EXPECT_STREQ(input->getHardwareId(), ("hw" + std::to_string(kDefaultInput)).c_str());
    AudioInput *missing = createInput(999);
    EXPECT_EQ(errorLines("createAudioInput could not find device id of 999 in the registry, trying default"), 1u);
    EXPECT_STREQ(missing->getHardwareId(), "hw4");
    releaseInput(input);
    releaseInput(missing);
    // No default output is registered.
    EXPECT_EQ(createOutput(0), nullptr);
    EXPECT_EQ(errorLines("createAudioOutput could not find a device id of 0 in the registry"), 1u);
}

TEST_F(EngineAudioIoTest, TheBuiltInDeviceGivesAnAbstractedSpeakerOverANullSpeaker) {
    start(0);
    AudioOutput *output = createOutput(kBuiltInOutput);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(makers.nullSpeakers.size(), 1u);
    ASSERT_EQ(makers.abstractedSpeakers.size(), 1u);
    EXPECT_TRUE(makers.speakers.empty());
    AbstractedSpeakerDouble &front = *makers.abstractedSpeakers[0];
    NullSpeakerDouble &beneath = *makers.nullSpeakers[0];
    EXPECT_EQ(output, &front);
    // Callers get the abstracted speaker and the null speaker stays hidden beneath it; of the two,
    // only the lower one is in push mode.
    EXPECT_EQ(front.underlying, &beneath);
    EXPECT_TRUE(beneath.pushMode);
    EXPECT_FALSE(front.pushMode);
    EXPECT_EQ(front.getDeviceId(), kBuiltInOutput);
    EXPECT_EQ(front.engine, engine.get());
    // The second request shares the open output, as with inputs, so it takes two releases before
    // the output stops and its key goes.
    EXPECT_EQ(createOutput(kBuiltInOutput), output);
    EXPECT_EQ(front.getUseCount(), 2);

    housekeep();
    EXPECT_EQ(front.inactivityChecks, 1);

    onMain([&] {
        engine->releaseAudioOutput(output);
        engine->releaseAudioOutput(output);
    });
    EXPECT_EQ(front.stops, 1);
    EXPECT_TRUE(engine->openAudioOutputKeys().empty());
}

TEST_F(EngineAudioIoTest, WithoutNativeDevicesARequestLogsAndGivesNull) {
    makers.withNative = false;
    // A named output after the built-in one: id 7.
    policy.json["namedAudioDevices"]["outputs"] = nlohmann::json::array({{{"name", "speaker"}, {"id", "hw7"}}});
    start(0);
    EXPECT_EQ(createInput(kInputDevice), nullptr);
    // Logged at level 0, so errorLines, which counts level 1, would not find it.
    EXPECT_TRUE(logger.contains(0, "Engine", "No native microphone device available on this platform - use an ADAD!"));
    EXPECT_EQ(createOutput(7), nullptr);
    EXPECT_TRUE(logger.contains(0, "Engine", "No native speaker device available on this platform - use an ADAD!"));
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
    EXPECT_TRUE(engine->openAudioOutputKeys().empty());
    // The built-in device needs no native one.
    EXPECT_NE(createOutput(kBuiltInOutput), nullptr);
    onMain([&] { engine->releaseAudioOutput(makers.abstractedSpeakers.at(0)); });
}

TEST_F(EngineAudioIoTest, FileInputsAreNeverSharedAndKeepTheirTagAboveTheDeviceBits) {
    start(0);
    FileMicrophone *first = nullptr;
    FileMicrophone *second = nullptr;
    onMain([&] {
        // The file prefix is matched in either case and cut off, leaving /tmp/a.wav. A repeat
        // count of -1 means forever, while 2 is kept as a count.
        first = engine->createFileAudioInput("FILE:///tmp/a.wav", -1);
        second = engine->createFileAudioInput("file:///tmp/a.wav", 2);
    });
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // File inputs have device id 0 and instance 0, so their keys would collide. A running tag
    // above bit 31 keeps them apart: the first is 1 << 32, the second 2 << 32, and the lower 32
    // bits stay free for the device part.
    EXPECT_EQ(engine->openAudioInputKeys(), (std::vector<uint64_t>{uint64_t{1} << 32, uint64_t{2} << 32}));
    FileMicrophoneDouble &a = *makers.fileMicrophones.at(0);
    FileMicrophoneDouble &b = *makers.fileMicrophones.at(1);
    EXPECT_EQ(a.filePath, "/tmp/a.wav");
    EXPECT_TRUE(a.repeatForever);
    EXPECT_FALSE(b.repeatForever);
    EXPECT_EQ(b.repeatCount, 2);
    EXPECT_EQ(a.getSamplingRate(), 16000);
    // A request for device 0 (the file inputs' own id) makes a device of its
    // own instead of reusing a file input.
    AudioInput *input = createInput(0);
    EXPECT_NE(input, static_cast<AudioInput *>(first));
    EXPECT_NE(input, static_cast<AudioInput *>(second));
    releaseInput(input);
    releaseInput(first);
    releaseInput(second);
    EXPECT_TRUE(engine->openAudioInputKeys().empty());
}

TEST_F(EngineAudioIoTest, ApplicationDevicesTakeTheirInstanceFromTheHost) {
    start(0);
    const char *descriptor = R"({"direction":1,"samplingRate":8000,"channels":1})";
    const int32_t id = engine->audioDeviceRegister(descriptor, &hostControl);
    const int32_t refusing = engine->audioDeviceRegister(descriptor, &refusingControl);
    ASSERT_GT(id, 0);
    AudioInput *input = createInput(id);
    ASSERT_NE(input, nullptr);
    ApplicationMicrophoneDouble &mic = *makers.applicationMicrophones.at(0);
    EXPECT_EQ(mic.getInstanceId(), 7);
    EXPECT_EQ(mic.controlFn, &hostControl);
    EXPECT_EQ(mic.getSamplingRate(), 8000);
    EXPECT_EQ(engine->openAudioInputKeys(), std::vector<uint64_t>{keyOf(id, 7)});

    // A refused instance gives null and an error, with no fallback to the default input as there
    // is for an unknown id.
    EXPECT_EQ(createInput(refusing), nullptr);
    EXPECT_EQ(errorLines("could not create an instance"), 1u);
    releaseInput(input);
}

TEST_F(EngineAudioIoTest, HostReadsAreServedOnlyByOpenApplicationOutputs) {
    start(0);
    const int32_t id = engine->audioDeviceRegister(R"({"direction":2,"samplingRate":16000,"channels":2})", &hostControl);
    ASSERT_GT(id, 0);
    int16_t buffer[4] = {};
    // Registering alone is not enough: until an output is created for the device a read returns
    // -5, and it does so again after the release. A served read returns the number of samples, and
    // a null buffer gives -1.
    EXPECT_EQ(engine->audioDeviceReadBuffer(static_cast<uint16_t>(id), 7, buffer, 4), -5);
    AudioOutput *output = createOutput(id);
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(makers.abstractedSpeakers.empty());
    EXPECT_EQ(engine->audioDeviceReadBuffer(static_cast<uint16_t>(id), 7, buffer, 4), 4);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(engine->audioDeviceReadBuffer(static_cast<uint16_t>(id), 7, nullptr, 4), -1);
    // The built-in output sits at instance 0 of its id but is no host device.
    AudioOutput *builtIn = createOutput(kBuiltInOutput);
    ASSERT_NE(builtIn, nullptr);
    EXPECT_EQ(engine->audioDeviceReadBuffer(kBuiltInOutput, 0, buffer, 4), -5);
    onMain([&] {
        engine->releaseAudioOutput(output);
        engine->releaseAudioOutput(builtIn);
    });
    EXPECT_EQ(engine->audioDeviceReadBuffer(static_cast<uint16_t>(id), 7, buffer, 4), -5);
}

// A write finds its input by exact key, or else by device id alone. It returns 0 even when the
// samples go nowhere, so delivery is checked at the targets.
TEST_F(EngineAudioIoTest, HostWritesReachTheInputByKeyOrByDeviceId) {
    start(0);
    const int32_t id = engine->audioDeviceRegister(R"({"direction":1,"samplingRate":16000,"channels":1})", &hostControl);
    AudioInput *input = createInput(id);
    ASSERT_TRUE(subscribe(input, groupA));
    const int16_t samples[3] = {10, 20, 30};
    EXPECT_EQ(engine->audioDeviceWriteBuffer(static_cast<uint16_t>(id), 7, samples, 3), 0);
    // An unknown instance of the same device still finds the device's input.
    EXPECT_EQ(engine->audioDeviceWriteBuffer(static_cast<uint16_t>(id), 99, samples, 1), 0);
    // A native input never takes host samples.
    AudioInput *native = createInput(kInputDevice);
    ASSERT_TRUE(subscribe(native, groupB));
    EXPECT_EQ(engine->audioDeviceWriteBuffer(kInputDevice, 0, samples, 3), 0);
    EXPECT_EQ(engine->audioDeviceWriteBuffer(static_cast<uint16_t>(id), 7, nullptr, 3), -1);
    settle();
    // 10, 20, 30 came through instance 7; the last 10 is the single sample written to instance 99,
    // which fell back to the device's input. groupB stays empty although its write returned 0.
    EXPECT_EQ(groupA.samples(), (std::vector<int16_t>{10, 20, 30, 10}));
    EXPECT_TRUE(groupB.samples().empty());
    unsubscribe(input, groupA);
    unsubscribe(native, groupB);
    releaseInput(input);
    releaseInput(native);
}

// Transmits from files as a group makes and ends them: the engine makes the
// input for the file, the subscription starts its load, and the end
// unsubscribes and releases it. Real file inputs, with the default delay
// before an unused microphone closes.
class EngineFileTransmitTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
        // A delay is set so that the test can show file inputs do not wait for it; with 0, a
        // closure at once would prove nothing.
        policy.json["internals"]["delayedMicrophoneClosureSecs"] = 15;
        prepareFactories = [](EngineFactories &factories) { fillAudioDeviceMakers(factories); };
        startEngine(false);
    }

    // Begins a transmit of each file at once; the inputs, in their order.
    std::vector<FileMicrophone *> begin(const std::vector<std::string> &files,
                                        std::vector<CaptureTargetDouble> &targets) {
        // Files that fail are left out, so the result can be shorter than files, and its indexes
        // would then no longer match targets. end pairs the two by index, which is why the test
        // asserts the full size first. targets needs one element per file and must not be resized
        // while subscribed, as the engine is given the elements' addresses.
        std::vector<FileMicrophone *> inputs;
        onMain([&] {
            for (size_t i = 0; i < files.size(); ++i) {
                FileMicrophone *input = engine->createFileAudioInput(files[i].c_str(), 0);
                if (input == nullptr) continue;
                // checkFile comes before the subscription, which starts the load. If either fails,
                // the input has no subscription, and releasing it undoes the create above.
                if (!input->checkFile() || !engine->subscribeToAudioInput(input, &targets[i])) {
                    engine->releaseAudioInput(input);
                    continue;
                }
                inputs.push_back(input);
            }
        });
        return inputs;
    }
    // Ends each transmit as Group::dropUriInput does.
    void end(const std::vector<FileMicrophone *> &inputs, std::vector<CaptureTargetDouble> &targets) {
        onMain([&] {
            for (size_t i = 0; i < inputs.size(); ++i) {
                engine->unsubscribeFromAudioInput(inputs[i], &targets[i]);
                engine->releaseAudioInput(inputs[i]);
            }
        });
    }
};

// Several transmits from large files, ended and begun again at once: the
// ended ones hold no share of the budget that file transmits share (nor their
// samples, nor a place on the list of inputs kept open), so every new one
// loads; kept until the delay ran out, they left room for half of them.
TEST_F(EngineFileTransmitTest, EndedFileTransmitsLeaveTheirShareSoTheNextOnesLoadAtOnce) {
    constexpr size_t kTransmits = 4;
    constexpr uint64_t kFileBytes = uint64_t{1} << 20;
    std::vector<std::string> files;
    for (size_t i = 0; i < kTransmits; ++i) {
        files.push_back(dir.file("announcement" + std::to_string(i) + ".pcm"));
        ASSERT_TRUE(writeBinaryFile(files.back(), std::vector<uint8_t>(kFileBytes, static_cast<uint8_t>(i + 1))));
    }
    // Room for every load at once, each holding twice its file while it
    // reads: not for the loads and the files of the ended ones beside them.
    FileLoadBudget &budget = FileLoadBudget::shared();
    FileLoadBudget::Share filler(budget);
    // Read before filler takes its share, so it covers just what was in use before the test.
    // sharesHeld takes both amounts out again, which leaves the shares of the file inputs.
    const uint64_t others = budget.usedBytes();
    // Leaves exactly 4 x 2 x 1 MiB = 8 MiB free. Were the four ended files still held in round
    // two, 4 MiB would be left, enough for two loads of 2 MiB and not for four.
    ASSERT_TRUE(filler.resize(budget.maxBytes() - others - kTransmits * 2 * kFileBytes));
    const auto sharesHeld = [&] { return budget.usedBytes() - filler.bytes() - others; };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first" : "begun again at once");
        std::vector<CaptureTargetDouble> targets(kTransmits);
        const std::vector<FileMicrophone *> inputs = begin(files, targets);
        ASSERT_EQ(inputs.size(), kTransmits);
        // A failed load also ends the wait, so the check for the log line reports it at once and
        // not after a timeout.
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(inputs.begin(), inputs.end(), [](FileMicrophone *m) { return m->isLoaded(); }) ||
                   !logger.linesContaining("cannot load file").empty();
        }));
        EXPECT_TRUE(logger.linesContaining("cannot load file").empty());
        // Once loaded, each input is down from twice its file size to once, 4 MiB in total.
        EXPECT_EQ(sharesHeld(), kTransmits * kFileBytes);
        end(inputs, targets);
        // Before any housekeeping: nothing waits for the closure delay.
        EXPECT_EQ(sharesHeld(), 0u);
        EXPECT_TRUE(logger.linesContaining("delaying microphone closure").empty());
        EXPECT_TRUE(engine->openAudioInputKeys().empty());
    }
}

}  // namespace
