#include "nsm/election_inbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nsm::ElectionInbox;

nlohmann::json claim(const std::string &sender, int token) {
    return {{"i", sender}, {"r", nlohmann::json::array({{{"r", "R"}, {"s", 3}, {"t", token}}})}};
}

nlohmann::json departure(const std::string &sender, int mark) {
    return {{"i", sender}, {"m", 1}, {"r", nlohmann::json::array({{{"r", "R"}}})}, {"mark", mark}};
}

// The (sender, token or departure mark) of what the worker would see.
std::vector<std::string> takeAll(ElectionInbox &inbox) {
    std::vector<nlohmann::json> out;
    inbox.takeAll(out);
    std::vector<std::string> seen;
    for (const nlohmann::json &message : out) {
        const std::string sender = message["i"];
        seen.push_back(message.contains("m") ? sender + " departs " + std::to_string(message["mark"].get<int>())
                                             : sender + " claims " + std::to_string(message["r"][0]["t"].get<int>()));
    }
    return seen;
}

TEST(ElectionInboxTest, EachSenderKeepsItsLatestClaimAndDepartureInTheOrderTheyCame) {
    ElectionInbox inbox;
    EXPECT_EQ(inbox.offer(claim("a", 1), false, 10), ElectionInbox::Offer::kQueued);
    EXPECT_EQ(inbox.offer(claim("b", 1), false, 10), ElectionInbox::Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("a", 1), true, 10), ElectionInbox::Offer::kQueued);
    EXPECT_EQ(inbox.offer(claim("a", 2), false, 10), ElectionInbox::Offer::kReplaced);
    EXPECT_EQ(inbox.offer(departure("b", 1), true, 10), ElectionInbox::Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("b", 2), true, 10), ElectionInbox::Offer::kReplaced);
    EXPECT_EQ(inbox.waitingSenders(), 2u);
    EXPECT_EQ(inbox.waitingBytes(), 4u * 10 + 2);
    EXPECT_EQ(takeAll(inbox), (std::vector<std::string>{"a departs 1", "a claims 2", "b claims 1", "b departs 2"}));
    EXPECT_EQ(inbox.waitingSenders(), 0u);
    EXPECT_EQ(inbox.waitingBytes(), 0u);
    EXPECT_TRUE(takeAll(inbox).empty());
    EXPECT_EQ(inbox.dropped(), 0u);
}

TEST(ElectionInboxTest, SendersAndBytesBeyondTheBoundsAreDroppedAndCounted) {
    ElectionInbox inbox;
    for (size_t i = 0; i < ElectionInbox::kMaxSenders; ++i) {
        EXPECT_EQ(inbox.offer(claim("s" + std::to_string(i), 1), false, 100), ElectionInbox::Offer::kQueued);
    }
    EXPECT_EQ(inbox.offer(claim("newcomer", 1), false, 100), ElectionInbox::Offer::kDropped);
    // A sender already waiting still gets its newest message in.
    EXPECT_EQ(inbox.offer(claim("s0", 7), false, 100), ElectionInbox::Offer::kReplaced);
    EXPECT_EQ(inbox.offer(departure("s1", 1), true, 100), ElectionInbox::Offer::kQueued);
    // ...unless it outgrows the byte bound.
    EXPECT_EQ(inbox.offer(claim("s2", 7), false, ElectionInbox::kMaxBytes), ElectionInbox::Offer::kDropped);
    EXPECT_EQ(inbox.dropped(), 2u);
    EXPECT_LE(inbox.waitingBytes(), ElectionInbox::kMaxBytes);
    // A message without a sender's id has no place.
    EXPECT_EQ(inbox.offer(nlohmann::json{{"r", nlohmann::json::array()}}, false, 10), ElectionInbox::Offer::kDropped);
    EXPECT_EQ(takeAll(inbox).size(), ElectionInbox::kMaxSenders + 1);
    EXPECT_EQ(inbox.offer(claim("newcomer", 1), false, 100), ElectionInbox::Offer::kQueued);
    inbox.resetDropped();
    EXPECT_EQ(inbox.dropped(), 0u);
}

TEST(ElectionInboxTest, OneLargeSenderCannotTakeMoreThanTheByteBound) {
    ElectionInbox inbox;
    const size_t large = ElectionInbox::kMaxBytes / 2;
    EXPECT_EQ(inbox.offer(claim("a", 1), false, large), ElectionInbox::Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("a", 1), true, large), ElectionInbox::Offer::kDropped);
    EXPECT_EQ(inbox.offer(claim("b", 1), false, large), ElectionInbox::Offer::kDropped);
    EXPECT_EQ(inbox.offer(claim("b", 1), false, 10), ElectionInbox::Offer::kQueued);
    EXPECT_LE(inbox.waitingBytes(), ElectionInbox::kMaxBytes);
    EXPECT_EQ(inbox.dropped(), 2u);
}

}  // namespace
