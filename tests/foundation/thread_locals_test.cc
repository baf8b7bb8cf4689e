/*
 * Runs the per-thread generators and result text on the test's thread and on a second one, then
 * compares what each saw. The second thread is joined before its results are read, so the shared
 * locals need no lock.
 */
#include "foundation/thread_locals.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Takes the generator by reference, so a call moves it on by four draws and a second call returns
// the next four.
std::vector<uint32_t> firstDraws(std::mt19937 &generator) {
    std::vector<uint32_t> draws;
    for (int i = 0; i < 4; ++i) {
        draws.push_back(generator());
    }
    return draws;
}

TEST(ThreadLocals, EachThreadHasItsOwnIndependentlySeededGenerators) {
    std::vector<uint32_t> mainTokens = firstDraws(electionTokenGenerator);
    std::vector<uint32_t> mainPercents = firstDraws(electionPercentGenerator);
    std::vector<uint32_t> otherTokens;
    std::mt19937 *otherAddress = nullptr;
    std::thread other([&] {
        otherTokens = firstDraws(electionTokenGenerator);
        // The name means the running thread's own instance here. The pointer is only compared
        // later, not followed, since that instance ends with its thread.
        otherAddress = &electionTokenGenerator;
    });
    other.join();
    EXPECT_NE(otherAddress, &electionTokenGenerator);
    // Four equal 32-bit draws by chance would be a 2^-128 event.
    EXPECT_NE(mainTokens, otherTokens);
    EXPECT_NE(mainTokens, mainPercents) << "the two generators of a thread are seeded apart";
    std::mt19937 defaultSeeded;
    EXPECT_NE(mainTokens, firstDraws(defaultSeeded)) << "not the default seed";
}

TEST(ThreadLocals, ResultTextIsPerThread) {
    apiResultText = "main";
    std::string seenInOther = "unset";
    std::thread other([&] {
        // Read before the write below, so it shows the value a new thread starts with.
        seenInOther = apiResultText;
        apiResultText = "other";
    });
    other.join();
    EXPECT_EQ(seenInOther, "");
    EXPECT_EQ(apiResultText, "main");
}

TEST(ThreadLocals, RandomSeedsDiffer) {
    // Eight equal draws from the kernel's source would mean it is not used.
    uint32_t first = Utils::randomSeed();
    bool differs = false;
    for (int i = 0; i < 8 && !differs; ++i) {
        differs = Utils::randomSeed() != first;
    }
    EXPECT_TRUE(differs);
}

}  // namespace
