// The receive jitter impairment's delay line: datagrams handed on in arrival
// order, each its delay after the later of its arrival and the previous
// hand-over, on the timer thread, never on the delivering one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/timer_manager.h"
#include "foundation/utils_time.h"
#include "media/buffer_pool.h"
#include "media/referenced_buffer.h"
#include "support/wait_until.h"
#include "tavrix/group/rx_delay_line.h"

namespace {

struct HandOver {
    uint64_t tag = 0;
    int64_t atMs = 0;
    std::thread::id thread;
};

class RxDelayLineTest : public ::testing::Test {
protected:
    void SetUp() override { timers.start(ThreadClass::realTime); }
    void TearDown() override {
        line->discard();
        timers.stop();
    }

    ReferencedBuffer *buffer(uint8_t value) { return pool.acquire(&value, 1); }
    std::vector<HandOver> handedOver() {
        std::lock_guard<std::mutex> lock(mutex);
        return handOvers;
    }

    BufferPool pool;
    TimerManager timers;
    std::mutex mutex;
    std::vector<HandOver> handOvers;
    std::atomic<int> ownerReferences{0};
    std::shared_ptr<RxDelayLine> line = std::make_shared<RxDelayLine>(
        timers,
        [this](uint64_t tag, ReferencedBuffer *held) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                handOvers.push_back({tag, Utils::steadyNowMs(), std::this_thread::get_id()});
            }
            held->release();
        },
        [this] { ownerReferences.fetch_add(1); }, [this] { ownerReferences.fetch_sub(1); });
};

TEST_F(RxDelayLineTest, DatagramsKeepTheirOrderAndEachWaitsBehindTheOneBefore) {
    // Without anything held an undelayed datagram is the caller's to deliver.
    ReferencedBuffer *first = buffer(0);
    EXPECT_FALSE(line->admit(99, first, 0));
    first->release();

    const std::vector<uint32_t> delays = {40, 0, 25, 1, 0, 30};
    std::vector<int64_t> admitted;
    for (size_t i = 0; i < delays.size(); ++i) {
        admitted.push_back(Utils::steadyNowMs());
        // Held ones are before it: even an undelayed datagram waits its turn.
        EXPECT_TRUE(line->admit(i, buffer(static_cast<uint8_t>(i)), delays[i]));
    }
    EXPECT_EQ(ownerReferences.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return handedOver().size() == delays.size(); }));
    const std::vector<HandOver> out = handedOver();
    int64_t earliest = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].tag, i);
        earliest = std::max(earliest, admitted[i]) + delays[i];
        EXPECT_GE(out[i].atMs, earliest) << i;
        EXPECT_NE(out[i].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(line->heldCount(), 0u);
    EXPECT_TRUE(waitUntil([&] { return ownerReferences.load() == 0; }));
}

TEST_F(RxDelayLineTest, DiscardReleasesWhatIsHeldAndHandsNothingOn) {
    for (uint8_t i = 0; i < 4; ++i) EXPECT_TRUE(line->admit(i, buffer(i), 60000));
    EXPECT_EQ(line->heldCount(), 4u);
    line->discard();
    EXPECT_EQ(line->heldCount(), 0u);
    EXPECT_EQ(ownerReferences.load(), 0);
    EXPECT_TRUE(handedOver().empty());
    // Emptied, the line lets undelayed datagrams through again.
    ReferencedBuffer *next = buffer(9);
    EXPECT_FALSE(line->admit(9, next, 0));
    next->release();
}

}  // namespace
