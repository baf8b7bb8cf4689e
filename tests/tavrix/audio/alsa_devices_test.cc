/*
 * Drives the ALSA speaker and microphone through ALSA's "null" PCM, so that real opens, worker
 * threads, blocks and stops run without a sound card. A test configures a device, starts it,
 * watches its atomic counters through waitUntil and then stops or releases it. Other tests feed
 * made-up hints to the device listing, or start an engine whose device makers are wrapped in
 * counters to see whether hardware was touched. Devices made with new are reference-counted: the
 * creator takes a reference with addRef and must give it back with release.
 */
#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "support/recording_logger.h"
#include "support/wait_until.h"
#include "tavrix/audio/alsa_device_enumeration.h"
#include "tavrix/audio/alsa_microphone.h"
#include "tavrix/audio/alsa_speaker.h"
#include "tavrix/engine/native_audio_device_makers.h"

namespace {

// Must stay a name that no ALSA configuration defines, because the failure test relies on
// snd_pcm_open refusing it.
constexpr const char *kNoSuchPcm = "tavrix-test-no-such-pcm";

// ALSA's "null" PCM needs no sound card, but a stripped-down alsa-lib
// configuration may lack it. Both directions must open for these tests.
bool nullPcmOpens() {
    // The lambda runs on the first call only; later calls reuse the stored answer instead of
    // opening the PCM again.
    static const bool opens = [] {
        for (snd_pcm_stream_t stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
            snd_pcm_t *pcm = nullptr;
            // Returning here leaks nothing: a failed open leaves no handle to close.
            if (snd_pcm_open(&pcm, "null", stream, 0) < 0) return false;
            snd_pcm_close(pcm);
        }
        return true;
    }();
    return opens;
}

// Serves speakers and microphones alike, since both have these setters, and must run before the
// start. Engine and device get the same format, so no conversion comes into play. The zeros for
// buffer length and count leave the device on its defaults, which the tests below see as 50 ms and
// 3 buffers.
template <class Device> void configure(Device &device, const char *hardwareId, int32_t rate, int32_t channels) {
    device.setEngineFormat(rate, channels);
    device.setSamplingRate(rate);
    device.setChannels(channels);
    device.setBufferMs(0);
    device.setBufferCount(0);
    device.setHardwareId(hardwareId);
}

// A speaker whose output never answers a poll: its worker stays blocked
// waiting for the block.
class UnansweredSpeaker : public AlsaSpeaker {
public:
    // Records the request and returns without reporting a completion, which is what keeps the
    // worker waiting. The poll counter is raised last, so a test that has seen the new number of
    // polls also sees the count and context belonging to that poll.
    void pollIntoV2(int16_t *, uint32_t count, uint64_t context1, uint64_t) override {
        lastCount.store(count);
        lastContext.store(context1);
        polls.fetch_add(1);
    }
    // Atomic because the speaker's worker writes them while the test thread reads them.
    std::atomic<int> polls{0};
    std::atomic<uint32_t> lastCount{0};
    std::atomic<uint64_t> lastContext{0};
};

class AlsaDevicesTest : public ::testing::Test {
protected:
    void SetUp() override { logger.install(); }
    void requireNullPcm() {
        if (!nullPcmOpens()) GTEST_SKIP() << "ALSA's \"null\" PCM cannot be opened on this machine";
    }
    // A started speaker on the "null" PCM whose worker waits for its first
    // poll's answer; null (and released) when that does not happen.
    UnansweredSpeaker *startUnanswered(int32_t rate, int32_t channels) {
        // On success the reference taken here passes to the caller, who must release it.
        auto *speaker = new UnansweredSpeaker;
        speaker->addRef();
        configure(*speaker, "null", rate, channels);
        // The wait is tried only after a successful start. Once one poll has been seen, lastCount
        // and lastContext hold real values, so callers may read them at once.
        if (speaker->startDevice() && waitUntil([&] { return speaker->polls.load() >= 1; })) return speaker;
        speaker->release();
        return nullptr;
    }
    RecordingLogger logger;
};

TEST_F(AlsaDevicesTest, SpeakerOnTheNullPcmPlaysPushedAudioAndStops) {
    requireNullPcm();
    struct Format {
        int32_t rate;
        int32_t channels;
    };
    // Two formats show that the default buffering is set in time and not in samples: both passes
    // expect the same "opening" line.
    for (const Format format : {Format{8000, 1}, Format{16000, 2}}) {
        SCOPED_TRACE(format.rate);
        // The line counts below are exact, so lines logged during the previous format's pass have
        // to go first.
        logger.clear();
        auto *speaker = new AlsaSpeaker;
        speaker->addRef();
        configure(*speaker, "null", format.rate, format.channels);
        // In push mode polls are answered from the pushed samples, or with silence, so the speaker
        // needs no engine to mix for it.
        speaker->setPushMode(true);
        ASSERT_TRUE(speaker->startDevice());
        EXPECT_TRUE(speaker->isOpen());
        EXPECT_TRUE(logger.contains(kLogInfo, "AlsaSpeaker", "using specified hardware id 'null'"));
        // The lag is the whole ring: 3 buffers of 50 ms make 150 ms.
        EXPECT_EQ(logger.count("opening: count=3, ms=50, lag=150"), 1u);
        // Starting an open speaker changes nothing.
        EXPECT_TRUE(speaker->startDevice());
        EXPECT_EQ(logger.count("opening: count=3, ms=50, lag=150"), 1u);

        // A tenth of a second: 8000 * 1 / 10 = 800 samples, or 16000 * 2 / 10 = 3200. That fills
        // two 50 ms blocks, so the four blocks awaited below cannot all come from pushed audio;
        // the worker must also write silence.
        const std::vector<int16_t> audio(static_cast<size_t>(format.rate * format.channels / 10), 7);
        speaker->pushAudio(audio.data(), audio.size());
        EXPECT_TRUE(waitUntil([&] { return speaker->pushedSamples() == 0 && speaker->blocksWritten() >= 4; }));
        speaker->stopDevice();
        EXPECT_FALSE(speaker->isOpen());
        // An ordinary stop leaves no fault time behind; a failed open does, as the unknown PCM
        // test shows.
        EXPECT_EQ(speaker->faultTimeMs(), 0u);
        EXPECT_EQ(logger.linesContaining("closed speaker {").size(), 1u);

        // It reopens after a stop, and its last release stops a running worker.
        ASSERT_TRUE(speaker->startDevice());
        EXPECT_TRUE(waitUntil([&] { return speaker->blocksWritten() >= 1; }));
        speaker->release();
    }
}

// The completion never comes, so stopDevice itself has to wake the worker. A stop that merely
// joined the thread would wait forever.
TEST_F(AlsaDevicesTest, StoppingASpeakerWhoseWorkerWaitsForAPollDoesNotHang) {
    requireNullPcm();
    UnansweredSpeaker *speaker = startUnanswered(16000, 2);
    ASSERT_NE(speaker, nullptr);
    // 50 ms of 16000 Hz stereo.
    EXPECT_EQ(speaker->lastCount.load(), 1600u);
    speaker->stopDevice();
    EXPECT_FALSE(speaker->isOpen());
    // The woken worker must leave without asking for another block and without writing the one
    // that was never answered.
    EXPECT_EQ(speaker->polls.load(), 1);
    EXPECT_EQ(speaker->blocksWritten(), 0u);
    speaker->release();
}

TEST_F(AlsaDevicesTest, AStaleCompletionDoesNotReleaseTheWorkerOfTheNextOpen) {
    requireNullPcm();
    UnansweredSpeaker *speaker = startUnanswered(8000, 1);
    ASSERT_NE(speaker, nullptr);
    // Saved before the restart, because the first poll of the next open overwrites lastContext.
    const uint64_t stale = speaker->lastContext.load();
    speaker->stopDevice();
    ASSERT_TRUE(speaker->startDevice());
    // The counter belongs to the test's subclass and runs on across the restart, so the second
    // poll is the new worker's first.
    ASSERT_TRUE(waitUntil([&] { return speaker->polls.load() >= 2; }));
    // The completion of the block asked for before the restart comes late:
    // the new worker keeps waiting for its own.
    speaker->AlsaSpeaker::onAudioPolled(400, stale, 0);
    // This wait is meant to run out. 200 ms is four block lengths, time enough for a wrongly
    // released worker to show a written block.
    EXPECT_FALSE(waitUntil([&] { return speaker->blocksWritten() > 0; }, std::chrono::milliseconds(200)));
    // With the context of the pending poll the worker goes on: it writes that one block and asks
    // for the next. The polls are then one from the first open and two from the second.
    speaker->AlsaSpeaker::onAudioPolled(400, speaker->lastContext.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return speaker->blocksWritten() == 1 && speaker->polls.load() == 3; }));
    speaker->stopDevice();
    speaker->release();
}

