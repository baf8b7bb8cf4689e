/*
 * Plays out elections for one node, mostly on a clock the tests move by hand, and checks its
 * states, owners, tokens, log lines and packets. Settings go into node and config first, because
 * make() builds the machine from them; resources are registered next, and the tick at 0 takes them
 * from NONE to IDLE. Peer messages come in two ways: messageAtMs() applies a decoded message at a
 * given time, while receive() leaves a datagram in the inbox until the next tick drains it. Times
 * are milliseconds since startNs, so a test that calls make() repeatedly either resets startNs or
 * counts from nowMs(). The few tests that time real commands or packet floods use the steady clock
 * instead.
 */
#include "nsm/state_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "foundation/utils_encoding.h"
#include "nsm/cot_envelope.h"
#include "support/deep_json.h"
#include "support/test_certificates.h"
#include "nsm/election_fixture.h"
#include "media/referenced_buffer.h"

namespace {

using nsm::State;

class StateMachineTest : public ElectionFixture {};

TEST_F(StateMachineTest, LoneNodeClaimsAfterTwoTransitionPeriods) {
    config.goingActiveRandomDelayMs = 500;
    make();
    ASSERT_TRUE(machine->registerResource("R", 7));
    EXPECT_FALSE(machine->registerResource("", 1));
    // Registering alone does not start an election; the resource stays in NONE until the first
    // tick.
    EXPECT_EQ(state("R"), State::NONE);
    tickAtMs(0);
    EXPECT_EQ(state("R"), State::IDLE);
    // The tick at 0 starts the first period, so the claim comes one period of 3000 ms later.
    // tickUntil() begins at the third argument and returns the time at which it saw the state.
    EXPECT_EQ(tickUntil("R", State::GOING_ACTIVE, 1000, 10000), 3000);
    // The pause before the claim ran on the clock, at most 500 ms.
    ASSERT_EQ(clock.sleepDeadlines().size(), 1u);
    EXPECT_LE(nowMs(), 3500);
    uint32_t token = tokenOf("R");
    // The top byte of a token carries the priority and the low 24 bits a number drawn from the
    // token range. Priority 7 with a draw of 1,500,000 (0x16E360) gives 0x0716E360.
    EXPECT_EQ(token >> 24, 7u);
    EXPECT_GE(token & 0xFFFFFF, 1000000u);
    EXPECT_LE(token & 0xFFFFFF, 2000000u);
    // The second period ends at 6000 whatever pause was drawn before the claim: the pause is not
    // added to the period.
    EXPECT_EQ(tickUntil("R", State::ACTIVE, 4000, 10000), 6000);
    EXPECT_EQ(owner("R"), "n1");
    EXPECT_EQ(machine->healthStatusText(), "Operational");
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "resource \"R\" state GOING_ACTIVE -> ACTIVE"));
    std::vector<Change> expected = {{"R", State::NONE, State::IDLE, 0},
                                    {"R", State::IDLE, State::GOING_ACTIVE, 0},
                                    {"R", State::GOING_ACTIVE, State::ACTIVE, 6000}};
    // This has to be an ASSERT, since the loop indexes changes by the size of expected and would
    // read past the end of a shorter list.
    ASSERT_EQ(changes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(changes[i].from, expected[i].from);
        EXPECT_EQ(changes[i].to, expected[i].to);
    }
    // Removing an id that is not registered also counts as success. Removing a known one is
    // reported as a change to NONE, after which the lookup fails.
    EXPECT_TRUE(machine->unregisterResource("unknown"));
    EXPECT_TRUE(machine->unregisterResource("R"));
    State gone;
    EXPECT_FALSE(machine->getResourceState("R", gone));
    EXPECT_EQ(changes.back().to, State::NONE);
}

