/*
 * Feeds hand-built RTP packets into real groups and checks which talkers are reported, silenced,
 * refused, ignored or kept for a return. A source gets a processor with its first packet; cleanup
 * turns that into a zombie, a later packet of the same SSRC revives it, and housekeeping on the
 * manual clock removes it once its lifetime is over. Packets enter through feed, and group state
 * is read inside onMain. Events are read from the recording subscriber, and reports that come from
 * a later task need waitUntil first.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/group_receive_fixture.h"
#include "support/wait_until.h"

TEST_F(GroupReceiveFixture, TalkerListIsReportedWhenItChanges) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    // 0x11223344 is the 287454020 that the expected JSON shows as ssrc.
    const uint32_t ssrc = 0x11223344;
    for (uint16_t seq = 1; seq <= 5; ++seq) feed(group, rtp(ssrc, seq, seq * 160u, 0, ulawFrame(), talkerExtension("ALICE", 3)));
    // These packets carry no extension. They must neither clear the alias nor cause another
    // report, so one list is expected after eight packets.
    for (uint16_t seq = 6; seq <= 8; ++seq) feed(group, rtp(ssrc, seq, seq * 160u, 0, ulawFrame()));
    EXPECT_EQ(subscriber.count("onGroupRxStarted"), 1u);
    auto talkers = jsonOf("onGroupRxSpeakersChanged", "g1");
    ASSERT_EQ(talkers.size(), 1u);
    EXPECT_EQ(talkers[0],
              "{\"list\":[{\"alias\":\"ALICE\",\"aliasSpecializer\":0,\"duplicateCount\":0,"
              "\"manufacturedAliasType\":0,\"nodeId\":\"\",\"rxFlags\":0,\"rxMuted\":false,\"ssrc\":287454020,"
              "\"txId\":0,\"txPriority\":3}]}");

    // The talker ends with an empty payload and the end flag in the extension, one sequence number
    // after the last audio packet.
    feed(group, rtp(ssrc, 9, 9 * 160u, 0, {}, talkerExtension("ALICE", 3, kHdrExtFlagEnd)));
    // The empty list follows the processor's drained notification, a task
    // of its own on the group's queue.
    ASSERT_TRUE(waitUntil([&] { return jsonOf("onGroupRxSpeakersChanged", "g1").size() >= 2u; }));
    talkers = jsonOf("onGroupRxSpeakersChanged", "g1");
    ASSERT_EQ(talkers.size(), 2u);
    EXPECT_EQ(talkers[1].find("\"list\""), std::string::npos) << talkers[1];  // no list: nobody talks
}

TEST_F(GroupReceiveFixture, LowerPriorityTalkerIsSilencedUntilTheHigherRetires) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    feed(group, rtp(3, 1, 160, 0, ulawFrame(), talkerExtension("LOW", 3)));
    feed(group, rtp(5, 1, 160, 0, ulawFrame(), talkerExtension("HIGH", 5)));
    onMain([&] {
        EXPECT_TRUE(group->findInboundProcessor(3, false)->talkerInformation().silenced);
        EXPECT_FALSE(group->findInboundProcessor(5, false)->talkerInformation().silenced);
        EXPECT_EQ(group->rxPriority(), 5);
        // Retiring priority 5 lifts the silence on priority 3 within the same task, without a
        // further packet from the lower talker.
        group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(group->findInboundProcessor(5, false));
        EXPECT_FALSE(group->findInboundProcessor(3, false)->talkerInformation().silenced);
        EXPECT_EQ(group->zombieInboundProcessorCount(), 1u);
    });
}

TEST_F(GroupReceiveFixture, ZombieIsResurrectedAndRemovedAfterItsLifetime) {
    nlohmann::json json = audioGroupJson("g1");
    json["rtpProfile"] = {{"zombieLifetimeMs", 1000}};
    ReceiveProbe *group = joinedGroup(json);
    feed(group, rtp(9, 1, 160, 0, ulawFrame()));
    InboundRtpProcessor *first = nullptr;
    onMain([&] {
        first = group->findInboundProcessor(9, false);
        group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(first);
        EXPECT_EQ(group->activeInboundProcessorCount(), 0u);
    });
    // The sequence leaps from 1 to 50, yet the same processor object must come back, so only the
    // SSRC decides the match.
    feed(group, rtp(9, 50, 50 * 160u, 0, ulawFrame()));
    onMain([&] {
        EXPECT_EQ(group->findInboundProcessor(9, false), first);
        EXPECT_EQ(group->zombieInboundProcessorCount(), 0u);
        group->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(first);
    });
    EXPECT_EQ(linesWith("resurrected inbound zombie processor for 9"), 1u);
    // The manual clock has stood still since the second retirement, so the 1000 ms lifetime counts
    // from there: at 999 ms the zombie stays, at 1000 ms housekeeping removes it.
    clock.advanceMs(999);
    housekeepGroups();
    onMain([&] { EXPECT_EQ(group->zombieInboundProcessorCount(), 1u); });
    clock.advanceMs(1);
    housekeepGroups();
    onMain([&] { EXPECT_EQ(group->zombieInboundProcessorCount(), 0u); });
}

class GroupProcessorLimitFixture : public GroupReceiveFixture {
protected:
    // The limit goes into the engine's policy, so it has to be set before the engine starts.
    void beforeStart() override { policy.json["internals"]["tuning"]["maxActiveRtpProcessors"] = 1; }
};

TEST_F(GroupProcessorLimitFixture, ASecondTalkerBeyondTheLimitIsRefused) {
    ReceiveProbe *group = joinedGroup(audioGroupJson("g1"));
    feed(group, rtp(1, 1, 160, 0, ulawFrame()));
    feed(group, rtp(2, 1, 160, 0, ulawFrame()));
    onMain([&] { EXPECT_EQ(group->activeInboundProcessorCount(), 1u); });
    EXPECT_EQ(health(group).inboundRtpProcessorAllocationFailures, 1u);
    EXPECT_EQ(linesWith("cannot allocate RTP processor"), 1u);
}

// Two groups hold one processor each under a limit of one, so the limit is not shared across the
// engine.
TEST_F(GroupProcessorLimitFixture, TheLimitHoldsPerGroupForActiveAndRetiredProcessors) {
    ReceiveProbe *first = joinedGroup(audioGroupJson("g1"));
    ReceiveProbe *second = joinedGroup(audioGroupJson("g2"));
    feed(first, rtp(1, 1, 160, 0, ulawFrame()));
    feed(second, rtp(2, 1, 160, 0, ulawFrame()));
    onMain([&] {
        EXPECT_EQ(first->activeInboundProcessorCount(), 1u);
        EXPECT_EQ(second->activeInboundProcessorCount(), 1u);
    });
    // Retiring talkers keeps only as many zombies as the limit, the newest.
    for (uint32_t ssrc : {1u, 3u}) {
        // SSRC 1 already has its processor from above. SSRC 3 can get one only because 1 has been
        // retired: a zombie does not use up the active limit.
        if (ssrc != 1) feed(first, rtp(ssrc, 1, 160, 0, ulawFrame()));
        onMain([&] {
            first->cleanupInboundRtpProcessorAndStopSpeakerIfNecessary(first->findInboundProcessor(ssrc, false));
        });
    }
    onMain([&] { EXPECT_EQ(first->zombieInboundProcessorCount(), 1u); });
    // Shows which zombie survived: SSRC 3, the one retired last, is revived instead of getting a
    // fresh processor.
    feed(first, rtp(3, 2, 320, 0, ulawFrame()));
    EXPECT_EQ(linesWith("resurrected inbound zombie processor for 3"), 1u);
}

TEST_F(GroupReceiveFixture, IgnoredSourcesAndPayloadTranslation) {
    nlohmann::json json = audioGroupJson("g1");
    json["ignoreSources"] = {{{"alias", "MALLORY"}}};
    json["inboundRtpPayloadTypeTranslations"] = {{{"external", 96}, {"tavrix", 0}}};
    ReceiveProbe *group = joinedGroup(json);
    onMain([&] {
        EXPECT_EQ(group->translateInboundPayloadType(96), 0);
        // Payload type 8 has no entry in the table and passes through unchanged.
        EXPECT_EQ(group->translateInboundPayloadType(8), 8);
    });
    // Both sources send external type 96. MALLORY matches ignoreSources, so only ALICE may lead to
    // a talker list.
    feed(group, rtp(1, 1, 160, 96, ulawFrame(), talkerExtension("MALLORY", 1)));
    feed(group, rtp(2, 1, 160, 96, ulawFrame(), talkerExtension("ALICE", 1)));
    // The talker list is reported by a task of its own after the packet's.
    ASSERT_TRUE(waitUntil([&] { return !jsonOf("onGroupRxSpeakersChanged", "g1").empty(); }));
    // An empty task lets work queued earlier on the main queue finish, so that a second report
    // would be counted below.
    onMain([] {});
    EXPECT_EQ(jsonOf("onGroupRxSpeakersChanged", "g1").size(), 1u);
    // Type 96 became 0 before a decoder was chosen, otherwise this counter would have gone up.
    EXPECT_EQ(health(group).unsupportDecoderErrors, 0u);
}
