// Single-input recordings on a started engine whose inputs are doubles: the
// duration limit, what the file keeps, "null" recordings and the Engine's
// file-recording requests with the production recording.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/test_certificates.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/engine/recording.h"
#include "timelines/riff_utils.h"

namespace {

// Keeps the engine's audio device events.
class DeviceEventRecorder : public IEngineNotifications {
public:
    void onEngineStarted(const char *) override {}
    void onEngineStopped(const char *) override {}
    void onEngineAudioDevicesRefreshed(const char *) override {}
    void onEngineGroupByGroupPcmPowerLevels(const char *) override {}
    // A null text is kept as an empty string, so the number of events still equals the number of
    // calls.
    void onEngineAudioDeviceEvent(const char *json) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.emplace_back(json != nullptr ? json : "");
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// The ids of the chunks of a RIFF/WAVE file, in order.
std::vector<std::string> chunkIds(const std::string &path) {
    const std::vector<uint8_t> bytes = readBinaryFile(path);
    std::vector<std::string> ids;
    // Chunks begin after the 12-byte RIFF/WAVE header. The condition asks for a full 8-byte chunk
    // header, so a cut-off tail ends the loop without a read past the end.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        ids.emplace_back(reinterpret_cast<const char *>(&bytes[at]), 4);
        // The size is little-endian. The top byte is cast before its shift because a value of 128
        // or more would not fit in a signed int.
        const uint32_t size = bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16) |
                              (static_cast<uint32_t>(bytes[at + 7]) << 24);
        // The size leaves out the chunk's own 8-byte header: a chunk at 12 with size 16 puts the
        // next one at 36.
        at += 8 + size;
    }
    return ids;
}

class RecordingTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        // At 8000 Hz mono, 20 ms is 160 samples and one second is 8000; the block and sample
        // counts in the tests rest on these figures.
        policy.json["audio"] = {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}};
        policy.json["namedAudioDevices"] = {
            {"inputs", nlohmann::json::array({{{"name", "mic"}, {"id", "hw1"}, {"isDefault", true}}})}};
        policy.json["internals"]["delayedMicrophoneClosureSecs"] = 0;
        // Must be set before startEngine, which needs the factories. The devices become doubles,
        // while makeRecording builds the production Recording, so the request test exercises real
        // file writing.
        prepareFactories = [this](EngineFactories &factories) {
            makers.install(factories);
            factories.makeRecording = [](Engine *engine, AudioInput *input, const std::string &fileName,
                                         uint32_t maxMs) -> std::unique_ptr<IRecording> {
                return std::make_unique<Recording>(engine, input, fileName, maxMs);
            };
        };
        startEngine();
        engine->setEngineNotificationSubscriber(&deviceEvents);
        onMain([this] { input = engine->createAudioInput(0); });
        ASSERT_NE(input, nullptr);
    }
    void TearDown() override {
        // The input is released on the main thread while the engine still runs, before the base
        // fixture tears it down.
        onMain([this] { engine->releaseAudioInput(input); });
        EngineGroupFixture::TearDown();
    }

    // Seconds of audio through the input's targets, in 20 ms blocks, sample
    // values counting up from 0.
    void feed(int seconds) {
        onMain([&] {
            std::vector<int16_t> block(160);
            // One counter runs through all blocks, so a sample's value tells its place in the
            // feed. It wraps at 16 bits: sample 32768 is stored as -32768.
            int16_t next = 0;
            // Fifty blocks of 160 samples make one second. They are handed over as fast as the
            // loop runs, not in real time.
            for (int i = 0; i < seconds * 50; ++i) {
                for (int16_t &sample : block) sample = next++;
                for (IAudioCapturedNotification *target : makers.microphones[0]->targets) {
                    target->onAudioCapturePreEncode(block.data(), static_cast<uint32_t>(block.size()), 0);
                }
            }
        });
    }

    AudioDeviceMakers makers;
    DeviceEventRecorder deviceEvents;
    AudioInput *input = nullptr;
};

TEST_F(RecordingTest, AtMostSixtySecondsMayBeRecorded) {
    const struct {
        uint32_t maxMs;
        // The two limits lie on either side of the boundary: 60000 ms is still accepted, one
        // millisecond more is refused.
        bool starts;
    } cases[] = {{60001, false}, {60000, true}};
    for (const auto &c : cases) {
        logger.clear();
        bool started = false;
        onMain([&] {
            Recording recording(engine.get(), input, dir.file("limit.wav"), c.maxMs);
            started = recording.start();
            if (started) recording.stop();
        });
        EXPECT_EQ(started, c.starts) << c.maxMs;
        EXPECT_EQ(logger.count("no more than 60 seconds of recording is allowed"), c.starts ? 0u : 1u);
    }
}

