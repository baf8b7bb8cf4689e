#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/wait_until.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/audio/i_audio_entity_notification.h"
#include "tavrix/audio/i_high_res_timer_notification.h"

namespace {

constexpr uint64_t kTick = FileMicrophone::kTickNanos;

class EventSink : public IAudioEntityNotification {
public:
    void onAudioEntityNotification(AudioEntity *, int32_t event) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<int32_t> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    bool has(int32_t event) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

private:
    std::mutex mutex_;
    std::vector<int32_t> events_;
};

// Holds the 10 ms core timer's record with its thread stopped, so that every
// registrant joining it later is ticked only by the test.
class HeldTimer : public IHighResTimerNotification {
public:
    void onTimerTickBegin(uint64_t, uint64_t) override {}
    void onTimerTick(uint64_t, uint64_t) override {}
    void onTimerTickEnd(uint64_t, uint64_t) override {}
    void timerAddRef() override {}
    void timerRelease() override {}
};

// A file microphone on a started 16000 Hz stereo engine with the default
// 60 ms streaming interval.
class FileMicrophoneTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        policy.json["audio"]["internalRate"] = 16000;
        policy.json["audio"]["internalChannels"] = 2;
        startEngine(false);
        engine->registerForHighResolutionTimer(&heldTimer, kTick);
        engine->stopCoreTimer(kTick);
    }
    void TearDown() override {
        letReadEnd();
        if (microphone != nullptr) {
            onMain([this] {
                microphone->unsubscribeAll();
                microphone->stop();
            });
            microphone->release();
        }
        engine->unregisterFromHighResolutionTimer(&heldTimer, kTick);
        EngineGroupFixture::TearDown();
    }
    std::string rawFile(const std::string &name, const std::vector<int16_t> &samples, size_t extraBytes = 0) {
        const std::string path = dir.path() + "/" + name;
        FILE *file = fopen(path.c_str(), "wb");
        if (!samples.empty()) fwrite(samples.data(), 2, samples.size(), file);
        for (size_t i = 0; i < extraBytes; ++i) fputc(1, file);
        fclose(file);
        return path;
    }
    static std::vector<int16_t> ramp(size_t n) {
        std::vector<int16_t> samples(n);
        for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(1 + i % 30000);
        return samples;
    }
    // Makes and starts the microphone as the engine would for a file request.
    void open(const std::string &path, bool forever, int32_t repeats, RiffReadFunction reader = nullptr) {
        microphone = new FileMicrophone;
        microphone->addRef();
        microphone->setEngine(engine.get());
        microphone->setEngineFormat(16000, 2);
        microphone->setSamplingRate(16000);
        microphone->setChannels(2);
        microphone->setBufferMs(0);
        microphone->setFilePath(path);
        microphone->setRepeat(forever, repeats);
        microphone->setEventSink(&sink);
        microphone->setWaveReader(reader ? reader : [](auto &&...) { return false; });
        bool added = false;
        bool failed = false;
        onMain([&] { microphone->subscribe(&target, &added, &failed); });
        ASSERT_TRUE(microphone->start());
    }
    bool waitLoaded() {
        return waitUntil([this] { return sink.has(IAudioEntityNotification::neStarted); });
    }
    void ticks(int n) {
        onMain([&] {
            for (int i = 0; i < n; ++i) microphone->onTimerTick(kTick, ++tickCount);
        });
        settle();
    }

    void letReadEnd() {
        std::call_once(readReleased_, [this] { releaseRead_.set_value(); });
    }

    std::promise<void> releaseRead_;
    std::once_flag readReleased_;
    HeldTimer heldTimer;
    EventSink sink;
    CaptureTargetDouble target;
    FileMicrophone *microphone = nullptr;
    uint64_t tickCount = 0;
};