TEST_F(AlsaDevicesTest, MicrophoneOnTheNullPcmReadsBlocksAndStops) {
    requireNullPcm();
    auto *microphone = new AlsaMicrophone;
    microphone->addRef();
    configure(*microphone, "null", 8000, 1);
    ASSERT_TRUE(microphone->start());
    EXPECT_TRUE(microphone->isOpen());
    // Starting an open microphone succeeds as well, as it does for the speaker.
    EXPECT_TRUE(microphone->start());
    EXPECT_TRUE(logger.contains(kLogDebug, "AlsaMicrophone", "opened alsa microphone"));
    // Blocks are counted although no target is subscribed and no engine is set.
    EXPECT_TRUE(waitUntil([&] { return microphone->blocksRead() >= 3; }));
    microphone->stop();
    EXPECT_FALSE(microphone->isOpen());
    ASSERT_TRUE(microphone->start());
    // The worker is running again at this point, so the last release has to end it.
    microphone->release();
}

// The null PCM never blocks: its worker must still go no faster than real
// time (plus the device's ring), or it holds a CPU and, at real-time
// priority, starves every other thread on it.
TEST_F(AlsaDevicesTest, AMicrophoneThatNeverBlocksIsHeldToRealTime) {
    requireNullPcm();
    auto *microphone = new AlsaMicrophone;
    microphone->addRef();
    configure(*microphone, "null", 8000, 1);
    // Taken before the start, so that time spent opening the device counts as elapsed and can only
    // raise the limit.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(microphone->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read before the clock: a block arriving between the two reads then cannot count against a
    // time that excludes it.
    const uint64_t blocks = microphone->blocksRead();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    microphone->stop();
    microphone->release();
    // Blocks of the default 50 ms, a ring of three of them, one in hand, and
    // room for a slow start.
    const auto limit = static_cast<uint64_t>(elapsedMs / 50 + 8);
    // Without a lower bound, a worker that never ran would pass as well.
    EXPECT_GE(blocks, 1u);
    EXPECT_LE(blocks, limit) << "in " << elapsedMs << " ms";
}