TEST_F(RecordingTest, KeepsTheLastMaxMsInAPlainWaveFile) {
    const std::string path = dir.file("last.wav");
    // Held outside the lambdas because the recording has to live across three separate main-thread
    // tasks: start, feed and stop.
    std::unique_ptr<Recording> recording;
    onMain([&] {
        recording = std::make_unique<Recording>(engine.get(), input, path, 10000);
        ASSERT_TRUE(recording->start());
    });
    // Fifteen seconds are 120000 samples, but 10000 ms keeps 80000, so the first 40000 must have
    // been dropped.
    feed(15);
    onMain([&] {
        recording->stop();
        recording.reset();
    });
    int16_t *samples = nullptr;
    uint64_t count = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    ASSERT_TRUE(RiffUtils::read(path.c_str(), &channels, &rate, &samples, &count, nullptr, nullptr, false, nullptr,
                                nullptr));
    // The reader hands over an array that the caller must free; the unique_ptr does so even if a
    // later check fails.
    std::unique_ptr<int16_t[]> owned(samples);
    EXPECT_EQ(count, 80000u);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(channels, 1);
    // The first kept sample is number 40000, which wraps to 40000 - 65536 = -25536. The last,
    // number 119999, wraps to 119999 - 131072 = -11073.
    EXPECT_EQ(samples[0], static_cast<int16_t>(40000));
    EXPECT_EQ(samples[79999], static_cast<int16_t>(119999));
    // The exact list also rules out any extra chunk beside the format and the samples.
    EXPECT_EQ(chunkIds(path), (std::vector<std::string>{"fmt ", "data"}));
    EXPECT_TRUE(deviceEvents.events.empty() ||
                nlohmann::json::parse(deviceEvents.events.back()).contains("power"));
}

// The power report leaves through the engine's notification face, which
// hands it to the host on a task of its own: the host's callback never runs
// inside the input's capture call, yet it gets every report.
TEST_F(RecordingTest, NullRecordingReportsPowerAndWritesNothing) {
    size_t eventsDuringCapture = 0;
    onMain([&] {
        Recording recording(engine.get(), input, "null", 1000);
        ASSERT_TRUE(recording.start());
        // A constant 1000 makes the expected power easy to work out: the mean of the squares is
        // 1000 * 1000 = 1000000.
        std::vector<int16_t> block(160, 1000);
        for (IAudioCapturedNotification *target : makers.microphones[0]->targets) {
            target->onAudioCapturePreEncode(block.data(), static_cast<uint32_t>(block.size()), 0);
        }
        {
            // The lock ends with this inner scope, before stop(), so a callback made during the
            // stop could not block on a mutex this thread holds.
            std::lock_guard<std::mutex> guard(deviceEvents.mutex);
            eventsDuringCapture = deviceEvents.events.size();
        }
        recording.stop();
    });
    // Lets the delivery task run; it could not start earlier, as the lambda above occupied the
    // main thread.
    settle();
    EXPECT_EQ(eventsDuringCapture, 0u);
    std::lock_guard<std::mutex> guard(deviceEvents.mutex);
    ASSERT_EQ(deviceEvents.events.size(), 1u);
    const nlohmann::json event = nlohmann::json::parse(deviceEvents.events.back());
    EXPECT_DOUBLE_EQ(event.at("power").get<double>(), 1000000.0);
    // Shows that "null" was not taken as an ordinary file name in the working directory.
    EXPECT_EQ(std::fopen("null", "rb"), nullptr);
}

// The outcome of a request is in the log only: a file that cannot be written
// is told as a failure, never as a recording that ended.
TEST_F(RecordingTest, FileRecordingRequestWritesItsFileOrSaysItFailed) {
    const struct {
        const char *name;
        std::string path;
        bool written;
    } cases[] = {
        {"a file in a folder", dir.file("request.wav"), true},
        {"a file in a folder that is not there", dir.file("absent/request.wav"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        // The 2000 ms limit is above the one second fed, so nothing is cut and 8000 samples are
        // expected.
        const nlohmann::json request = {{"id", "r1"}, {"fileName", c.path}, {"maxMs", 2000}};
        engine->beginFileRecording(request.dump().c_str());
        // The recording must have begun before audio is fed, or the first blocks would find no
        // target to take them.
        settle();
        feed(1);
        engine->endFileRecording("r1");
        // The end of the recording must be carried out before the file and the log are looked at.
        settle();
        // Starts at 0 and must still be 0 after a failed read, which is what the missing folder
        // case expects.
        uint64_t count = 0;
        EXPECT_EQ(RiffUtils::read(c.path.c_str(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, false, nullptr,
                                  nullptr),
                  c.written);
        EXPECT_EQ(count, c.written ? 8000u : 0u);
        // The three log counts change together: a written file gives one ended line and no
        // failure, a lost one gives one failed line, one line naming the path, and no ended line.
        EXPECT_EQ(logger.count("onAudioRecordingEnded recording 'r1', '{}'"), c.written ? 1u : 0u);
        EXPECT_EQ(logger.count("onAudioRecordingFailed recording 'r1', '{}'"), c.written ? 0u : 1u);
        EXPECT_EQ(logger.count("cannot write recording file '" + c.path + "': its audio is lost"), c.written ? 0u : 1u);
    }
}

}  // namespace
