#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/real_time_thread.h"
#include "support/wait_until.h"
#include "tavrix/audio/cached_audio_resource.h"
#include "tavrix/audio/file_load_budget.h"
#include "tavrix/audio/file_load_turns.h"
#include "tavrix/audio/file_microphone.h"
#include "tavrix/audio/i_audio_entity_notification.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "timelines/riff_utils.h"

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
    // Makes a microphone as the engine would for a file request, not started.
    FileMicrophone *make(const std::string &path, bool forever, int32_t repeats, RiffReadFunction reader = nullptr) {
        FileMicrophone *made = new FileMicrophone;
        made->addRef();
        made->setEngine(engine.get());
        made->setEngineFormat(16000, 2);
        made->setSamplingRate(16000);
        made->setChannels(2);
        made->setBufferMs(0);
        made->setFilePath(path);
        made->setRepeat(forever, repeats);
        made->setWaveReader(reader ? reader : [](auto &&...) { return false; });
        return made;
    }
    // The fixture's microphone, subscribed to the target but not started.
    void prepare(const std::string &path, bool forever, int32_t repeats, RiffReadFunction reader = nullptr) {
        microphone = make(path, forever, repeats, std::move(reader));
        microphone->setEventSink(&sink);
        bool added = false;
        bool failed = false;
        onMain([&] { microphone->subscribe(&target, &added, &failed); });
    }
    // Makes and starts the microphone as the engine would for a file request.
    void open(const std::string &path, bool forever, int32_t repeats, RiffReadFunction reader = nullptr) {
        prepare(path, forever, repeats, std::move(reader));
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
                                       uint64_t *count, char **, IVerifier *, bool, char **, char **, uint64_t,
                                       const std::atomic<bool> *) {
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
        {"empty.pcm", {}, 0, true, "no samples in file '"},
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
                                                                    IVerifier *, bool, char **, char **, uint64_t,
                                                                    const std::atomic<bool> *) {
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

// The load is bulk work: started from a real-time thread (as engineMainQ
// is), it still reads and converts in the normal class.
TEST_F(FileMicrophoneTest, TheLoadRunsInTheNormalClassWhateverStartsIt) {
    std::atomic<int> policy{-1};
    RiffReadFunction reader = [&policy](const char *, int32_t *, int32_t *, int16_t **, uint64_t *, char **,
                                        IVerifier *, bool, char **, char **, uint64_t, const std::atomic<bool> *) {
        policy.store(currentSchedulingPolicy());
        return false;
    };
    prepare(dir.path() + "/voice.wav", false, 0, reader);
    bool started = false;
    if (!runOnRealTimeThread([&] { started = microphone->start(); })) {
        GTEST_SKIP() << "real-time scheduling refused here";
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitUntil([&policy] { return policy.load() != -1; }));
    EXPECT_EQ(policy.load(), SCHED_OTHER);
}

// Ten transmits begun and ended on a file whose load would take long (a
// reader that goes on until it is told to stop, looking between blocks as
// the real one does): no more than the turns read at once, the others wait
// without reading, and every ended load's thread ends by itself, none left.
TEST_F(FileMicrophoneTest, EndedLoadsEndAndNoMoreThanTheTurnsRunAtOnce) {
    struct Reads {
        std::mutex mutex;
        std::set<std::string> entered;
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
        bool wasEntered(const std::string &path) {
            std::lock_guard<std::mutex> lock(mutex);
            return entered.count(path) != 0;
        }
        size_t enteredCount() {
            std::lock_guard<std::mutex> lock(mutex);
            return entered.size();
        }
    };
    auto reads = std::make_shared<Reads>();
    RiffReadFunction endlessReader = [reads](const char *path, int32_t *, int32_t *, int16_t **, uint64_t *, char **,
                                             IVerifier *, bool, char **, char **, uint64_t,
                                             const std::atomic<bool> *cancel) {
        {
            std::lock_guard<std::mutex> lock(reads->mutex);
            reads->entered.insert(path);
        }
        const int now = reads->inside.fetch_add(1) + 1;
        int most = reads->mostInside.load();
        while (now > most && !reads->mostInside.compare_exchange_weak(most, now)) {
        }
        while (cancel == nullptr || !cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        reads->inside.fetch_sub(1);
        return false;
    };
    constexpr int kTransmits = 10;
    const int32_t turns = FileLoadTurns::kMaxRunning;
    std::vector<FileMicrophone *> microphones;
    std::vector<std::string> paths;
    for (int i = 0; i < kTransmits; ++i) {
        paths.push_back(dir.path() + "/long" + std::to_string(i) + ".wav");
        microphones.push_back(make(paths.back(), false, 0, endlessReader));
        ASSERT_TRUE(microphones.back()->start());
    }
    ASSERT_TRUE(waitUntil([turns, reads] {
        return reads->inside.load() == turns && FileLoadTurns::shared().waiting() == kTransmits - turns;
    }));
    EXPECT_EQ(reads->mostInside.load(), turns);

    // The waiting ones first, so that no turn comes free meanwhile: they
    // leave the line without a byte read.
    for (bool reading : {false, true}) {
        for (int i = 0; i < kTransmits; ++i) {
            FileMicrophone *m = microphones[static_cast<size_t>(i)];
            if (reads->wasEntered(paths[static_cast<size_t>(i)]) == reading) onMain([m] { m->stop(); });
        }
    }
    // Each thread lets its own reference go as it ends.
    EXPECT_TRUE(waitUntil([&microphones] {
        return std::all_of(microphones.begin(), microphones.end(),
                           [](FileMicrophone *m) { return m->getRefCount() == 1; });
    }));
    EXPECT_EQ(reads->enteredCount(), static_cast<size_t>(turns));
    EXPECT_EQ(FileLoadTurns::shared().running(), 0);
    EXPECT_EQ(FileLoadTurns::shared().waiting(), 0);
    for (FileMicrophone *m : microphones) m->release();
}

// What transmits from files hold together stays within the process's
// budget: a load takes its share before it allocates (twice the file while
// it reads, and what a conversion makes beside the samples), keeps what the
// cache holds, and one whose share does not fit fails its start with the
// line, sending nothing. The share goes with the input.
TEST_F(FileMicrophoneTest, ALoadWhoseShareDoesNotFitFailsItsStartAndTheShareFollowsTheSamples) {
    // 8000 Hz mono, one second: 16000 bytes, 64000 once converted.
    RiffReadFunction narrowWave = [](const char *, int32_t *channels, int32_t *rate, int16_t **samples,
                                     uint64_t *count, char **, IVerifier *, bool, char **, char **, uint64_t,
                                     const std::atomic<bool> *) {
        *channels = 1;
        *rate = 8000;
        *count = 8000;
        *samples = new int16_t[8000]();
        return true;
    };
    const std::string raw = rawFile("budget.pcm", ramp(4 * 1920));  // 15360 bytes
    const std::string wave = rawFile("budget.wav", ramp(8022));     // 16044 bytes
    struct Case {
        const char *name;
        const std::string &path;
        RiffReadFunction reader;
        uint64_t room;
        uint64_t needs;  // 0: it loads
        // What the share holds once the load is over: the samples the cache
        // keeps (a conversion makes a little less than it may, as the
        // converter holds back its last few frames).
        uint64_t keptAtLeast;
        uint64_t keptAtMost;
    };
    const std::vector<Case> cases = {
        {"raw, room for the file once", raw, nullptr, 2 * 15360 - 1, 2 * 15360, 0, 0},
        {"raw, room for the read", raw, nullptr, 2 * 15360, 0, 15360, 15360},
        // The samples read stay cached until the input goes.
        {"wave, no room for the conversion", wave, narrowWave, 16000 + 64000 - 1, 64000, 16000, 16000},
        {"wave, room for the conversion", wave, narrowWave, 16000 + 64000, 0, 60000, 64000},
    };
    FileLoadBudget &budget = FileLoadBudget::shared();
    FileLoadBudget::Share filler(budget);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t others = budget.usedBytes() - filler.bytes();
        ASSERT_TRUE(filler.resize(budget.maxBytes() - others - c.room));
        sink.clear();
        logger.clear();
        const size_t sentBefore = target.samples().size();
        open(c.path, false, 0, c.reader);
        ASSERT_TRUE(waitUntil([this] {
            return sink.has(IAudioEntityNotification::neStartFailed) || sink.has(IAudioEntityNotification::neStarted);
        }));
        const std::string line = "cannot load file '" + c.path + "' (it needs " + std::to_string(c.needs) +
                                 " bytes, more than the " + std::to_string(c.needs - 1) +
                                 " left of the 1073741824 bytes that file transmits may hold)";
        if (c.needs != 0) {
            EXPECT_TRUE(sink.has(IAudioEntityNotification::neStartFailed));
            EXPECT_EQ(logger.linesContaining(line).size(), 1u);
            ticks(12);
            EXPECT_EQ(target.samples().size(), sentBefore);
        } else {
            EXPECT_TRUE(sink.has(IAudioEntityNotification::neStarted));
            EXPECT_TRUE(logger.linesContaining("cannot load file").empty());
            ticks(6);
            EXPECT_EQ(target.samples().size(), sentBefore + 1920);
        }
        const uint64_t kept = budget.usedBytes() - filler.bytes() - others;
        EXPECT_GE(kept, c.keptAtLeast);
        EXPECT_LE(kept, c.keptAtMost);
        onMain([this] {
            microphone->unsubscribeAll();
            microphone->stop();
        });
        microphone->release();
        microphone = nullptr;
        EXPECT_EQ(budget.usedBytes() - filler.bytes(), others);
    }
}

// A stop frees the samples and gives their share back at once, though the
// input is still held (as the engine's list of inputs kept open would hold
// it): a transmit begun at once finds the room, not a budget held by one that
// ended. A start after the stop loads the file anew and plays it from its
// start.
TEST_F(FileMicrophoneTest, AStopFreesTheSamplesAndTheirShareAtOnce) {
    const std::vector<int16_t> file = ramp(size_t{1} << 20);
    const uint64_t fileBytes = file.size() * sizeof(int16_t);
    const std::string path = rawFile("kept.pcm", file);
    FileLoadBudget &budget = FileLoadBudget::shared();
    const uint64_t others = budget.usedBytes();
    open(path, false, 0);
    ASSERT_TRUE(waitLoaded());
    EXPECT_EQ(budget.usedBytes() - others, fileBytes);
    EXPECT_EQ(microphone->cachedSamples(), file.size());

    microphone->addRef();
    onMain([this] {
        microphone->unsubscribeAll();
        microphone->stop();
    });
    EXPECT_EQ(budget.usedBytes(), others);
    EXPECT_EQ(microphone->cachedSamples(), 0u);
    EXPECT_FALSE(microphone->isLoaded());

    sink.clear();
    bool added = false;
    bool failed = false;
    onMain([&] { microphone->subscribe(&target, &added, &failed); });
    ASSERT_TRUE(microphone->start());
    ASSERT_TRUE(waitLoaded());
    EXPECT_EQ(budget.usedBytes() - others, fileBytes);
    const size_t before = target.samples().size();
    ticks(6);
    const std::vector<int16_t> sent = target.samples();
    ASSERT_EQ(sent.size(), before + 1920);
    EXPECT_TRUE(std::equal(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), file.begin()));
    microphone->release();
}

