/*
 * Checks the load calculation with prepared processor counters and once with the real ones. A
 * ScriptedReader hands CpuLoad one snapshot per call; sample() compares it with the one before and
 * gives a percentage, or -1 when there is nothing to compare, and update() keeps the latest and a
 * smoothed value. Each reading is used up and becomes the base of the next, so the order of
 * readings and calls decides the results.
 */
#include "foundation/cpu_load.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(CpuLoad, RoundPercent) {
    struct Case {
        double in;
        double out;
    };
    // Negative input becomes -1, the value sample() uses for no result, and anything above 100 is
    // capped; the rest is rounded to two decimals.
    for (Case c : {Case{-0.5, -1.0}, Case{33.333, 33.33}, Case{66.666, 66.67}, Case{150, 100}, Case{0.005, 0.01},
                   Case{0, 0}, Case{100, 100}}) {
        SCOPED_TRACE(c.in);
        EXPECT_DOUBLE_EQ(Sys::CpuLoad::roundPercent(c.in), c.out);
    }
}

// Hands out one prepared reading per call.
struct ScriptedReader {
    std::vector<std::vector<ProcessorTimes>> readings;
    size_t next = 0;
    // The function captures this, so the script must outlive the CpuLoad that uses it. Once the
    // readings run out it returns false, which stands for a failing system call.
    Sys::CpuLoad::Reader reader() {
        return [this](ProcessorTimes *records, size_t capacity, size_t &count) {
            if (next >= readings.size()) {
                return false;
            }
            const std::vector<ProcessorTimes> &r = readings[next++];
            count = r.size() < capacity ? r.size() : capacity;
            for (size_t i = 0; i < count; ++i) {
                records[i] = r[i];
            }
            return true;
        };
    }
};

ProcessorTimes times(uint64_t idle, uint64_t kernelBusy, uint64_t user) {
    ProcessorTimes t;
    t.idle = idle;
    // Kernel time includes idle time, so total is kernel + user and busy is total - idle:
    // times(100, 100, 100) has 300 ticks, 200 of them busy.
    t.kernel = kernelBusy + idle;
    t.user = user;
    return t;
}

TEST(CpuLoad, SampleIsTheMeanOfProcessorsThatMoved) {
    ScriptedReader script;
    script.readings = {
        {times(100, 100, 100), times(100, 100, 100), times(0, 0, 0), times(50, 50, 50)},
        // cpu0: 100 more, 25 idle -> 75 %; cpu1: 100 more, 100 idle -> 0 %;
        // cpu2 was offline before; cpu3 did not move.
        {times(125, 150, 125), times(200, 100, 100), times(10, 10, 10), times(50, 50, 50)},
        // Nothing moved anywhere.
        {times(125, 150, 125), times(200, 100, 100), times(10, 10, 10), times(50, 50, 50)},
        {},  // no processor at all
    };
    Sys::CpuLoad load(script.reader());
    EXPECT_GE(load.getProcessorCount(), 1u);
    EXPECT_DOUBLE_EQ(load.sample(), -1.0);  // no previous snapshot
    // (75 + 0) / 2 = 37.5. Counting the unmoved cpu3 as 0 % would give 25.
    EXPECT_DOUBLE_EQ(load.sample(), 37.5);
    EXPECT_DOUBLE_EQ(load.sample(), -1.0);
    EXPECT_DOUBLE_EQ(load.sample(), -1.0);
    EXPECT_DOUBLE_EQ(load.sample(), -1.0);  // the reader fails
}

TEST(CpuLoad, CountersGoingBackAreSkipped) {
    ScriptedReader script;
    // The first processor falls from 1000 to 10 and is left out. The second gains 20 ticks, 10 of
    // them idle, hence 50 %.
    script.readings = {{times(1000, 1000, 1000), times(10, 10, 10)}, {times(10, 10, 10), times(20, 10, 20)}};
    Sys::CpuLoad load(script.reader());
    load.sample();
    EXPECT_DOUBLE_EQ(load.sample(), 50.0);
}

TEST(CpuLoad, UpdateKeepsLatestAndSmoothedLoad) {
    ScriptedReader script;
    // The single user tick in the first reading keeps the processor from looking offline, as an
    // all-zero record would, so the second reading has a base.
    script.readings = {
        {times(0, 0, 0 + 1)},
        {times(50, 50, 1)},             // 50 %
        {times(50, 150, 1)},            // 100 %
        {times(50, 150, 1)},            // nothing moved: no change
        {times(83, 150, 68)},           // 100 ticks, 33 idle -> 67 %
    };
    Sys::CpuLoad load(script.reader());
    load.update();
    EXPECT_DOUBLE_EQ(load.getLastLoad(), 0.0);
    EXPECT_DOUBLE_EQ(load.getSmoothedLoad(), 0.0);
    load.update();
    EXPECT_DOUBLE_EQ(load.getLastLoad(), 50.0);
    // The first measured value is taken over whole, not blended with the initial 0.
    EXPECT_DOUBLE_EQ(load.getSmoothedLoad(), 50.0);
    load.update();
    EXPECT_DOUBLE_EQ(load.getLastLoad(), 100.0);
    // 50 * 0.8 + 100 * 0.2 = 60.
    EXPECT_DOUBLE_EQ(load.getSmoothedLoad(), 60.0);
    load.update();
    EXPECT_DOUBLE_EQ(load.getLastLoad(), 100.0);
    EXPECT_DOUBLE_EQ(load.getSmoothedLoad(), 60.0);
    load.update();
    EXPECT_DOUBLE_EQ(load.getLastLoad(), 67.0);
    EXPECT_DOUBLE_EQ(load.getSmoothedLoad(), Sys::CpuLoad::roundPercent(60.0 * 0.8 + 67.0 * (1.0 - 0.8)));
    load.update();  // the reader fails from here on
    EXPECT_DOUBLE_EQ(load.getLastLoad(), 67.0);
}

TEST(CpuLoad, SystemTimesGiveAPercentage) {
    Sys::CpuLoad load;
    EXPECT_DOUBLE_EQ(load.sample(), -1.0);
    double x = -1.0;
    // Clock ticks are coarse; spin until some have passed.
    for (int i = 0; i < 200 && x < 0.0; ++i) {
        // volatile stops the compiler from removing the loop, whose only purpose is to use
        // processor time.
        volatile double sink = 0;
        for (int k = 0; k < 200000; ++k) {
            sink = sink + std::sqrt(static_cast<double>(k));
        }
        x = load.sample();
    }
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 100.0);
}

}  // namespace