TEST_F(FileMicrophoneTest, SendsABlockEverySixTicksAndRepeatsAsAsked) {
    const std::vector<int16_t> file = ramp(2 * 1920);
    open(rawFile("two-blocks.pcm", file), false, 2);
    ASSERT_TRUE(waitLoaded());
    EXPECT_EQ(microphone->blockSamples(), 1920u);
    EXPECT_EQ(microphone->ticksPerBlock(), 6u);

    ticks(5);
    EXPECT_TRUE(target.samples().empty());
    ticks(1);
    EXPECT_EQ(target.samples().size(), 1920u);
    ticks(6 * 5);  // the rest of three plays
    const std::vector<int16_t> seen = target.samples();
    ASSERT_EQ(seen.size(), 6u * 1920);
    for (size_t play = 0; play < 3; ++play) {
        EXPECT_TRUE(std::equal(file.begin(), file.end(), seen.begin() + play * file.size())) << "play " << play;
    }
    EXPECT_FALSE(sink.has(IAudioEntityNotification::nePlaybackCompleted));
    ticks(6);
    EXPECT_TRUE(sink.has(IAudioEntityNotification::nePlaybackCompleted));
    EXPECT_FALSE(microphone->isStreaming());
    ticks(60);
    EXPECT_EQ(target.samples().size(), 6u * 1920);
}

TEST_F(FileMicrophoneTest, ALastShortPartIsSentZeroPadded) {
    const std::vector<int16_t> file = ramp(2000);
    open(rawFile("short-tail.pcm", file, 1), false, 0);
    ASSERT_TRUE(waitLoaded());
    ticks(12);
    const std::vector<int16_t> seen = target.samples();
    ASSERT_EQ(seen.size(), 2u * 1920);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), seen.begin()));
    EXPECT_EQ(std::count(seen.begin() + 2000, seen.end(), 0), 2 * 1920 - 2000);
    ticks(6);
    EXPECT_TRUE(sink.has(IAudioEntityNotification::nePlaybackCompleted));
}

TEST_F(FileMicrophoneTest, RepeatingForeverNeverCompletes) {
    open(rawFile("loop.pcm", ramp(1920)), true, 0);
    ASSERT_TRUE(waitLoaded());
    ticks(6 * 10);
    EXPECT_EQ(target.samples().size(), 10u * 1920);
    EXPECT_FALSE(sink.has(IAudioEntityNotification::nePlaybackCompleted));
}

TEST_F(FileMicrophoneTest, AWaveInAnotherFormatIsConvertedOnce) {
    int reads = 0;
    RiffReadFunction reader = [&reads](const char *, int32_t *channels, int32_t *rate, int16_t **samples,
                                       uint64_t *count, char **, IVerifier *, bool, char **, char **) {
        ++reads;
        *channels = 1;
        *rate = 8000;
        *count = 8000;  // one second
        *samples = new int16_t[8000];
        for (int i = 0; i < 8000; ++i) (*samples)[i] = 1000;
        return true;
    };
    open(dir.path() + "/voice.wav", false, 0, reader);
    ASSERT_TRUE(waitLoaded());
    ticks(6 * 3);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(logger.linesContaining("CachedAudioResource has incurred a performance hit by resampling source audio file")
                  .size(),
              1u);
    const std::vector<int16_t> seen = target.samples();
    ASSERT_EQ(seen.size(), 3u * 1920);
    // Stereo now: left equals right, and the level survives the conversion.
    EXPECT_EQ(seen[1000], seen[1001]);
    EXPECT_NEAR(seen[3000], 1000, 50);
}

struct BadFile {
    const char *name;
    std::vector<int16_t> samples;
    size_t extraBytes;
    bool create;
    const char *line;
};