TEST_F(AlsaDevicesTest, AnUnknownPcmFailsTheStartWithTheFailingCall) {
    // Both devices live on the stack and no reference is taken, so they end with the scope and not
    // through release.
    AlsaSpeaker speaker;
    configure(speaker, kNoSuchPcm, 8000, 1);
    EXPECT_FALSE(speaker.startDevice());
    EXPECT_FALSE(speaker.isOpen());
    // A failed start records when it happened, so zero can stand for "no fault".
    EXPECT_NE(speaker.faultTimeMs(), 0u);
    EXPECT_TRUE(logger.contains(kLogError, "AlsaSpeaker", "snd_pcm_open failed"));

    AlsaMicrophone microphone;
    configure(microphone, kNoSuchPcm, 8000, 1);
    EXPECT_FALSE(microphone.start());
    EXPECT_FALSE(microphone.isOpen());
    EXPECT_TRUE(logger.contains(kLogError, "AlsaMicrophone", "snd_pcm_open failed"));
}

// "-1" is the id that the listing gives its default record, so choosing that record has to lead
// back to "default". The string "null" is an ordinary PCM name and passes through, unlike a null
// pointer.
TEST(AlsaPcmNames, EmptyAndMinusOneOpenTheDefaultPcm) {
    EXPECT_EQ(AlsaPcm::pcmNameFor(nullptr), "default");
    EXPECT_EQ(AlsaPcm::pcmNameFor(""), "default");
    EXPECT_EQ(AlsaPcm::pcmNameFor("-1"), "default");
    EXPECT_EQ(AlsaPcm::pcmNameFor("hw:1,0"), "hw:1,0");
    EXPECT_EQ(AlsaPcm::pcmNameFor("null"), "null");
}