// The hook's printed answer decides, not its exit code: "true" succeeds but prints nothing and is
// a refusal, just like "2" or "yes". Line endings after the 1 do not matter.
TEST_F(StateMachineTest, BeforeActiveMustAnswerOne) {
    struct Case {
        const char *command;
        bool allowed;
    } cases[] = {
        // ": " swallows the resource id that every hook is given.
        {"printf '1\\r\\n'; :", true},
        {"echo 2; :", false},
        {"true", false},
        {"echo yes; :", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        node.scripts.beforeActive = c.command;
        changes.clear();
        make();
        // Moves the zero of the case's time to the present, so the literal times below hold
        // although earlier cases have already advanced the clock.
        startNs = clock.nowNs();
        machine->registerResource("R", 0);
        tickAtMs(0);
        ASSERT_EQ(tickUntil("R", State::GOING_ACTIVE, 1000, 5000), 3000);
        // One tick at the end of the second period is enough: the hook is asked there, and the
        // resource leaves GOING_ACTIVE for either ACTIVE or IDLE.
        tickAtMs(6000);
        if (c.allowed) {
            EXPECT_EQ(state("R"), State::ACTIVE);
            continue;
        }
        EXPECT_EQ(state("R"), State::IDLE);
        EXPECT_TRUE(log.has(kLogWarning, "nsm", "R is denied active - going idle and stunning"));
        // Stunned for five transition periods on top of the usual one.
        EXPECT_EQ(tickUntil("R", State::GOING_ACTIVE, 7000, 30000), 6000 + 1000 + 18000);
    }
}

// The packets are compared byte for byte, so a layout change fails here even when encoder and
// decoder still agree with each other. The fixed token takes the random draw out of the packet,
// which makes its content predictable.
TEST_F(StateMachineTest, KnownWireBytesForAnActiveResource) {
    config.id = "north";
    node.fixedToken = 100;
    make();
    machine->registerResource("b", 0);
    tickAtMs(0);
    ASSERT_EQ(tickUntil("b", State::ACTIVE, 1000, 10000), 6000);
    const unsigned char state[] = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x01, 0x00, 0x00, 0x05, 0x6E, 0x6F,
                                   0x72, 0x74, 0x68, 0x01, 0x01, 0x62, 0x03, 0x00, 0x00, 0x00, 0x64};
    const unsigned char departure[] = {0x5A, 0x56, 0x4E, 0x53, 0x01, 0x02, 0x00, 0x00, 0x05,
                                       0x6E, 0x6F, 0x72, 0x74, 0x68, 0x01, 0x01, 0x62};
    // The size is passed because the packets contain zero bytes; a string built from the pointer
    // alone would end at the first of them.
    EXPECT_EQ(machine->buildStateMessage(), std::string(reinterpret_cast<const char *>(state), sizeof(state)));
    EXPECT_EQ(machine->buildDepartureMessage(nullptr),
              std::string(reinterpret_cast<const char *>(departure), sizeof(departure)));
    // With nullptr the departure named the registered resource. A list that holds only
    // unregistered ids leaves nothing to announce, and the result is an empty string rather than a
    // packet without entries.
    std::vector<std::string> unknown = {"x"};
    EXPECT_EQ(machine->buildDepartureMessage(&unknown), "");
}

// An empty string is how the builders say that there is nothing to send. The next test turns on
// announceWhenIdle and gets idle resources into the packet.
TEST_F(StateMachineTest, NothingToSendWhileIdleWithoutIdleAnnouncements) {
    make();
    machine->registerResource("R", 0);
    tickAtMs(0);
    EXPECT_EQ(machine->buildStateMessage(), "");
    EXPECT_EQ(machine->buildDepartureMessage(nullptr), "");
    EXPECT_EQ(machine->healthStatusText(), "Down");
}

TEST_F(StateMachineTest, StateMessageKeepsTheFirst255AndSkipsLongIds) {
    node.cot.useCot = true;
    node.cot.announceWhenIdle = true;
    make();
    for (int i = 0; i < 300; ++i) {
        char id[16];
        // Three padded digits make the lexical order of the ids the same as their numeric order,
        // so the 255 entries that are kept are exactly r000 to r254.
        snprintf(id, sizeof(id), "r%03d", i);
        machine->registerResource(id, 0);
    }
    // An id of 300 characters is accepted at registration and left out only when a packet is
    // built. It sorts before "r000", yet takes none of the 255 places.
    machine->registerResource(std::string(300, 'a'), 0);
    tickAtMs(0);
    nlohmann::json decoded;
    ASSERT_TRUE(nsm::decodeWireMessage(machine->buildStateMessage(), decoded));
    ASSERT_EQ(decoded["r"].size(), 255u);
    EXPECT_EQ(decoded["r"][0]["r"], "r000");
    EXPECT_EQ(decoded["r"][254]["r"], "r254");
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "binary TX: more than 255 resources, truncating"));
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "binary TX: resource id too long, skipping"));
    std::vector<std::string> ids = {std::string(300, 'a'), "r001"};
    ASSERT_TRUE(nsm::decodeWireMessage(machine->buildDepartureMessage(&ids), decoded));
    // The JSON library keeps object keys sorted, so the printed text has a fixed order and can be
    // compared as a whole.
    EXPECT_EQ(decoded.dump(), R"({"i":"n1","m":1,"r":[{"r":"r001"}]})");
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "binary departure: resource id too long, skipping"));
}

// One row of the claim table: how this node (n1) stands, the single message a peer sends, and what
// the resource must look like afterwards. An empty expectedOwner means that no owner is known.
struct ClaimCase {
    const char *name;
    int32_t myPriority;
    // With -1 the token is drawn and carries myPriority in its top byte; another value, such as 5,
    // is the whole token and leaves the priority out.
    int32_t fixedToken;
    State myState;  // IDLE, GOING_ACTIVE or ACTIVE before the message
    const char *sender;
    State peerState;
    // Peer token; kAbove/kBelow/kSame are relative to ours.
    int64_t peerToken;
    State expected;
    const char *expectedOwner;
};
// Real tokens are unsigned 32-bit values, so negative numbers in the wider peerToken field cannot
// be mistaken for one.
constexpr int64_t kAbove = -1;
constexpr int64_t kBelow = -2;
constexpr int64_t kSame = -3;

