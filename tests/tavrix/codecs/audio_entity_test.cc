/*
 * Exercises the state that an audio entity keeps for its device: buffer geometry, descriptor
 * fields, use count, optional processing units, save file and power window. The units exist only
 * between their create and destroy calls, and the accessors return null otherwise. Settings stored
 * on the entity, such as the buffer length and the denoiser values, are set before the unit that
 * depends on them is created.
 */
#include "tavrix/codecs/audio_entity.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"
#include "tavrix/codecs/agc.h"
#include "tavrix/codecs/denoiser.h"
#include "tavrix/codecs/resampler.h"

namespace {

// Start and stop do nothing here, so the tests see the base class behaviour alone.
class TestEntity : public AudioEntity {
public:
    bool start() override { return true; }
    void stop() override {}
};

} // namespace

TEST(AudioEntity, BufferGeometryDefaults) {
    TestEntity entity;
    // Zero selects the default, and the setter returns the length really in force.
    EXPECT_EQ(entity.setBufferMs(0), 50);
    entity.setBufferCount(0);
    EXPECT_EQ(entity.getBufferCount(), 3);
    EXPECT_EQ(entity.setBufferMs(20), 20);
    entity.setBufferCount(5);
    EXPECT_EQ(entity.getBufferCount(), 5);
}

TEST(AudioEntity, DescriptorSettersAndUseCount) {
    TestEntity entity;
    entity.setDeviceId(7);
    entity.setSamplingRate(16000);
    entity.setChannels(2);
    entity.setDirection(1);
    entity.setBoostPercentage(25);
    entity.setHardwareId("hw:1");
    // A null id replaces the earlier one with an empty string, so getHardwareId can still be
    // compared as text.
    entity.setHardwareId(nullptr);
    entity.addUse();
    entity.addUse();
    entity.releaseUse();
    EXPECT_EQ(entity.descriptor().deviceId, 7);
    EXPECT_EQ(entity.getSamplingRate(), 16000);
    EXPECT_EQ(entity.getChannels(), 2);
    EXPECT_EQ(entity.getDirection(), 1);
    EXPECT_EQ(entity.getBoostPercentage(), 25);
    EXPECT_STREQ(entity.getHardwareId(), "");
    EXPECT_EQ(entity.getUseCount(), 1);
}

TEST(AudioEntity, ProcessingUnits) {
    LogCapture logs;
    TestEntity entity;
    entity.setBufferMs(20);
    entity.createResampler(16000, 2, 8000, 1);
    ASSERT_NE(entity.resampler(), nullptr);
    // The size follows the output format: 20 ms at 8000 Hz mono is 160 values, while the input
    // side would need 640.
    EXPECT_EQ(entity.resampleBufferSamples(), 160u);
    entity.destroyResampler();
    EXPECT_EQ(entity.resampler(), nullptr);
    EXPECT_EQ(entity.resampleBufferSamples(), 0u);

    // Mix and gate are limited to the range 0 to 1, so 2.0 becomes 1.0 and -1.0 becomes 0.0.
    entity.setDenoiserSettings(2.0f, nullptr, -1.0f);
    entity.createDenoiser(16000, 2);
    ASSERT_NE(entity.denoiser(), nullptr);
    EXPECT_EQ(entity.denoiser()->mix(), 1.0f);
    EXPECT_EQ(entity.denoiser()->vadGate(), 0.0f);

    EXPECT_TRUE(entity.createAgc(16000, 2, 2, 0, 255, 25, false, 3));
    EXPECT_NE(entity.agc(), nullptr);
    // A refused mode also removes the unit that the previous call created.
    EXPECT_FALSE(entity.createAgc(16000, 2, 7, 0, 255, 25, false, 3));
    EXPECT_EQ(entity.agc(), nullptr);
}

TEST(AudioEntity, SaveFileThatCannotBeCreated) {
    TestEntity entity;
    EXPECT_FALSE(entity.openSaveFile("/nonexistent-dir/x/y.pcm"));
    EXPECT_EQ(entity.saveFile(), nullptr);
}

TEST(AudioEntity, PowerWindowSlides) {
    TestEntity entity;
    std::vector<int16_t> samples = {10, 10, 20, 20};
    entity.updatePowerWindow(samples.data(), samples.size());
    EXPECT_EQ(entity.getMeanPower(), 0.0);  // no window by default
    entity.createPowerWindow(2);
    entity.updatePowerWindow(samples.data(), 2);
    EXPECT_DOUBLE_EQ(entity.getMeanPower(), 100.0);
    entity.updatePowerWindow(samples.data() + 2, 2);
    EXPECT_DOUBLE_EQ(entity.getMeanPower(), 400.0);
    // The window holds two squares. Adding 10 pushes out one of the 20s, giving (400 + 100) / 2 =
    // 250.
    entity.updatePowerWindow(samples.data(), 1);
    EXPECT_DOUBLE_EQ(entity.getMeanPower(), 250.0);
    entity.resetPowerWindow();
    EXPECT_EQ(entity.getMeanPower(), 0.0);
}