// Keeps the order of the list, so one comparison checks both which records are present and where
// they stand.
std::vector<std::string> idsOf(const std::vector<SystemAudioDeviceInfo> &list) {
    std::vector<std::string> ids;
    for (const auto &info : list) ids.push_back(info.hardwareId);
    return ids;
}

TEST(AlsaDeviceEnumeration, HintsBecomeRecordsOfTheirDirectionAfterTheDefault) {
    // The third field is the direction. An empty one puts the PCM in both lists, while "Input" and
    // "Output" put it in one. The records keep the order of the hints.
    const std::vector<AlsaDeviceHint> hints = {
        {"default", "Default ALSA Output\nsecond line", ""},
        {"null", "Discard all samples (playback) or generate zero samples (capture)", ""},
        {"hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect hardware device", ""},
        {"dsnoop:CARD=PCH,DEV=0", "HDA Intel PCH\nDirect sample snooping device", "Input"},
        {"iec958:CARD=PCH,DEV=0", "HDA Intel PCH\nIEC958 (S/PDIF) Digital Audio Output", "Output"},
    };
    struct Case {
        bool outputs;
        std::vector<std::string> ids;
    };
    // Five records each: the added "-1", the three hints without a direction and the one hint of
    // the wanted direction.
    for (const Case &c : {Case{true, {"-1", "default", "null", "hw:CARD=PCH,DEV=0", "iec958:CARD=PCH,DEV=0"}},
                          Case{false, {"-1", "default", "null", "hw:CARD=PCH,DEV=0", "dsnoop:CARD=PCH,DEV=0"}}}) {
        SCOPED_TRACE(c.outputs);
        std::vector<SystemAudioDeviceInfo> list;
        appendAudioDeviceRecords(c.outputs, hints, list);
        EXPECT_EQ(idsOf(list), c.ids);
        ASSERT_EQ(list.size(), 5u);
        EXPECT_TRUE(list[0].isDefault);
        // Only the first line of a description becomes the name. The "-1" record borrows the
        // description of the "default" hint, and without that hint it is simply called "default",
        // as the bare list below shows.
        EXPECT_EQ(list[0].name, "Default ALSA Output");
        EXPECT_EQ(list[3].name, "HDA Intel PCH, ALC892 Analog");
        // The "default" hint itself is not flagged; the flag belongs to the "-1" record alone.
        for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].isDefault);
        EXPECT_TRUE(list[4].manufacturer.empty());
    }

    // Without any hint (no sound card, no configuration) the default remains.
    std::vector<SystemAudioDeviceInfo> bare;
    appendAudioDeviceRecords(true, {}, bare);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].hardwareId, "-1");
    EXPECT_EQ(bare[0].name, "default");
    EXPECT_TRUE(bare[0].isDefault);
}

