#include "nsm/election_inbox.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "nsm/wire_message.h"

namespace {

using nsm::ElectionInbox;
using Offer = ElectionInbox::Offer;

// A state message: each (id, state) with the token.
nlohmann::json says(const std::string &sender, const std::vector<std::pair<std::string, int>> &entries,
                    int token = 1) {
    nlohmann::json message = {{"i", sender}, {"r", nlohmann::json::array()}};
    for (const auto &entry : entries) message["r"].push_back({{"r", entry.first}, {"s", entry.second}, {"t", token}});
    return message;
}

nlohmann::json claim(const std::string &sender, int token, const std::vector<std::string> &ids = {"R"}) {
    std::vector<std::pair<std::string, int>> entries;
    for (const std::string &id : ids) entries.push_back({id, 3});
    return says(sender, entries, token);
}

nlohmann::json departure(const std::string &sender, const std::vector<std::string> &ids = {"R"}) {
    nlohmann::json message = {{"i", sender}, {"m", 1}, {"r", nlohmann::json::array()}};
    for (const std::string &id : ids) message["r"].push_back({{"r", id}});
    return message;
}

// What the worker would see: "a departs R,S", "a says R=3@2" (state, token).
std::vector<std::string> takeAll(ElectionInbox &inbox) {
    std::vector<nlohmann::json> out;
    inbox.takeAll(out);
    std::vector<std::string> seen;
    for (const nlohmann::json &message : out) {
        std::string line = message["i"].get<std::string>() + (message.contains("m") ? " departs " : " says ");
        for (const nlohmann::json &entry : message["r"]) {
            if (&entry != &message["r"].front()) line += ",";
            line += entry["r"].get<std::string>();
            if (entry.contains("s")) {
                line += "=" + std::to_string(entry["s"].get<int>()) + "@" + std::to_string(entry["t"].get<int>());
            }
        }
        seen.push_back(line);
    }
    return seen;
}

TEST(ElectionInboxTest, EachSenderKeepsItsLatestStateMessageSendersInOrderOfArrival) {
    ElectionInbox inbox;
    EXPECT_EQ(inbox.offer(claim("a", 1), false, 10), Offer::kQueued);
    EXPECT_EQ(inbox.offer(claim("b", 1), false, 10), Offer::kQueued);
    EXPECT_EQ(inbox.offer(claim("a", 2), false, 12), Offer::kReplaced);
    EXPECT_EQ(inbox.waitingSenders(), 2u);
    EXPECT_EQ(inbox.waitingBytes(), 22u);
    EXPECT_EQ(takeAll(inbox), (std::vector<std::string>{"a says R=3@2", "b says R=3@1"}));
    EXPECT_EQ(inbox.waitingSenders(), 0u);
    EXPECT_EQ(inbox.waitingBytes(), 0u);
    EXPECT_TRUE(takeAll(inbox).empty());
    EXPECT_EQ(inbox.dropped(), 0u);
}

// One sender's departures merge, each on its side of its state message: what
// the worker sees keeps the order the sender spoke in, whatever the election
// then makes of a claim.
TEST(ElectionInboxTest, ASendersDeparturesMergeOnEachSideOfItsStateMessage) {
    struct Case {
        const char *name;
        std::vector<std::pair<nlohmann::json, Offer>> offers;
        std::vector<std::string> seen;
    } cases[] = {
        {"two back to back", {{departure("p", {"B"}), Offer::kQueued}, {departure("p", {"A"}), Offer::kMerged}},
         {"p departs A,B"}},
        {"copies and repeats add nothing",
         {{departure("p", {"A"}), Offer::kQueued},
          {departure("p", {"A"}), Offer::kMerged},
          {departure("p", {"B", "A", "B"}), Offer::kMerged}},
         {"p departs A,B"}},
        // A claim after a departure is not a take-back: if it loses here, the
        // departure still counts.
        {"a departure, then a claim of it",
         {{departure("p", {"A"}), Offer::kQueued},
          {claim("p", 2, {"A"}), Offer::kQueued},
          {departure("p", {"B"}), Offer::kQueued}},
         {"p departs A", "p says A=3@2", "p departs B"}},
        {"departures after the claim go after it",
         {{claim("p", 2, {"A"}), Offer::kQueued},
          {departure("p", {"A"}), Offer::kQueued},
          {departure("p", {"B"}), Offer::kMerged}},
         {"p says A=3@2", "p departs A,B"}},
        {"the same resource on both sides",
         {{departure("p", {"A", "B"}), Offer::kQueued},
          {claim("p", 2, {"A", "B"}), Offer::kQueued},
          {departure("p", {"A"}), Offer::kQueued},
          {departure("p", {"A"}), Offer::kMerged}},
         {"p departs A,B", "p says A=3@2,B=3@2", "p departs A"}},
        // The newer state message replaces the older: what departed after
        // the older one departed before the newer one.
        {"a newer state message takes the departures after the older",
         {{departure("p", {"A"}), Offer::kQueued},
          {claim("p", 2, {"A"}), Offer::kQueued},
          {departure("p", {"A", "C"}), Offer::kQueued},
          {claim("p", 3, {"B"}), Offer::kReplaced},
          {departure("p", {"B"}), Offer::kQueued}},
         {"p departs A,C", "p says B=3@3", "p departs B"}},
        {"a departure naming nothing waits not", {{departure("p", {}), Offer::kMerged}}, {}},
    };
    for (Case &c : cases) {
        ElectionInbox inbox;
        for (auto &offer : c.offers) {
            const bool isDeparture = offer.first.contains("m");
            EXPECT_EQ(inbox.offer(std::move(offer.first), isDeparture, 10), offer.second) << c.name;
        }
        EXPECT_EQ(takeAll(inbox), c.seen) << c.name;
        EXPECT_EQ(inbox.waitingBytes(), 0u) << c.name;
        EXPECT_EQ(inbox.dropped(), 0u) << c.name;
    }
}

// A state message counts its datagram's bytes; a merged departure the larger
// of its largest datagram and the bare message naming all it holds.
TEST(ElectionInboxTest, BytesCountTheDatagramsAsReceived) {
    ElectionInbox inbox;
    EXPECT_EQ(inbox.offer(claim("p", 1), false, 4091), Offer::kQueued);
    EXPECT_EQ(inbox.waitingBytes(), 4091u);
    EXPECT_EQ(inbox.offer(departure("q", {"A"}), true, 50), Offer::kQueued);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + 50);
    EXPECT_EQ(inbox.offer(departure("q", {"B"}), true, 40), Offer::kMerged);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + 50);
    // Naming many more, the bare message is the larger: 10 bytes of header
    // with the sender's id, and each id after its length.
    std::vector<std::string> many;
    size_t bare = 10 + 1 + 2 + 2;
    for (int i = 0; i < 100; ++i) {
        many.push_back("id-" + std::to_string(1000 + i));
        bare += 1 + many.back().size();
    }
    EXPECT_EQ(inbox.offer(departure("q", many), true, 60), Offer::kMerged);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + bare);
    // A claim waits beside the departure; what departs after it counts only
    // the resources that the departure before it does not name already.
    EXPECT_EQ(inbox.offer(claim("q", 1, {many[0]}), false, 30), Offer::kQueued);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + 30 + bare);
    EXPECT_EQ(inbox.offer(departure("q", {many[0]}), true, 20), Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("q", {many[0]}), true, 20), Offer::kMerged);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + 30 + bare);
    EXPECT_EQ(inbox.offer(departure("q", {many[0], "new"}), true, 20), Offer::kMerged);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + 30 + bare + 1 + 3);
    // A newer state message makes the two sides one again, counted as they were.
    EXPECT_EQ(inbox.offer(claim("q", 2, {many[1]}), false, 30), Offer::kReplaced);
    EXPECT_EQ(inbox.waitingBytes(), 4091u + 30 + bare + 1 + 3);
    EXPECT_EQ(takeAll(inbox).size(), 3u);
    EXPECT_EQ(inbox.waitingBytes(), 0u);
}

