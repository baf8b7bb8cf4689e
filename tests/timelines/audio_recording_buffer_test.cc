/*
 * Writes 16-bit audio into an AudioRecordingBuffer and checks how much it allocates, which samples
 * it keeps and what it charges to the TimelineManager's memory quota. Buffers come in two kinds
 * here: growable ones, which take memory as audio arrives, and fixed ones sized by reserveMs. The
 * format is set first in each test, since sizes in time depend on it. Counts are in samples while
 * the quota is in bytes, two for each sample.
 */
#include "timelines/audio_recording_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/engine_policy_timelines.h"
#include "foundation/i_logger.h"
#include "support/log_capture.h"
#include "timelines/timeline_manager.h"

namespace {

// A buffer held by reference for the length of a test.
struct BufferHandle {
    // The member initializer has already created the buffer when this body runs, so the reference
    // is taken on a complete object and given back by the destructor.
    BufferHandle() { buffer->addRef(); }
    ~BufferHandle() { buffer->release(); }
    AudioRecordingBuffer *operator->() const { return buffer; }
    AudioRecordingBuffer *buffer = new AudioRecordingBuffer();
};

// Each value tells its position in the block, so a test can see from a kept sample which part of
// the block survived.
std::vector<int16_t> ramp(size_t count, int16_t first = 0) {
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    return samples;
}

TimelineManager &quotaOf(TimelineManager &manager, int32_t maxMemMb) {
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.maxMemMb = maxMemMb;
    manager.configure(&policy, nullptr, false);
    return manager;
}

TEST(AudioRecordingBufferTest, GrowableBufferGrowsInFiveSecondStepsWithinQuotaAndGivesItBack) {
    TimelineManager manager;
    quotaOf(manager, 1);
    {
        // The inner scope releases the buffer while the manager it returns its quota to still
        // exists.
        BufferHandle buffer;
        buffer->setFormat(8000, 1);
        buffer->setQuotaManager(&manager);
        const std::vector<int16_t> block = ramp(160);
        buffer->write(block.data(), block.size());
        EXPECT_EQ(buffer->allocatedCount(), 40000u);
        EXPECT_EQ(manager.usedQuotaBytes(), 80000u);
        // The first block and 249 more fill the first step exactly, at 250 * 160 = 40000 samples.
        // The last one needs room up to 40160 and so brings the second step of 40000.
        for (int i = 0; i < 250; ++i) buffer->write(block.data(), block.size());
        EXPECT_EQ(buffer->allocatedCount(), 80000u);
        EXPECT_EQ(buffer->usedCount(), 251u * 160u);
        buffer->finalize();
        buffer->releaseMemory();
        // The length of the recording stays known after its memory has gone back to the quota.
        EXPECT_EQ(buffer->sampleCount(), 251u * 160u);
        EXPECT_EQ(manager.usedQuotaBytes(), 0u);
    }
}

TEST(AudioRecordingBufferTest, QuotaLimitsGrowth) {
    const struct {
        int32_t maxMemMb;  // in whole megabytes of budget
        size_t expectedAllocated;
    } cases[] = {{0, 0}, {1, 40000}};
    for (const auto &c : cases) {
        LogCapture log;
        TimelineManager manager;
        quotaOf(manager, c.maxMemMb);
        // Leave 30,000 bytes of a 1 MB budget: the next step gets only those.
        if (c.maxMemMb == 1) {
            EXPECT_EQ(manager.allocateQuotaBytes(970000), 970000u);
        }
        BufferHandle buffer;
        buffer->setFormat(8000, 1);
        buffer->setQuotaManager(&manager);
        const std::vector<int16_t> block = ramp(160);
        // The first write asks for a whole step: 5 s * 8000 samples * 2 bytes = 80000 bytes. With
        // no budget the block is dropped. With 30000 bytes left the buffer takes a smaller step of
        // 15000 samples, which still holds the block of 160.
        buffer->write(block.data(), block.size());
        if (c.maxMemMb == 0) {
            EXPECT_EQ(buffer->allocatedCount(), 0u);
            EXPECT_EQ(buffer->usedCount(), 0u);
            EXPECT_TRUE(log.has(kLogError, "TimelineManager",
                                "allocateQuotaBytes had a request for 80000 bytes but we're out of available space - "
                                "0 returned"));
        } else {
            EXPECT_EQ(buffer->allocatedCount(), 15000u);
            EXPECT_EQ(buffer->usedCount(), 160u);
            EXPECT_TRUE(log.has(kLogWarning, "TimelineManager",
                                "allocateQuotaBytes had a request for 80000 bytes but we're low on available space - "
                                "30000 returned"));
        }
    }
}

TEST(AudioRecordingBufferTest, EventLimitCapsTheBufferAndKeepsTheNewestAudio) {
    BufferHandle buffer;
    buffer->setFormat(8000, 1);
    // The limit of 1000000 bytes is 500000 samples, or 12.5 of the five-second steps, so growth
    // has to stop in the middle of a step.
    buffer->setMaxBytes(1000000);
    std::vector<int16_t> block = ramp(8000);
    for (int second = 0; second < 70; ++second) {
        // Every sample carries the number of its second. Of the 560000 samples written the oldest
        // 60000 are dropped, which is 7.5 s, so the first one kept comes from the middle of second
        // 7.
        for (auto &s : block) s = static_cast<int16_t>(second);
        buffer->write(block.data(), block.size());
    }
    EXPECT_EQ(buffer->allocatedCount(), 500000u);
    EXPECT_EQ(buffer->usedCount(), 500000u);
    EXPECT_TRUE(buffer->hasOverflowed());
    // The caller holds the buffer's lock while it reads through samples(). The guard is declared
    // after the handle, so it unlocks before the buffer is released.
    std::lock_guard<std::recursive_mutex> guard(buffer->lock());
    EXPECT_EQ(buffer->samples()[499999], 69);
    EXPECT_EQ(buffer->samples()[0], 7);  // 70 s written, the last 62.5 s kept
}

TEST(AudioRecordingBufferTest, FixedSizeBufferEdgeCases) {
    {
        // A block longer than the whole buffer keeps its newest samples.
        BufferHandle buffer;
        buffer->setFormat(8000, 1);
        // 10 ms at 8000 Hz are 80 samples, so of the 200 written those from 120 to 199 remain.
        buffer->reserveMs(10);
        const std::vector<int16_t> block = ramp(200);
        buffer->write(block.data(), block.size());
        std::lock_guard<std::recursive_mutex> guard(buffer->lock());
        ASSERT_EQ(buffer->usedCount(), 80u);
        EXPECT_EQ(buffer->samples()[0], 120);
        EXPECT_EQ(buffer->samples()[79], 199);
    }
    {
        // Reserved for 0 ms: warns once, records nothing.
        LogCapture log;
        BufferHandle buffer;
        buffer->setFormat(8000, 1);
        buffer->reserveMs(0);
        const std::vector<int16_t> block = ramp(80);
        buffer->write(block.data(), block.size());
        buffer->write(block.data(), block.size());
        EXPECT_EQ(buffer->usedCount(), 0u);
        size_t warnings = 0;
        for (const auto &line : log.lines()) {
            // The comparison adds 1 for a matching line and 0 for the others.
            warnings += line.text == "fixed-size buffer has no size - not saving recording";
        }
        EXPECT_EQ(warnings, 1u);
    }
    {
        // Writes after finalize change nothing.
        LogCapture log;
        BufferHandle buffer;
        buffer->setFormat(8000, 1);
        // 100 ms hold 800 samples, so the second block of 80 would fit; it is finalize that keeps
        // it out.
        buffer->reserveMs(100);
        const std::vector<int16_t> block = ramp(80);
        buffer->write(block.data(), block.size());
        buffer->finalize();
        buffer->write(block.data(), block.size());
        EXPECT_EQ(buffer->usedCount(), 80u);
        EXPECT_TRUE(log.has(kLogWarning, "AudioRecordingBuffer",
                            "attempt to write to an already-finalized audio recording"));
    }
}

TEST(AudioRecordingBufferTest, ReleaseWaitsForAnOffloadedSaveAndReleasingTooMuchQuotaClamps) {
    TimelineManager manager;
    quotaOf(manager, 1);
    // A plain pointer instead of a BufferHandle, because the last reference has to go in the
    // middle of the test.
    auto *buffer = new AudioRecordingBuffer();
    buffer->addRef();
    buffer->setFormat(8000, 1);
    buffer->setQuotaManager(&manager);
    // A fixed buffer is charged when it is reserved, before any write: 8000 samples are 16000
    // bytes.
    buffer->reserveMs(1000);
    EXPECT_EQ(manager.usedQuotaBytes(), 16000u);
    // While the buffer is marked in use, releaseMemory must leave it enabled.
    buffer->setInUse(true);
    buffer->releaseMemory();
    EXPECT_TRUE(buffer->isEnabled());
    buffer->release();  // destruction clears inUse and returns the quota
    EXPECT_EQ(manager.usedQuotaBytes(), 0u);

    LogCapture log;
    // Nothing is in use at this point, so giving back 10 bytes must stop at 0 and log an error; an
    // unsigned count would otherwise wrap to a huge number.
    manager.releaseQuotaBytes(10);
    EXPECT_EQ(manager.usedQuotaBytes(), 0u);
    EXPECT_TRUE(log.has(kLogError, "TimelineManager", "releaseQuotaBytes of 10 results in negative use count"));
}

}  // namespace
