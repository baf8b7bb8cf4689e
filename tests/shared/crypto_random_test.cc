/*
 * Tests the random number functions and what happens when their sources fail. A draw goes to the
 * library source first, then to the kernel source, and if both refuse it logs a fatal line and
 * calls the platform's abort. The fixture replaces the abort with a counter, so the last step can
 * be observed from inside the process.
 */
#include "shared/crypto_random.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "platform/platform.h"
#include "support/log_capture.h"

namespace {

std::atomic<int> aborts{0};
void countAbort() { aborts += 1; }

bool refuse(unsigned char *, size_t) { return false; }
bool fillSevens(unsigned char *buffer, size_t count) {
    memset(buffer, 7, count);
    return true;
}

class RandomSources : public ::testing::Test {
protected:
    void SetUp() override {
        aborts = 0;
        // Keeps the earlier hook so that TearDown can put it back.
        previousHook = platformSetAbortHook(&countAbort);
    }
    void TearDown() override {
        // The substitutes are process-wide and would otherwise feed later tests.
        Crypto::testing::setRandomSources(nullptr, nullptr);
        platformSetAbortHook(previousHook);
    }
    PlatformAbortHook previousHook = nullptr;
};

TEST_F(RandomSources, DrawsDiffer) {
    EXPECT_NE(Crypto::random64(), Crypto::random64());
    unsigned char a[32];
    unsigned char b[32];
    ASSERT_EQ(Crypto::randomBytes(a, sizeof(a)), 1);
    ASSERT_EQ(Crypto::randomBytes(b, sizeof(b)), 1);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST_F(RandomSources, RefusedLibraryDrawFallsBackToTheKernel) {
    Crypto::testing::setRandomSources(&refuse, &fillSevens);
    LogCapture log;
    // Every byte is 7, so the expected values don't depend on byte order.
    EXPECT_EQ(Crypto::random16(), 0x0707);
    EXPECT_EQ(Crypto::random32(), 0x07070707u);
    EXPECT_EQ(aborts.load(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RandomSources, NoSourceLeftEndsTheProcess) {
    Crypto::testing::setRandomSources(&refuse, &refuse);
    LogCapture log;
    unsigned char buffer[8];
    // The pattern shows that a failed draw zeroes the buffer instead of leaving old contents that
    // could pass for random bytes.
    memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(Crypto::randomBytes(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(aborts.load(), 1);
    for (unsigned char byte : buffer) EXPECT_EQ(byte, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, kLogFatal);
    // The counting hook returns, so the call goes on and yields 0.
    EXPECT_EQ(Crypto::random64(), 0u);
}

}  // namespace