class ClaimTest : public ElectionFixture, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimTest, PeerClaimMovesTheResource) {
    const ClaimCase &c = GetParam();
    node.fixedToken = c.fixedToken;
    make();
    machine->registerResource("R", c.myPriority);
    tickAtMs(0);
    // The states are reached in order, so a row that starts ACTIVE goes through this step and the
    // next one, while an IDLE row skips both.
    if (c.myState != State::IDLE) {
        ASSERT_EQ(tickUntil("R", State::GOING_ACTIVE, 1000, 5000), 3000);
    }
    if (c.myState == State::ACTIVE) {
        ASSERT_EQ(tickUntil("R", State::ACTIVE, 4000, 8000), 6000);
    }
    // Read only after the resource has reached its starting state, because a drawn token is not
    // known earlier and the relative peer tokens are derived from it.
    uint32_t mine = tokenOf("R");
    uint32_t token = static_cast<uint32_t>(c.peerToken);
    if (c.peerToken == kAbove) token = mine + 1;
    if (c.peerToken == kBelow) token = mine - 1;
    if (c.peerToken == kSame) token = mine;
    // Ten milliseconds after the last tick no period is due, so a change seen below comes from the
    // message and not from a deadline.
    messageAtMs(nowMs() + 10, stateMessage(c.sender, "R", c.peerState, token));
    EXPECT_EQ(state("R"), c.expected);
    EXPECT_EQ(owner("R"), c.expectedOwner);
}

// Against an ACTIVE peer only the priority bytes count: with priority 1 on both sides we yield to
// 0x01000005, although our drawn token is larger. Priority 2 keeps an active resource, and makes
// an idle one claim at once instead of waiting out the period. Between two GOING_ACTIVE claims the
// whole token decides. Priority 300 is carried as 255, equal to the peer's 0xFF, so we yield; a
// fixed token of 5 carries 0, so the configured 3 does not help.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimTest,
    ::testing::Values(
        ClaimCase{"activeYieldsToEqualActive", 1, -1, State::ACTIVE, "n2", State::ACTIVE, 0x01000005, State::IDLE,
                  "n2"},
        ClaimCase{"strongerActiveKeeps", 2, -1, State::ACTIVE, "n2", State::ACTIVE, 0x01000005, State::ACTIVE, "n1"},
        ClaimCase{"strongerIdleChallengesAtOnce", 2, -1, State::IDLE, "n2", State::ACTIVE, 0x01000005,
                  State::GOING_ACTIVE, ""},
        ClaimCase{"idleYieldsToStrongerActive", 0, -1, State::IDLE, "n2", State::ACTIVE, 0x01000005, State::IDLE,
                  "n2"},
        ClaimCase{"largerTokenWins", 1, -1, State::GOING_ACTIVE, "n2", State::GOING_ACTIVE, kAbove, State::IDLE, "n2"},
        ClaimCase{"smallerTokenLoses", 1, -1, State::GOING_ACTIVE, "n2", State::GOING_ACTIVE, kBelow,
                  State::GOING_ACTIVE, ""},
        // Tokens compare unsigned: a priority of 200 outranks 100.
        ClaimCase{"highPriorityTokenIsLarger", 100, -1, State::GOING_ACTIVE, "n2", State::GOING_ACTIVE, 0xC8000001,
                  State::IDLE, "n2"},
        // Equal claims: the larger node id keeps its claim.
        ClaimCase{"equalClaimLargerIdWins", 0, 5, State::GOING_ACTIVE, "n2", State::GOING_ACTIVE, kSame, State::IDLE,
                  "n2"},
        ClaimCase{"equalClaimSmallerIdLoses", 0, 5, State::GOING_ACTIVE, "n0", State::GOING_ACTIVE, kSame,
                  State::GOING_ACTIVE, ""},
        // The compared priority is what the token carries.
        ClaimCase{"priorityAbove255IsClamped", 300, -1, State::ACTIVE, "n2", State::ACTIVE, 0xFF000001, State::IDLE,
                  "n2"},
        ClaimCase{"fixedTokenCarriesNoPriority", 3, 5, State::ACTIVE, "n2", State::ACTIVE, 5, State::IDLE, "n2"},
        ClaimCase{"ownMessageIgnored", 0, -1, State::ACTIVE, "n1", State::ACTIVE, 0x7F000000, State::ACTIVE, "n1"},
        ClaimCase{"otherStatesIgnored", 0, -1, State::ACTIVE, "n2", State::IDLE, 0x7F000000, State::ACTIVE, "n1"}),
    [](const ::testing::TestParamInfo<ClaimCase> &info) { return std::string(info.param.name); });

TEST_F(StateMachineTest, OwnerDepartureAcceleratesReElection) {
    make();
    machine->registerResource("R", 0);
    tickAtMs(0);
    // Token 9 carries priority 0, the same as ours. An idle node challenges only a
    // higher-ranked... lower priority than its own, so here it accepts n2 as the owner.
    messageAtMs(500, stateMessage("n2", "R", State::ACTIVE, 0x00000009));
    EXPECT_EQ(owner("R"), "n2");
    // Behind a live owner the deadline is re-armed on every message.
    for (int64_t ms = 1500; ms <= 9500; ms += 1000) messageAtMs(ms, stateMessage("n2", "R", State::ACTIVE, 9));
    // Three periods of 3000 ms have passed since the message at 500; without the re-arming the
    // node would have claimed long before this.
    EXPECT_EQ(state("R"), State::IDLE);
    messageAtMs(9600, departureMessage("n3", "R"));  // not the owner
    EXPECT_EQ(owner("R"), "n2");
    messageAtMs(9700, departureMessage("n2", "R"));
    // The claim comes in the same tick as the owner's departure, 200 ms after the last re-arming,
    // instead of after a full period.
    EXPECT_EQ(state("R"), State::GOING_ACTIVE);
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "resource \"R\" peer \"n2\" departed; accelerating re-election"));
}