// A WAVE file in the engine's format: the header, then `dataBytes` of zero
// samples left as a hole, so that a large one costs no disk.
bool sparseWave(const std::string &path, uint32_t dataBytes) {
    uint8_t header[44] = {};
    auto le32 = [&header](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    std::memcpy(header, "RIFF", 4);
    le32(4, 36 + dataBytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    le32(16, 16);
    header[20] = 1;  // PCM
    header[22] = 2;  // stereo
    le32(24, 16000);
    le32(28, 16000 * 4);
    header[32] = 2;
    header[34] = 16;
    std::memcpy(header + 36, "data", 4);
    le32(40, dataBytes);
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = fwrite(header, 1, sizeof header, file) == sizeof header;
    return fclose(file) == 0 && written && ::truncate(path.c_str(), static_cast<off_t>(sizeof header + dataBytes)) == 0;
}

// The begin judges a small file; a WAVE file past the bound renamed over it
// afterwards is judged again by the load on what it opens, and refused
// unread.
TEST_F(FileMicrophoneTest, AFileSwappedAfterTheBeginIsRefusedByTheLoad) {
    const std::string path = rawFile("announcement.wav", ramp(512));
    const std::string swapped = dir.path() + "/large.wav";
    const uint32_t dataBytes = static_cast<uint32_t>(CachedAudioResource::kMaxFileBytes);
    ASSERT_TRUE(sparseWave(swapped, dataBytes));
    prepare(path, false, 0, &RiffUtils::read);
    ASSERT_TRUE(microphone->checkFile());
    ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);
    ASSERT_TRUE(microphone->start());

    ASSERT_TRUE(waitUntil([this] {
        return sink.has(IAudioEntityNotification::neStartFailed) || sink.has(IAudioEntityNotification::neStarted);
    }));
    EXPECT_TRUE(sink.has(IAudioEntityNotification::neStartFailed));
    const std::string reason = "it holds " + std::to_string(44 + uint64_t{dataBytes}) +
                               " bytes, more than the limit of 67108864";
    EXPECT_EQ(logger.linesContaining("cannot open file '" + path + "' (" + reason + ")").size(), 1u);
    EXPECT_FALSE(microphone->isLoaded());
}

} // namespace