// However many departures a sender sends, what waits of them is one that a
// single datagram could carry.
TEST(ElectionInboxTest, AMergedDepartureStaysWhatOneDatagramCarries) {
    ElectionInbox inbox;
    for (size_t i = 0; i < nsm::kWireMaxEntries; ++i) {
        EXPECT_EQ(inbox.offer(departure("p", {"r" + std::to_string(i)}), true, 20),
                  i == 0 ? Offer::kQueued : Offer::kMerged);
    }
    EXPECT_EQ(inbox.offer(departure("p", {"one-too-many"}), true, 20), Offer::kDropped);
    EXPECT_EQ(inbox.offer(departure("p", {"r7"}), true, 20), Offer::kMerged);
    // What departs again after a state message names nothing new to the bound.
    EXPECT_EQ(inbox.offer(claim("p", 1, {"r7", "r8"}), false, 20), Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("p", {"r7", "r8"}), true, 20), Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("p", {"one-too-many"}), true, 20), Offer::kDropped);
    // Ids of 255 bytes: 15 of them make 3,851 bytes, a 16th 4,107.
    for (char c = 'a'; c < 'a' + 15; ++c) {
        EXPECT_EQ(inbox.offer(departure("q", {std::string(255, c)}), true, 300),
                  c == 'a' ? Offer::kQueued : Offer::kMerged);
    }
    EXPECT_EQ(inbox.offer(departure("q", {std::string(255, 'z')}), true, 300), Offer::kDropped);
    // What departs on both sides of a state message counts together, each
    // resource once.
    EXPECT_EQ(inbox.offer(claim("q", 1, {"x"}), false, 20), Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("q", {std::string(255, 'a')}), true, 300), Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("q", {std::string(255, 'z')}), true, 300), Offer::kDropped);
    EXPECT_EQ(inbox.dropped(), 4u);
    EXPECT_LE(inbox.waitingBytes(), 2 * (ElectionInbox::kMaxDatagramBytes + 20));
    std::vector<nlohmann::json> out;
    inbox.takeAll(out);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0]["r"].size(), nsm::kWireMaxEntries);
    EXPECT_EQ(out[2]["r"].size(), 2u);
    EXPECT_EQ(out[3]["r"].size(), 15u);
    EXPECT_EQ(out[5]["r"].size(), 1u);
}