// An owner releasing several resources at once sends a departure for each,
// back to back. They wait for the worker together and every one counts: each
// resource is claimed again in the same tick.
TEST_F(StateMachineTest, BackToBackDeparturesOfOneOwnerAreAllApplied) {
    for (size_t count : {size_t{2}, size_t{5}}) {
        make();
        std::vector<std::string> ids;
        for (size_t i = 0; i < count; ++i) {
            ids.push_back("R" + std::to_string(i));
            machine->registerResource(ids.back(), 0);
        }
        // make() runs once per count and startNs is left alone, so the times of each round are
        // taken relative to the present rather than to 0.
        const int64_t began = nowMs();
        tickAtMs(began);
        receive(stateDatagram("p", ids, State::ACTIVE, 9));
        tickAtMs(began + 500);
        // The departures below mean something only if the peer owns the resources first, so a
        // failure here ends the test.
        for (const std::string &id : ids) ASSERT_EQ(owner(id), "p") << id;
        for (const std::string &id : ids) receive(departureDatagram("p", {id}));
        // The inbox groups what waits by sender: however many departures p has sent, it counts as
        // one.
        EXPECT_EQ(machine->waitingMessageSenders(), 1u);
        // Only 100 ms after the previous tick, so no period can have run out and the claims must
        // come from the departures.
        tickAtMs(began + 600);
        for (const std::string &id : ids) {
            EXPECT_EQ(state(id), State::GOING_ACTIVE) << count << " departures, " << id;
            EXPECT_EQ(owner(id), "") << count << " departures, " << id;
        }
    }
}

// Of what one sender said about a resource, the last word counts, whatever
// waited with it: a departure it took back by claiming again is not applied,
// one that came after its claim is.
TEST_F(StateMachineTest, ASendersClaimsAndDeparturesApplyInTheOrderTheyCame) {
    make();
    const std::vector<std::string> ids = {"A", "B", "C"};
    for (const std::string &id : ids) machine->registerResource(id, 0);
    tickAtMs(0);
    receive(stateDatagram("p", ids, State::ACTIVE, 9));
    tickAtMs(500);
    // A departs and is claimed again, so p keeps it. B departs after the claim and is lost to p. C
    // is claimed and then departs, so its last word is the departure. The claim in the middle
    // names only A and C, and it must not wipe out what was said about A before it in the wrong
    // order.
    receive(departureDatagram("p", {"A"}));
    receive(stateDatagram("p", {"A", "C"}, State::ACTIVE, 9));
    receive(departureDatagram("p", {"B"}));
    receive(departureDatagram("p", {"C"}));
    tickAtMs(600);
    EXPECT_EQ(state("A"), State::IDLE);
    EXPECT_EQ(owner("A"), "p");
    EXPECT_EQ(state("B"), State::GOING_ACTIVE);
    EXPECT_EQ(state("C"), State::GOING_ACTIVE);
}

