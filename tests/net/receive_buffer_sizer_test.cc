#include "net/receive_buffer_sizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

// One window as the connection counts it.
struct Window {
    uint64_t arrivals;
    uint32_t truesize;
};

// Feeds the windows in turn, applying each size the sizer asks for, and
// returns the size the buffer ends with.
int32_t sizeAfter(ReceiveBufferSizer &sizer, const std::vector<Window> &windows, int32_t start,
                  int *changes = nullptr) {
    int32_t current = start;
    for (const Window &w : windows) {
        const std::optional<int32_t> wanted = sizer.endWindow(w.arrivals, w.truesize, current);
        if (wanted.has_value()) {
            current = *wanted;
            if (changes != nullptr) ++*changes;
        }
    }
    return current;
}

std::vector<Window> repeated(Window w, int count) { return std::vector<Window>(static_cast<size_t>(count), w); }

}  // namespace

// The buffer holds the busiest window of the wait lately, with a quarter and
// a datagram of room, and never less than the fewest datagrams asked for: a
// group of twenty talkers at 50 frames a second gets twenty talkers' worth,
// one talker keeps its floor.
TEST(ReceiveBufferSizerTest, HoldsTheBusiestWindowWithRoom) {
    struct Case {
        const char *name;
        std::vector<Window> windows;
        int32_t expected;
    };
    // A 200 ms wait: a talker at 50 frames a second sends 10 datagrams in it.
    const Case cases[] = {
        {"one talker, loopback charge", repeated({10, 832}, 5), 10 * 832 + 10 * 832 / 4 + 832},
        {"twenty talkers", repeated({200, 1280}, 5), 200 * 1280 + 200 * 1280 / 4 + 1280},
        {"nothing arrives", repeated({0, 832}, 5), 10 * 832},
        {"one busy window among quiet ones", {{5, 1280}, {200, 1280}, {5, 1280}, {5, 1280}},
         200 * 1280 + 200 * 1280 / 4 + 1280},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBufferSizer sizer(10, 200);
        EXPECT_EQ(sizer.initialBytes(), 10 * static_cast<int32_t>(ReceiveBufferSizer::kAssumedTruesizeBytes));
        sizeAfter(sizer, c.windows, 0);
        EXPECT_EQ(sizer.neededBytes(), c.expected);
    }
}

// It grows at the first window that needs more, shrinks only once it holds
// more than twice what is needed, after the busy window has left its
// memory, and never asks again for more than the system gave.
TEST(ReceiveBufferSizerTest, GrowsAtOnceShrinksLateAndStaysWithinTheSystemLimit) {
    ReceiveBufferSizer sizer(10, 200);
    const int32_t start = sizer.initialBytes();
    const int32_t busy = 200 * 1280 + 200 * 1280 / 4 + 1280;
    int changes = 0;
    EXPECT_EQ(sizeAfter(sizer, {{200, 1280}}, start, &changes), busy);
    EXPECT_EQ(changes, 1);
    // The busy window is remembered for five seconds (25 windows of 200 ms).
    changes = 0;
    EXPECT_EQ(sizeAfter(sizer, repeated({10, 1280}, 24), busy, &changes), busy);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(sizeAfter(sizer, repeated({10, 1280}, 1), busy, &changes), 10 * 1280 + 10 * 1280 / 4 + 1280);
    EXPECT_EQ(changes, 1);
    // A little above or below what it holds changes nothing.
    changes = 0;
    sizeAfter(sizer, repeated({9, 1280}, 3), 10 * 1280 + 10 * 1280 / 4 + 1280 + 2000, &changes);
    EXPECT_EQ(changes, 0);

    ReceiveBufferSizer capped(10, 200);
    capped.setLimitBytes(100000);
    changes = 0;
    EXPECT_EQ(sizeAfter(capped, repeated({2000, 1280}, 5), 100000, &changes), 100000);
    EXPECT_EQ(changes, 0);
}

// A reader that finds datagrams past the wait (it comes round less often
// than the wait: the engine is beyond its load) gets a buffer of the wait
// alone, no room: room would hold only what it reads to drop. It shrinks
// to that at once, whatever calmer windows held, and gets its room back
// with the windows after.
TEST(ReceiveBufferSizerTest, AReaderFindingStaleDatagramsGetsTheWaitWithoutRoom) {
    ReceiveBufferSizer sizer(10, 200);
    int32_t current = sizeAfter(sizer, repeated({200, 1280}, 3), sizer.initialBytes());
    EXPECT_EQ(current, 200 * 1280 + 200 * 1280 / 4 + 1280);
    const std::optional<int32_t> overloaded = sizer.endWindow(10, 1280, current, true);
    ASSERT_TRUE(overloaded.has_value());
    EXPECT_EQ(*overloaded, 10 * 1280);
    current = *overloaded;
    EXPECT_EQ(sizeAfter(sizer, {{10, 1280}}, current), 10 * 1280 + 10 * 1280 / 4 + 1280);
}

// A deeper wait is a longer window over which the busiest seconds are
// remembered the same five seconds, and a charge no datagram can have, or
// counts no buffer can hold, are held within what setsockopt can ask for.
TEST(ReceiveBufferSizerTest, OddInputsStayWithinWhatCanBeAskedFor) {
    ReceiveBufferSizer deep(10, 1200);
    EXPECT_EQ(deep.windowMs(), 1200);
    ReceiveBufferSizer none(0, 0);
    EXPECT_EQ(none.windowMs(), 1);
    EXPECT_GT(none.initialBytes(), 0);
    ReceiveBufferSizer sizer(10, 200);
    const std::optional<int32_t> huge = sizer.endWindow(UINT64_MAX, UINT32_MAX, 0);
    ASSERT_TRUE(huge.has_value());
    EXPECT_GT(*huge, 0);
    EXPECT_LE(*huge, INT32_MAX / 2);
    const std::optional<int32_t> zeroCharge = ReceiveBufferSizer(10, 200).endWindow(100, 0, 0);
    ASSERT_TRUE(zeroCharge.has_value());
    EXPECT_GT(*zeroCharge, 0);
}