TEST(ElectionInboxTest, SendersAndBytesBeyondTheBoundsAreDroppedAndCounted) {
    ElectionInbox inbox;
    for (size_t i = 0; i < ElectionInbox::kMaxSenders; ++i) {
        EXPECT_EQ(inbox.offer(claim("s" + std::to_string(i), 1), false, 100), Offer::kQueued);
    }
    EXPECT_EQ(inbox.offer(claim("newcomer", 1), false, 100), Offer::kDropped);
    EXPECT_EQ(inbox.offer(departure("newcomer"), true, 100), Offer::kDropped);
    // A sender already waiting still gets its newest message in.
    EXPECT_EQ(inbox.offer(claim("s0", 7), false, 100), Offer::kReplaced);
    EXPECT_EQ(inbox.offer(departure("s1"), true, 100), Offer::kQueued);
    // ...unless it outgrows the byte bound.
    EXPECT_EQ(inbox.offer(claim("s2", 7), false, ElectionInbox::kMaxBytes), Offer::kDropped);
    EXPECT_EQ(inbox.dropped(), 3u);
    EXPECT_LE(inbox.waitingBytes(), ElectionInbox::kMaxBytes);
    // A message without a sender's id has no place.
    EXPECT_EQ(inbox.offer(nlohmann::json{{"r", nlohmann::json::array()}}, false, 10), Offer::kDropped);
    EXPECT_EQ(takeAll(inbox).size(), ElectionInbox::kMaxSenders + 1);
    EXPECT_EQ(inbox.offer(claim("newcomer", 1), false, 100), Offer::kQueued);
    inbox.resetDropped();
    EXPECT_EQ(inbox.dropped(), 0u);
}

TEST(ElectionInboxTest, OneLargeSenderCannotTakeMoreThanTheByteBound) {
    ElectionInbox inbox;
    const size_t large = ElectionInbox::kMaxBytes / 2 + 1;
    EXPECT_EQ(inbox.offer(claim("a", 1), false, large), Offer::kQueued);
    EXPECT_EQ(inbox.offer(departure("a"), true, large), Offer::kDropped);
    EXPECT_EQ(inbox.offer(claim("b", 1), false, large), Offer::kDropped);
    EXPECT_EQ(inbox.offer(claim("b", 1), false, 10), Offer::kQueued);
    EXPECT_LE(inbox.waitingBytes(), ElectionInbox::kMaxBytes);
    EXPECT_EQ(inbox.dropped(), 2u);
}

}  // namespace