TEST(AlsaDeviceEnumeration, ThisMachineListsTheDefaultFirstAndAppends) {
    for (const bool outputs : {true, false}) {
        // The list starts with one entry of the caller's, which must survive: enumeration appends
        // and does not clear.
        std::vector<SystemAudioDeviceInfo> list(1);
        list[0].hardwareId = "kept";
        EXPECT_TRUE(enumerateAudioDevices(outputs, list));
        // Only the default is certain on an arbitrary machine, so the test asks for a minimum and
        // not for an exact number.
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[0].hardwareId, "kept");
        EXPECT_EQ(list[1].hardwareId, "-1");
        EXPECT_TRUE(list[1].isDefault);
    }
}

// The daemon's engine: audio enabled, audio hardware off.
class AlsaDevicesEngineTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        // Set before startEngine, which the tests call themselves. The real makers are filled in
        // first and then wrapped, so devices are still made as usual while each call is counted.
        prepareFactories = [this](EngineFactories &factories) {
            fillNativeAudioDeviceMakers(factories);
            // Copied out and captured by value: the wrapper replaces this very member, so calling
            // through the member would make it call itself.
            auto enumerate = factories.enumerateAudioDevices;
            factories.enumerateAudioDevices = [this, enumerate](int32_t direction) {
                enumerations.fetch_add(1);
                return enumerate(direction);
            };
            auto makeMicrophone = factories.makeNativeMicrophone;
            factories.makeNativeMicrophone = [this, makeMicrophone] {
                nativeMade.fetch_add(1);
                return makeMicrophone();
            };
            auto makeSpeaker = factories.makeNativeSpeaker;
            factories.makeNativeSpeaker = [this, makeSpeaker] {
                nativeMade.fetch_add(1);
                return makeSpeaker();
            };
        };
    }
    std::atomic<int> enumerations{0};
    std::atomic<int> nativeMade{0};
};

TEST_F(AlsaDevicesEngineTest, WithAudioHardwareOffNothingIsEnumeratedOrOpened) {
    startEngine();
    EXPECT_EQ(enumerations.load(), 0);
    const nlohmann::json devices = nlohmann::json::parse(engine->getAudioDevicesJson());
    ASSERT_EQ(devices["list"].size(), 1u);
    EXPECT_EQ(devices["list"][0]["name"], Engine::kNullOutputDeviceName);

    // Non-null start values, never dereferenced: the nulls checked below can then only come from
    // the create calls.
    AudioInput *input = reinterpret_cast<AudioInput *>(1);
    AudioOutput *output = reinterpret_cast<AudioOutput *>(1);
    onMain([&] {
        input = engine->createAudioInput(-1);
        output = engine->createAudioOutput(2);
    });
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(nativeMade.load(), 0);
    EXPECT_EQ(enumerations.load(), 0);
}

TEST_F(AlsaDevicesEngineTest, ANamedNullPcmInputFeedsItsCaptureTarget) {
    if (!nullPcmOpens()) GTEST_SKIP() << "ALSA's \"null\" PCM cannot be opened on this machine";
    // Gives the "null" PCM a configured name, and has to be in the policy before the engine
    // starts.
    policy.json["namedAudioDevices"] = {{"inputs", nlohmann::json::array({{{"name", "quiet"}, {"id", "null"}}})}};
    startEngine();
    CaptureTargetDouble target;
    AudioInput *input = nullptr;
    bool subscribed = false;
    onMain([&] {
        input = engine->createAudioInput(1);
        if (input != nullptr) subscribed = engine->subscribeToAudioInput(input, &target);
    });
    // Checked out here because a fatal assertion inside the lambda would leave only the lambda,
    // not the test.
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(nativeMade.load(), 1);
    // The null PCM captures silence as fast as it is read.
    ASSERT_TRUE(waitUntil([&] { return target.samples().size() >= 800; }));
    EXPECT_EQ(target.samples().front(), 0);
    // The target is a local of this test, so it is unsubscribed before it goes out of scope, and
    // before the input is released.
    onMain([&] {
        engine->unsubscribeFromAudioInput(input, &target);
        engine->releaseAudioInput(input);
    });
    // A device named in the policy is opened by its id, without listing the machine's devices.
    EXPECT_EQ(enumerations.load(), 0);
}

} // namespace