// Whatever one sender's messages waited together, draining them gives what
// applying them one by one in the order they came gives: every sequence of up
// to three of its words on a resource, from each place this node can be in.
// A newer state message replaces a waiting one (it names all the sender
// claims), so of the one-by-one run only the sender's last state message is
// applied, as if the ones before it had been lost on the way.
TEST_F(StateMachineTest, DrainingASendersMessagesGivesWhatApplyingThemOneByOneGives) {
    struct Word {
        const char *name;
        bool departure;
        State state;
        uint32_t token;  // this node's is 0x05000100
    };
    // For an ACTIVE word the top byte decides, 6 or 4 against our 5. For a GOING_ACTIVE word the
    // top bytes are equal and the rest decides, 0x200 or 0x001 against our 0x100. A departure
    // carries neither state nor token, so its two values are unused.
    const Word words[] = {
        {"departs", true, State::NONE, 0},
        {"active,winning", false, State::ACTIVE, 0x06000000},
        {"active,losing", false, State::ACTIVE, 0x04000000},
        {"going,winning", false, State::GOING_ACTIVE, 0x05000200},
        {"going,losing", false, State::GOING_ACTIVE, 0x05000001},
        {"idle", false, State::IDLE, 0x05000001},
    };
    enum class Start { kPeerOwns, kGoingActive, kActive };
    // The resource is registered with priority 0, but the rank that is compared is the one in the
    // token, here 5.
    node.fixedToken = 0x05000100;
    // This node's resource after `start`, then the words arriving: as
    // datagrams drained in one tick, or applied one by one in one tick. What
    // it became, tick by tick.
    auto run = [&](Start start, const std::vector<const Word *> &said, bool drained) {
        changes.clear();
        startNs = clock.nowNs();
        make();
        machine->registerResource("R", 0);
        tickAtMs(0);
        if (start == Start::kPeerOwns) messageAtMs(500, stateMessage("p", "R", State::ACTIVE, 0x06000000));
        if (start != Start::kPeerOwns) tickUntil("R", State::GOING_ACTIVE, 1000, 5000);
        if (start == Start::kActive) tickUntil("R", State::ACTIVE, 4000, 8000);
        // The changes made while reaching the starting state are left out of the result; only the
        // reaction to the words is compared.
        const size_t before = changes.size();
        const int64_t at = nowMs() + 10;
        std::vector<nlohmann::json> applied;
        for (size_t i = 0; i < said.size(); ++i) {
            const Word &word = *said[i];
            if (drained) {
                receive(word.departure ? departureDatagram("p", {"R"})
                                       : stateDatagram("p", {"R"}, word.state, word.token));
                continue;
            }
            // Only a later state word replaces this one; a later departure does not. For
            // "active,winning", "departs", "idle" the one-by-one run applies the departure and the
            // idle message, and drops the first claim.
            const bool replaced =
                std::any_of(said.begin() + i + 1, said.end(), [](const Word *w) { return !w->departure; });
            if (word.departure) applied.push_back(departureMessage("p", "R"));
            if (!word.departure && !replaced) applied.push_back(stateMessage("p", "R", word.state, word.token));
        }
        std::string seen;
        // The later ticks bring out differences that the first one hides: two runs may agree on
        // the state at once and still have set different deadlines, which shows when the 3000 ms
        // periods run out.
        for (int64_t ms : {at, at + 1000, at + 4000, at + 8000}) {
            if (ms == at && !drained) {
                // runTickWithMessages() is called directly here, so the clock must first be moved
                // by hand to the same instant that tickAtMs() reaches in the drained run.
                clock.advanceNs(startNs + ms * 1000000 - clock.nowNs());
                machine->runTickWithMessages(applied);
            } else {
                tickAtMs(ms);
            }
            seen += std::to_string(static_cast<int>(state("R"))) + "/" + owner("R") + " ";
        }
        for (size_t i = before; i < changes.size(); ++i) {
            // Times are written relative to the arrival of the words, so that two runs made at
            // different clock times can give equal text.
            seen += std::to_string(static_cast<int>(changes[i].to)) + "@" + std::to_string(changes[i].atMs - at);
            seen += " ";
        }
        return seen;
    };
    // Starting from the empty sequence, each round extends the sequences of the previous length by
    // each of the six words: 1 + 6 + 36 + 216 = 259 sequences, tried from three starting states
    // and in two ways.
    std::vector<std::vector<const Word *>> sequences = {{}};
    for (size_t length = 1; length <= 3; ++length) {
        // New sequences are collected apart, because appending to the vector while looping over it
        // would invalidate the loop's iterators.
        std::vector<std::vector<const Word *>> longer;
        for (const auto &sequence : sequences) {
            // Shorter sequences were already extended in an earlier round; taking them again would
            // produce duplicates.
            if (sequence.size() + 1 != length) continue;
            for (const Word &word : words) {
                longer.push_back(sequence);
                longer.back().push_back(&word);
            }
        }
        sequences.insert(sequences.end(), longer.begin(), longer.end());
    }
    for (Start start : {Start::kPeerOwns, Start::kGoingActive, Start::kActive}) {
        for (const auto &said : sequences) {
            std::string name = "start " + std::to_string(static_cast<int>(start)) + ":";
            for (const Word *word : said) name += std::string(" ") + word->name;
            EXPECT_EQ(run(start, said, true), run(start, said, false)) << name;
        }
    }
}

// The inbox's byte bound counts a datagram as it was received, not as the
// longer text its decoded form prints as (control characters print as six).
TEST_F(StateMachineTest, AWaitingDatagramCountsTheBytesItArrivedWith) {
    make();
    // Ids filling 4,091 bytes: the header takes 10 bytes and the sender's id,
    // an entry one byte and its id (a state entry five more).
    auto idsFilling = [](size_t total, size_t entryExtra) {
        std::vector<std::string> ids;
        // The 11 bytes are the header's 10 and the one-letter sender id. For a departure of 4091
        // bytes 4080 remain: 15 entries of 1 + 255 bytes use 3840, and a last id of 239 characters
        // with its length byte uses the other 240.
        size_t left = total - 11;
        for (char first = 'a'; left > 0; ++first) {
            // The last entry needs room for its overhead and at least one character; a total that
            // leaves less would make this unsigned subtraction wrap. The first letter differs from
            // id to id, which keeps them distinct.
            const size_t length = std::min<size_t>(255, left - 1 - entryExtra);
            ids.push_back(first + std::string(length - 1, '\x01'));
            left -= 1 + entryExtra + length;
        }
        return ids;
    };
    const std::string departure = departureDatagram("p", idsFilling(4091, 0));
    const std::string claim = stateDatagram("q", idsFilling(4091, 5), State::ACTIVE, 9);
    // Checks the helper's arithmetic against the real encoders before the inbox counts are judged
    // by it.
    ASSERT_EQ(departure.size(), 4091u);
    ASSERT_EQ(claim.size(), 4091u);
    receive(departure);
    EXPECT_EQ(machine->waitingMessageBytes(), 4091u);
    receive(claim);
    EXPECT_EQ(machine->waitingMessageBytes(), 2 * 4091u);
    EXPECT_EQ(machine->droppedRx(), 0u);
}