TEST_F(FileMicrophoneTest, UnreadableFilesFailTheStart) {
    const std::vector<BadFile> cases = {
        {"empty.pcm", {}, 0, true, "ftell() failed or returned 0 for file '"},
        {"one-byte.pcm", {}, 1, true, "no samples in file '"},
        {"missing.pcm", {}, 0, false, "cannot open file '"},
    };
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.create ? rawFile(c.name, c.samples, c.extraBytes) : dir.path() + "/" + c.name;
        sink.clear();
        open(path, false, 0);
        ASSERT_TRUE(waitUntil([this] { return sink.has(IAudioEntityNotification::neStartFailed); }));
        EXPECT_FALSE(logger.linesContaining(std::string(c.line) + path + "'").empty());
        ticks(12);
        EXPECT_TRUE(target.samples().empty());
        onMain([this] {
            microphone->unsubscribeAll();
            microphone->stop();
        });
        microphone->release();
        microphone = nullptr;
    }
}

// A loader that has not ended in time is released: a writer opens and
// closes the FIFO until `ended` holds, so that a reader blocked in its open
// returns (only the code before the fix needs it).
bool endedInTime(const std::function<bool()> &ended, const std::string &fifo) {
    const bool inTime = waitUntil(ended, std::chrono::seconds(20));
    while (!ended()) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return inTime;
}

// Started on a FIFO (no begin judged it): the load opens it without
// waiting and fails the start with the reason, and the stop waits for
// nothing.
TEST_F(FileMicrophoneTest, AFifoFailsTheStartAtOnceWithItsReason) {
    const std::string fifo = dir.path() + "/input.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    open(fifo, false, 0);
    EXPECT_TRUE(endedInTime([this] { return sink.has(IAudioEntityNotification::neStartFailed); }, fifo));
    EXPECT_EQ(logger.linesContaining("cannot open file '" + fifo + "' (it is a FIFO (named pipe), not a regular file)")
                  .size(),
              1u);
    onMain([this] {
        microphone->unsubscribeAll();
        microphone->stop();
    });
    EXPECT_TRUE(target.samples().empty());
}

// A stop while the file is still being read (a slow disk; here a reader
// held by the test) returns at once: nothing on engineMainQ waits for a
// read. The thread ends on its own once its read is done, touching neither
// the timer nor the event sink.
TEST_F(FileMicrophoneTest, AStopDuringTheLoadDoesNotWaitForIt) {
    std::promise<void> entered;
    std::shared_future<void> release = std::shared_future<void>(releaseRead_.get_future());
    auto enteredOnce = std::make_shared<std::once_flag>();
    RiffReadFunction heldReader = [&entered, enteredOnce, release](const char *, int32_t *channels, int32_t *rate,
                                                                    int16_t **samples, uint64_t *count, char **,
                                                                    IVerifier *, bool, char **, char **) {
        std::call_once(*enteredOnce, [&entered] { entered.set_value(); });
        release.wait();
        *channels = 2;
        *rate = 16000;
        *count = 1920;
        *samples = new int16_t[1920]();
        return true;
    };
    open(dir.path() + "/slow.wav", false, 0, heldReader);
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The reader lets go by itself long after a stop that waits for it
    // would have been seen to.
    std::thread releaser([this, release] {
        if (release.wait_for(std::chrono::seconds(20)) != std::future_status::ready) letReadEnd();
    });
    const auto began = std::chrono::steady_clock::now();
    onMain([this] {
        microphone->unsubscribeAll();
        microphone->stop();
    });
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    letReadEnd();
    releaser.join();
    EXPECT_LT(stopMs, 10000);
    EXPECT_TRUE(sink.has(IAudioEntityNotification::neStopped));

    // Once read, the thread lets its reference go and nothing follows.
    EXPECT_TRUE(waitUntil([this] { return microphone->getRefCount() == 1; }));
    ticks(12);
    EXPECT_FALSE(sink.has(IAudioEntityNotification::neStarted));
    EXPECT_FALSE(sink.has(IAudioEntityNotification::neStartFailed));
    EXPECT_FALSE(microphone->isLoaded());
    EXPECT_TRUE(target.samples().empty());
}

} // namespace
