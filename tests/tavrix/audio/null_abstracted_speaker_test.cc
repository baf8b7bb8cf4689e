#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_source_double.h"
#include "support/manual_clock.h"
#include "support/recording_logger.h"
#include "support/wait_until.h"
#include "tavrix/audio/abstracted_speaker.h"
#include "tavrix/audio/null_speaker.h"

namespace {

constexpr uint64_t kTick = 100000000;

// An abstracted speaker over a null speaker at 8000 Hz mono, without an
// engine: the test drives the ticks itself.
class NullAbstractedSpeakerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        device = new NullSpeaker;
        front = new AbstractedSpeaker;
        device->addRef();
        front->addRef();
        for (AudioOutput *output : {static_cast<AudioOutput *>(device), static_cast<AudioOutput *>(front)}) {
            output->setEngineFormat(8000, 1);
            output->setSamplingRate(8000);
            output->setChannels(1);
            output->setBufferMs(0);
            output->setClock(&clock);
        }
        device->setPushMode(true);
        front->setUnderlyingOutput(device);
    }
    void TearDown() override {
        front->stop();
        front->release();
        device->release();
    }
    void tick() { front->onTimerTick(kTick, ++ticks); }

    RecordingLogger logger;
    ManualClock clock;
    NullSpeaker *device = nullptr;
    AbstractedSpeaker *front = nullptr;
    uint64_t ticks = 0;
};

TEST_F(NullAbstractedSpeakerTest, EachTickMixes100MsAndPushesItIntoTheDeviceBeneath) {
    AudioSourceDouble a(10, 100000), b(20, 100000);
    a.setLevels(false, 100, 100, 0);
    b.setLevels(false, 100, 100, 0);
    front->addSource(&a);
    front->addSource(&b);
    EXPECT_TRUE(front->isRunning());
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(device->sourceCount(), 1u);  // the front's own, silent face
    EXPECT_EQ(front->blockSamples(), 800u);

    tick();
    EXPECT_EQ(a.lastAsked.load(), 800u);
    EXPECT_EQ(b.lastAsked.load(), 800u);
    EXPECT_EQ(device->pushedSamples(), 800u);
    std::vector<int16_t> played(800);
    device->pollIntoV2(played.data(), 800, 0, 0);
    EXPECT_EQ(played[0], 30);
    EXPECT_EQ(played[799], 30);

    // The null speaker's own tick drains its sources 800 samples at a time.
    AudioSourceDouble direct(1, 100000);
    NullSpeaker plain;
    plain.addRef();
    plain.setEngineFormat(8000, 1);
    plain.addSource(&direct);
    plain.onTimerTick(kTick, 1);
    EXPECT_EQ(direct.lastAsked.load(), 800u);
    plain.removeSource(&direct);
    plain.stop();

    front->stop();
    EXPECT_FALSE(front->isRunning());
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(device->sourceCount(), 0u);
}

TEST_F(NullAbstractedSpeakerTest, AFaultedDeviceIsRestartedOnlyAfter500Ms) {
    AudioSourceDouble a(10, 100000);
    a.setLevels(false, 100, 100, 0);
    front->addSource(&a);
    device->setFaultTimeMs(static_cast<uint64_t>(clock.nowMs()) - 400);
    tick();
    EXPECT_NE(device->faultTimeMs(), 0u);
    EXPECT_EQ(device->pushedSamples(), 0u);  // no pushes into a faulted device
    EXPECT_EQ(a.polls.load(), 1);            // while the sources keep draining
    EXPECT_TRUE(logger.linesContaining("faulted, restarting").empty());

    clock.advanceMs(200);
    tick();
    EXPECT_EQ(device->faultTimeMs(), 0u);
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(device->pushedSamples(), 800u);
    EXPECT_EQ(logger.linesContaining("faulted, restarting").size(), 1u);
}

TEST_F(NullAbstractedSpeakerTest, ASourceIsNeverCalledAfterItsRemovalReturned) {
    AudioSourceDouble keeper(1, 100000);
    keeper.setLevels(false, 100, 100, 0);
    front->addSource(&keeper);
    std::atomic<bool> done{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        while (!done.load()) {
            auto *source = new AudioSourceDouble(5, 100000);
            source->setLevels(false, 100, 100, 0);
            front->addSource(source);
            front->removeSource(source);
            delete source;  // at once: a later poll would be a use after free
            churned.fetch_add(1);
        }
    });
    // The churn is running before the ticks start; a loaded machine may still
    // hold it back for all of 10000 quick ticks, so tick on until it has gone
    // round during them too.
    ASSERT_TRUE(waitUntil([&] { return churned.load() > 0; }));
    const int before = churned.load();
    int ticks = 0;
    while (ticks < 10000 || (churned.load() == before && ticks < 10000000)) {
        tick();
        ++ticks;
    }
    done.store(true);
    churn.join();
    EXPECT_GT(churned.load(), before);
    EXPECT_EQ(keeper.polls.load(), ticks);
}

} // namespace

#include "support/engine_group_fixture.h"
#include "tavrix/engine/audio_device_makers.h"

namespace {

// The engine's built-in output made by the production makers, on an engine
// at 8000 Hz mono whose 100 ms ticks the test runs itself.
class EngineMadeSpeakerTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
        prepareFactories = [](EngineFactories &factories) { fillAudioDeviceMakers(factories); };
        startEngine(false);
    }
};

TEST_F(EngineMadeSpeakerTest, TheBuiltInOutputIsAnAbstractedSpeakerOverTheNullSpeaker) {
    AudioOutput *output = nullptr;
    onMain([&] { output = engine->createAudioOutput(1); });
    ASSERT_NE(output, nullptr);
    auto *front = dynamic_cast<AbstractedSpeaker *>(output);
    ASSERT_NE(front, nullptr);
    auto *device = dynamic_cast<NullSpeaker *>(front->underlyingOutput());
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->isPushMode());
    device->addRef();  // to look at it after the engine let go

    AudioSourceDouble source(3, 100000);
    source.setLevels(false, 100, 100, 0);
    onMain([&] { output->addSource(&source); });
    EXPECT_TRUE(front->isRunning());
    EXPECT_TRUE(device->isRunning());
    // Held as the engine's timer would run it: one task on engineMainQ.
    engine->stopCoreTimer(AbstractedSpeaker::kTickNanos);
    onMain([&] { engine->runCoreTimerTick(AbstractedSpeaker::kTickNanos); });
    EXPECT_GE(source.polls.load(), 1);
    EXPECT_EQ(source.lastAsked.load(), 800u);

    onMain([&] {
        output->removeSource(&source);
        engine->releaseAudioOutput(output);
    });
    EXPECT_FALSE(device->isRunning());
    device->release();
}

} // namespace