// A stranger alternating a claim and a departure moves the resource every
// time, but writes each kind of line once per window, not once per packet.
TEST_F(StateMachineTest, AlternatingClaimAndDepartureWritesEachLineOnce) {
    make();
    machine->registerResource("R", 0);
    tickAtMs(0);
    // Twenty departures each start a claim and nineteen later claims each end one, which makes the
    // 39 changes expected below.
    const size_t before = changes.size();
    for (int64_t i = 0; i < 20; ++i) {
        messageAtMs(500 + i * 100, stateMessage("x\r\n", "R", State::ACTIVE, 9));
        messageAtMs(550 + i * 100, departureMessage("x\r\n", "R"));
    }
    // Each departure re-arms a claim; each later claim yields it (the first
    // finds the resource idle already).
    EXPECT_EQ(changes.size(), before + 39);
    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (const RecordingLogger::Line &line : log.lines()) n += line.text.find(text) != std::string::npos;
        return n;
    };
    // The sender's id contains CR and LF. They are printed as escapes, so an id cannot split a log
    // line in two.
    EXPECT_EQ(count("resource \"R\" peer \"x\\x0d\\x0a\" departed; accelerating re-election"), 1u);
    EXPECT_EQ(count("resource \"R\" state GOING_ACTIVE -> IDLE"), 1u);
    EXPECT_EQ(count("resource \"R\" state IDLE -> GOING_ACTIVE"), 1u);
}

TEST_F(StateMachineTest, MalformedMessagesChangeNothing) {
    make();
    machine->registerResource("R", 0);
    tickAtMs(0);
    // The entries fail in different ways: missing or mistyped fields, wrong containers, a top
    // level that is not an object. Token 2130706432 is 0x7F000000, priority 127 against our 0, so
    // a claim wrongly taken from the last message would show up as a change of owner.
    const char *messages[] = {
        R"({"i":"n2"})",
        R"({"i":5,"r":[]})",
        R"({"i":"n2","r":{}})",
        R"({"i":"n2","r":[1,{"r":"R"},{"r":"R","s":"3","t":1},{"r":7,"s":3,"t":1}]})",
        R"({"i":"n2","m":1,"r":[null,{"r":3}]})",
        R"([1,2])",
        // Only the first complete entry of an id counts.
        R"({"i":"n2","r":[{"r":"R","s":1,"t":2130706432},{"r":"R","s":3,"t":2130706432}]})",
    };
    for (const char *text : messages) messageAtMs(100, nlohmann::json::parse(text));
    EXPECT_EQ(state("R"), State::IDLE);
    EXPECT_EQ(owner("R"), "");
}

// The operator's commands print JSON: output nested deeper than the limit
// is read as output that is not JSON (no location, no token range).
TEST_F(StateMachineTest, CommandOutputNestedDeeperThanTheLimitIsNotRead) {
    // Single quotes keep the shell from touching the double quotes of the JSON, so the text itself
    // must not contain a single quote.
    const auto printing = [](const std::string &text) { return "echo '" + text + "'"; };
    const auto rangeLines = [this] {
        size_t n = 0;
        for (const RecordingLogger::Line &line : log.lines()) {
            n += line.text == "using external token range from periodic: 2000000-3000000";
        }
        return n;
    };
    node.cot.locationPoll.enabled = true;
    ConfigurationObjects::NsmNodePeriodic periodic;
    periodic.id = "p";
    for (DeepJsonShape shape : {DeepJsonShape::arrays, DeepJsonShape::objects}) {
        for (size_t depth : {size_t{256}, size_t{257}}) {
            SCOPED_TRACE(std::string(shapeName(shape)) + " " + std::to_string(depth));
            const std::string location = withDeepMember(R"({"lat":"1.5","lon":"-2"})", depth, shape);
            // The surrounding array adds one level, so the member gets depth - 1 and the whole
            // output is nested exactly as deep as the location text.
            const std::string range =
                "[" + withDeepMember(R"({"key":"external_token_range","value":"2000000-3000000"})", depth - 1, shape) +
                "]";
            node.cot.locationPoll.runCmd = printing(location);
            periodic.command = printing(range);
            node.periodics = {periodic};
            make();
            nsm::LocationFix fix;
            EXPECT_EQ(machine->runCotLocationPoll(fix), depth <= 256);
            // The log keeps the lines of earlier rounds, so only an increase shows that this
            // round's range was used.
            const size_t linesBefore = rangeLines();
            machine->runPeriodicCommand(0);
            machine->registerResource("R", 0);
            const int64_t at = nowMs();
            tickAtMs(at);
            // The resource is taken as far as a claim because that is where a token is drawn and
            // the range comes into use.
            ASSERT_GE(tickUntil("R", State::GOING_ACTIVE, at + 1000, at + 5000), 0);
            EXPECT_EQ(rangeLines() > linesBefore, depth <= 256);
        }
    }
}

