/*
 * Feeds an AudioInput by hand and checks how its capture targets share encoders. Subscribing and
 * unsubscribing run on the engine's main queue, while blocks enter through notifyTargets on the
 * test thread and reach the targets in a later task that settle waits for. An encoder lives as
 * long as one target uses it, and encoding and saving begin only once a target accepts.
 */
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_device_doubles.h"
#include "support/engine_group_fixture.h"
#include "tavrix/audio/audio_input.h"

namespace {

// An input fed by hand on a started engine whose internal format is 8000 Hz
// mono, so that one 20 ms G.711 packet is 160 samples.
class AudioInputTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        // The policy is read for the internal format when the engine starts, so it is changed
        // before that.
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
        startEngine(false);
        input = new AudioInput;
        input->addRef();
        input->setEngine(engine.get());
        input->setEngineFormat(8000, 1);
        input->setSamplingRate(8000);
        input->setChannels(1);
        input->setBufferMs(0);
    }
    void TearDown() override {
        onMain([this] { input->unsubscribeAll(); });
        // The input was given a pointer to the fixture's engine, so it is released before the base
        // fixture is torn down.
        input->release();
        EngineGroupFixture::TearDown();
    }
    // Returns the number of targets after the call. The locals give the input valid flags to write
    // even when the caller wants neither.
    uint64_t subscribe(CaptureTargetDouble &target, bool *added = nullptr, bool *failed = nullptr) {
        bool a = false;
        bool f = false;
        uint64_t count = 0;
        onMain([&] { count = input->subscribe(&target, &a, &f); });
        if (added != nullptr) *added = a;
        if (failed != nullptr) *failed = f;
        return count;
    }
    uint64_t unsubscribe(CaptureTargetDouble &target, bool *removed) {
        uint64_t count = 0;
        onMain([&] { count = input->unsubscribe(&target, removed); });
        return count;
    }
    // Hands in one 20 ms block from this (device) thread and waits for its task.
    void capture() {
        std::vector<int16_t> block(160);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 50);
        input->notifyTargets(block.data(), block.size());
        settle();
    }

    AudioInput *input = nullptr;
};

TEST_F(AudioInputTest, TargetsWithTheSameCodecSetupShareOneEncoder) {
    CaptureTargetDouble first, second, blocks;
    blocks.requestedBlockCount = 2;
    bool added = false;
    EXPECT_EQ(subscribe(first, &added), 1u);
    EXPECT_TRUE(added);
    EXPECT_EQ(subscribe(second), 2u);
    EXPECT_EQ(input->encoderCount(), 1u);
    // A block count overrides framing: its own encoder, framing taken as 0.
    EXPECT_EQ(subscribe(blocks), 3u);
    EXPECT_EQ(input->encoderCount(), 2u);
    EXPECT_EQ(first.providedFramingMs, 20);
    EXPECT_EQ(blocks.providedBlockCount, 2);

    // Subscribing twice is refused and leaves the count alone.
    EXPECT_EQ(subscribe(first, &added), 3u);
    EXPECT_FALSE(added);

    // Starts as true, so the false expected for the stranger has to be written by the call.
    bool removed = true;
    CaptureTargetDouble stranger;
    EXPECT_EQ(unsubscribe(stranger, &removed), 3u);
    EXPECT_FALSE(removed);
    EXPECT_EQ(unsubscribe(blocks, &removed), 2u);
    EXPECT_TRUE(removed);
    // The block-count encoder went with its only target; the shared one stays until both of its
    // targets have left.
    EXPECT_EQ(input->encoderCount(), 1u);
    EXPECT_EQ(unsubscribe(first, &removed), 1u);
    EXPECT_EQ(input->encoderCount(), 1u);
    EXPECT_EQ(unsubscribe(second, &removed), 0u);
    EXPECT_EQ(input->encoderCount(), 0u);
}

TEST_F(AudioInputTest, AnEncoderThatCannotBeMadeFailsTheSubscription) {
    CaptureTargetDouble target;
    target.requestedEncoder = 0x7fffffff;
    bool failed = false;
    // A failed subscription leaves nothing behind: the target is not counted and no encoder is
    // kept.
    EXPECT_EQ(subscribe(target, nullptr, &failed), 0u);
    EXPECT_TRUE(failed);
    EXPECT_EQ(input->encoderCount(), 0u);
    EXPECT_FALSE(logger.linesContaining("cannot create encoder").empty());
}

TEST_F(AudioInputTest, NothingIsEncodedOrSavedUntilOneTargetAccepts) {
    const std::string savePath = dir.path() + "/input.pcm";
    ASSERT_TRUE(input->openSaveFile(savePath.c_str()));
    CaptureTargetDouble first, second;
    subscribe(first);
    subscribe(second);

    // No target accepts yet, so both get the raw samples but no packet.
    capture();
    EXPECT_EQ(first.samples().size(), 160u);
    EXPECT_EQ(second.samples().size(), 160u);
    EXPECT_TRUE(first.packets().empty());
    EXPECT_TRUE(second.packets().empty());

    // One acceptance encodes for the whole encoder: the target that said no
    // gets the packet too.
    first.accept = true;
    capture();
    // G.711 uses one byte per sample, so 160 samples make a packet of 160 bytes.
    EXPECT_EQ(first.packets(), std::vector<uint32_t>{160});
    EXPECT_EQ(second.packets(), std::vector<uint32_t>{160});
    EXPECT_NE(first.deliveryThread, std::this_thread::get_id());

    // Closed before the size is read, so that everything written is in the file.
    input->closeSaveFile();
    // One block of 160 samples at 2 bytes each, 320 bytes: the block captured before the
    // acceptance was not saved.
    EXPECT_EQ(std::filesystem::file_size(savePath), 160u * 2);
}

} // namespace