TEST_F(StateMachineTest, CotEnvelopeOfTheMachine) {
    node.cot.useCot = true;
    node.cot.type = "t";
    node.cot.how = "h";
    node.cot.callsign = "A\"B";
    // The machine's own health text takes the place of the configured "status", the string "a" is
    // written as an escaped element, and the number "n" does not appear in the event.
    node.cot.detailJson = R"({"status":"x","a":"1<2","n":1})";
    make();
    machine->registerResource("R", 0);
    tickAtMs(0);
    ASSERT_EQ(tickUntil("R", State::ACTIVE, 1000, 8000), 6000);
    std::string message = machine->buildStateMessage();
    std::string event = machine->wrapInCotEvent(message);
    std::string data = Utils::base64Encode(message.data(), message.size());
    std::smatch match;
    std::regex shape(
        R"re(<\?xml version="1.0" encoding="UTF-8"\?><event version="2.0" uid="n1" type="t" time="([^"]+)" start="([^"]+)" stale="([^"]+)" how="h"><detail><contact callsign="A&quot;B"/><status>Operational</status><__zvtnsm data="([^"]+)"/><a>1&lt;2</a></detail></event>)re");
    ASSERT_TRUE(std::regex_match(event, match, shape)) << event;
    EXPECT_EQ(match[1], match[2]);
    EXPECT_EQ(match[4], data);
    // stale = time + 3 s
    std::tm time{};
    // Zeroed first because strptime() fills in only the fields its format names.
    std::tm stale{};
    strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &time);
    strptime(match[3].str().c_str(), "%Y-%m-%dT%H:%M:%S", &stale);
    EXPECT_EQ(timegm(&stale) - timegm(&time), 3);
    // The first 19 characters run up to the seconds, which the subtraction above has covered; the
    // rest, which strptime() did not read, must be the same in both stamps.
    EXPECT_EQ(match[1].str().substr(19), match[3].str().substr(19));
    nlohmann::json decoded;
    ASSERT_TRUE(nsm::decodeWireMessage(message, decoded));
    // Unwrapping yields the decoded message as JSON text, not the binary bytes that were put into
    // the envelope.
    EXPECT_EQ(nsm::unwrapCotEvent(event), decoded.dump());
    EXPECT_EQ(machine->wrapInCotEvent(""), "");
}

TEST_F(StateMachineTest, MtuCheckNamesHowManyFit) {
    node.cot.useCot = true;
    make();
    EXPECT_TRUE(machine->validateMtu());
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        std::string id = "resource-" + std::to_string(100 + i);
        // All ids have 30 characters and the numbers 100 to 139 sort in registration order, so the
        // first n of this vector are also the first n on the wire.
        id.resize(30, 'x');
        ids.push_back(id);
        machine->registerResource(id, 0);
    }
    EXPECT_FALSE(machine->validateMtu());
    size_t fits = 0;
    // Works out the expected count independently by growing the list one id at a time. The loop
    // stops before counting the id that pushes the wrapped packet over 800 bytes, so fits is the
    // last size that still went in.
    while (fits < ids.size()) {
        std::vector<std::string> first(ids.begin(), ids.begin() + static_cast<long>(fits + 1));
        if (machine->wrapInCotEvent(machine->buildMtuProbeMessage("n1", first, 2, 0xFFFFFFFF)).size() > 800) break;
        fits += 1;
    }
    ASSERT_GT(fits, 0u);
    std::string full = machine->wrapInCotEvent(machine->buildMtuProbeMessage("n1", ids, 2, 0xFFFFFFFF));
    std::string prefix = "NSM startup: maxUdpPayloadBytes is 800, but one state packet listing all 40 resources needs " +
                         std::to_string(full.size()) + " bytes";
    std::string suffix = "at most " + std::to_string(fits) + " resource(s) fit in one packet (lexical id order, same as on the wire).";
    bool found = false;
    for (const RecordingLogger::Line &line : log.lines()) {
        // rfind() with position 0 tests for a prefix. The length is checked before the
        // subtraction, which would wrap for a line shorter than the suffix.
        if (line.level == kLogFatal && line.text.rfind(prefix, 0) == 0 &&
            line.text.size() >= suffix.size() && line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found = true;
        }
    }
    EXPECT_TRUE(found);

    // The XML envelope alone is longer than 100 bytes, so not even one resource fits and the
    // message has no count to suggest.
    config.networking.maxUdpPayloadBytes = 100;
    make();
    machine->registerResource(ids[0], 0);
    EXPECT_FALSE(machine->validateMtu());
    bool oneLine = false;
    for (const RecordingLogger::Line &line : log.lines()) {
        oneLine = oneLine || line.text.rfind("NSM startup: maxUdpPayloadBytes is 100, but a state packet with even one resource needs", 0) == 0;
    }
    EXPECT_TRUE(oneLine);
}

TEST_F(StateMachineTest, HookGetsTheIdAsOneQuotedWord) {
    ScopedTempDir dir;
    // The id is appended to the command as its last word. "hook" becomes $0 of the inner shell, so
    // the id is $1 and the file records how many arguments arrived and what the first one was.
    node.scripts.onActive = "cd " + dir.path() + " && sh -c 'printf \"%s|%s\" \"$#\" \"$1\" > args' hook";
    // Appending rather than overwriting lets the comparison below show that the hook ran exactly
    // once.
    node.scripts.onIdle = "cd " + dir.path() + " && sh -c 'echo \"$1\" >> idle' hook";
    make();
    const std::string id = "r; touch owned";
    machine->registerResource(id, 0);
    tickAtMs(0);
    ASSERT_EQ(tickUntil(id, State::ACTIVE, 1000, 8000), 6000);
    std::vector<uint8_t> args = readBinaryFile(dir.file("args"));
    EXPECT_EQ(std::string(args.begin(), args.end()), "1|r; touch owned");
    std::vector<uint8_t> idle = readBinaryFile(dir.file("idle"));
    EXPECT_EQ(std::string(idle.begin(), idle.end()), "r; touch owned\n");
    // An unquoted id would have run "touch owned" as a command of its own. The file is looked for
    // both in the hook's directory and in the one the test runs in.
    EXPECT_TRUE(readBinaryFile(dir.file("owned")).empty());
    EXPECT_NE(access("owned", F_OK), 0);
}

TEST_F(StateMachineTest, PeriodicCommandSetsTheTokenRange) {
    ConfigurationObjects::NsmNodePeriodic periodic;
    periodic.id = "p";
    periodic.command = "echo '[{\"key\":\"other\",\"value\":\"x\"},{\"key\":\"external_token_range\",\"value\":\"2000000-3000000\"}]'";
    node.periodics.push_back(periodic);
    periodic.id = "bad";
    periodic.command = "echo '[5]'; exit 3";
    node.periodics.push_back(periodic);
    make();
    machine->runPeriodicCommand(0);
    // The second command fails and prints no range, and it runs after the first; the token below
    // shows that the range set earlier is kept.
    machine->runPeriodicCommand(1);
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "periodic \"bad\" exited with code 3"));
    machine->registerResource("R", 0);
    tickAtMs(0);
    ASSERT_EQ(tickUntil("R", State::GOING_ACTIVE, 1000, 5000), 3000);
    uint32_t token = tokenOf("R") & 0xFFFFFF;
    EXPECT_GE(token, 2000000u);
    EXPECT_LE(token, 3000000u);
    EXPECT_TRUE(log.has(kLogDebug, "nsm", "using external token range from periodic: 2000000-3000000"));
}

TEST_F(StateMachineTest, AFloodOfEmptyDatagramsWritesABoundedNumberOfLines) {
    make();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) {
        ReferencedBuffer *empty = machine->onPacketReceiverAllocateReferencedBuffer(0, nullptr, 0);
        ASSERT_NE(empty, nullptr);
        ASSERT_EQ(empty->length(), 0);
        machine->onPacketReceived(0, empty);
    }
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    size_t lines = 0;
    for (const RecordingLogger::Line &line : log.lines()) {
        lines += line.text.find("no data in inbound packet") != std::string::npos ? 1 : 0;
    }
    // At most one per 5 s window.
    EXPECT_GE(lines, 1u);
    // The bound follows the real running time, so a slow machine does not fail the test: 12,000 ms
    // would allow 2 + 2 = 4 lines.
    EXPECT_LE(lines, 2 + static_cast<size_t>(tookMs / 5000)) << tookMs << " ms";
}

TEST_F(StateMachineTest, PeriodicThatCannotStartIsReportedAsSuch) {
    ConfigurationObjects::NsmNodePeriodic periodic;
    periodic.id = "p";
    periodic.command = "echo '[]'";
    node.periodics.push_back(periodic);
    make();
    // A first run that starts: the sanitizers' type checks on the way have
    // then already looked at what they needed, which they could not do
    // without a descriptor.
    machine->runPeriodicCommand(0);
    // With no descriptor left for its pipe, the shell cannot be started.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open() returns the lowest free descriptor number. Used as the soft limit, that number leaves
    // no free slot below it, so the next pipe cannot be created.
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    machine->runPeriodicCommand(0);
    // Restored before the checks, because the limit applies to the whole process and later tests
    // need descriptors too. The hard limit was left as it was, which is what permits raising the
    // soft one again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "periodic \"p\": popen failed"));
    // Code -1 is what a command that started and was then cut off reports, as the next test shows;
    // a failed start must not look like that.
    EXPECT_FALSE(log.has(kLogWarning, "nsm", "periodic \"p\" exited with code -1"));
}

TEST_F(StateMachineTest, HungPeriodicCommandEndsAfterFiveSeconds) {
    ConfigurationObjects::NsmNodePeriodic periodic;
    periodic.id = "p";
    periodic.command = "sleep 60";
    node.periodics.push_back(periodic);
    make();
    auto started = std::chrono::steady_clock::now();
    machine->runPeriodicCommand(0);
    // The limit is generous for slow machines but still well below the 60 seconds the command
    // would take by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "periodic \"p\" exited with code -1"));
}

TEST_F(StateMachineTest, TokenRangeSources) {
    // A beforeGoingActive answer is used when it parses, else the configured range.
    struct Case {
        const char *hook;
        int32_t start;
        int32_t end;
        uint32_t low;
        uint32_t high;
    } cases[] = {
        {"echo 5000-6000; :", 1000000, 2000000, 5000, 6000},
        {"echo 1000-1999; :", 1000000, 2000000, 1000000, 2000000},
        {"", 1000000, 2000000, 1000000, 2000000},
        {"", 2000000, 1000000, 0, 0},  // no usable range: the token stays 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hook);
        node.scripts.beforeGoingActive = c.hook;
        config.tokenStart = c.start;
        config.tokenEnd = c.end;
        make();
        startNs = clock.nowNs();
        machine->registerResource("R", 0);
        tickAtMs(0);
        ASSERT_EQ(tickUntil("R", State::GOING_ACTIVE, 1000, 5000), 3000);
        // The priority is 0, so the token's top byte is 0 and the whole value can be compared with
        // the range. In the last row both bounds are 0, and the claim is still made with that
        // token.
        uint32_t token = tokenOf("R");
        EXPECT_GE(token, c.low);
        EXPECT_LE(token, c.high);
    }
}

}  // namespace
