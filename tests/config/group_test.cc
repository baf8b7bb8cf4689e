/*
 * Pins how a whole group is read from JSON, written back, copied, cleared and redacted. A read
 * first parses the text, then resets the members, then takes the keys in a set order, so the point
 * at which it fails decides what the group still holds. Writing emits a fixed set of keys plus a
 * few that depend on flags or filled lists, and the key tests compare against kFixedKeys for that.
 * The attached document and the example mark lie outside the reset and survive both clear and
 * later reads.
 */
#include "config/group.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/json_binding.h"
#include "record_test_helpers.h"
#include "support/group_samples.h"

namespace ConfigurationObjects {
namespace {

// Collects the top-level keys only; keys of nested objects are not seen.
std::set<std::string> keysOf(const std::string &text) {
    std::set<std::string> keys;
    // Held in a local because items() refers to the value it is called on, which has to outlive
    // the loop.
    const Json json = Json::parse(text);
    for (const auto &item : json.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// The keys written for any group that can be written at all. The conditional ones, namely
// _attached, rtpProfile, zuvanpoints and zuvanpointCluster, are left out and added by the tests
// that expect them. A new member that is always written belongs here and changes the count checked
// below.
const std::set<std::string> kFixedKeys = {
    "type", "bridgeTargetOutputDetail", "defaultAudioPriority", "id", "name", "spokenName", "interfaceName", "rx",
    "tx", "txOptions", "txAudio", "presence", "cryptoPassword", "alias", "audio", "timeline", "blockAdvertising",
    "source", "maxRxSecs", "enableMulticastFailover", "multicastFailoverSecs", "rtcpPresenceRx",
    "presenceGroupAffinities", "disablePacketEvents", "rfc4733RtpPayloadId", "inboundRtpPayloadTypeTranslations",
    "priorityTranslation", "stickyTidHangSecs", "anonymousAlias", "lbCrypto", "appTransport", "allowLoopback",
    "rangerPackets", "txImpairment", "rxImpairment", "specializerAffinities", "securityLevel", "ignoreSources",
    "languageCode", "synVoice", "rxCapture", "txCapture", "blobRtpPayloadType", "inboundAliasGenerationPolicy",
    "gateIn", "ignoreAudioTraffic"};

// Works on a copy, so the shared set stays the same for the tests that follow.
std::set<std::string> fixedKeysPlus(std::initializer_list<const char *> extra) {
    std::set<std::string> keys = kFixedKeys;
    keys.insert(extra.begin(), extra.end());
    return keys;
}

TEST(Group, MinimalGroupWritesTheFixedKeysAtTheirDefaults) {
    // A set drops duplicates silently, so the count catches a key listed twice as well as one
    // forgotten.
    ASSERT_EQ(kFixedKeys.size(), 46u);
    const auto group = readText<Group>(R"({"type":1,"id":"g1"})");
    EXPECT_EQ(group.type, Group::gtAudio);
    EXPECT_FALSE(group.rtpProfileGiven);

    // Only the two required members are set here, so equal texts mean that the read left the rest
    // as constructed.
    Group built;
    built.type = Group::gtAudio;
    built.id = "g1";
    const std::string written = group.serialize();
    EXPECT_EQ(written, built.serialize()) << "every other member at its default";
    EXPECT_EQ(keysOf(written), kFixedKeys);

    const Json json = Json::parse(written);
    EXPECT_EQ(json["multicastFailoverSecs"], 10);
    EXPECT_EQ(json["stickyTidHangSecs"], 10);
    EXPECT_EQ(json["blobRtpPayloadType"], 66);
    EXPECT_EQ(json["txOptions"], Json::parse(R"({"priority":3,"ttl":1})"));
    // With the txAudio key absent its reader never runs, so the encoder keeps the reset value 0.
    // An empty txAudio object would give 21 instead. The presence format (0 against 1) and the
    // ranger hang timer (-1 against 11) differ in the same way.
    EXPECT_EQ(json["txAudio"]["encoder"], 0);
    EXPECT_EQ(json["presence"]["format"], 0);
    EXPECT_EQ(json["rangerPackets"]["hangTimerSecs"], -1);
    EXPECT_EQ(json["gateIn"].dump(),
              R"({"coefficient":1.75,"enabled":false,"hangMs":1500,"useVad":false,"windowMax":125,"windowMin":25})");

    // Unsigned members are written as unsigned numbers, the others as signed.
    Json direct;
    // Parsing the written text would make every non-negative number unsigned, so the kind can only
    // be seen on the value that to_json builds.
    to_json(direct, group);
    EXPECT_TRUE(direct["securityLevel"].is_number_unsigned());
    EXPECT_TRUE(direct["blobRtpPayloadType"].is_number_unsigned());
    EXPECT_TRUE(direct["defaultAudioPriority"]["tx"].is_number_unsigned());
    EXPECT_FALSE(direct["maxRxSecs"].is_number_unsigned());
    EXPECT_FALSE(direct["type"].is_number_unsigned());
}

TEST(Group, TypeAndIdAreRequired) {
    struct Row {
        const char *text;
        bool ok;
        int32_t type;
    };
    // The type is read before the id, so a row that fails on the id still shows the type 1, while
    // a row that fails on the type shows the reset value 0. A float is cut to a whole number, 1.9
    // giving 1, but 1e10 doesn't fit 32 bits and fails the read. Numbers outside the known types,
    // such as 7 and -2, are accepted and kept.
    const Row rows[] = {
        {R"({"id":"g1"})", false, 0},
        {R"({"type":true,"id":"g1"})", false, 0},
        {R"({"type":"1","id":"g1"})", false, 0},
        {R"({"type":null,"id":"g1"})", false, 0},
        {R"({"type":1e10,"id":"g1"})", false, 0},
        {R"({"type":1,"id":5})", false, 1},
        {R"({"type":1})", false, 1},
        {R"([])", false, 0},
        {R"({"type":1.9,"id":"g1"})", true, 1},
        {R"({"type":7,"id":"g1"})", true, 7},
        {R"({"type":-2,"id":"g1"})", true, -2},
    };
    for (const Row &row : rows) {
        // A fresh group per row keeps the type of one row from showing up in the next.
        Group group;
        EXPECT_EQ(group.deserialize(row.text), row.ok) << row.text;
        EXPECT_EQ(group.type, row.type) << row.text;
    }
}

// The text parses but lacks an id, so the read stops there. The type and the bridge detail come
// earlier in the reading order and are kept; the name and alias come later and are not taken,
// although the text has them. A caller can't count on the old contents after such a failure.
TEST(Group, FailedIdKeepsWhatWasReadBeforeIt) {
    Group group;
    group.name = "old";
    group.alias = "old";
    EXPECT_FALSE(group.deserialize(R"({"type":2,"bridgeTargetOutputDetail":{"mode":1},"name":"new","alias":"x"})"));
    EXPECT_EQ(group.type, Group::gtPresence);
    EXPECT_EQ(group.bridgeTargetOutputDetail.mode, GroupBridgeTargetOutputDetail::bomMultistream);
    EXPECT_EQ(group.name, "") << "keys after \"id\" stay at their reset values";
    EXPECT_EQ(group.alias, "");
}

// Text that doesn't parse is refused before the reset, in contrast to text that parses but lacks a
// required key.
TEST(Group, UnreadableTextLeavesTheGroupUntouched) {
    Group group;
    group.name = "held";
    for (const char *text : {"", "{", R"({"type":1,"id":"g"} x)", "// c\n{\"type\":1,\"id\":\"g\"}"}) {
        EXPECT_FALSE(group.deserialize(text)) << text;
        EXPECT_EQ(group.name, "held") << text;
    }
    EXPECT_FALSE(group.deserialize(nullptr));
    // The brackets balance, so only a limit on depth can refuse this text.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_FALSE(group.deserialize(deep.c_str()));
    EXPECT_EQ(group.name, "held");
}

TEST(Group, AttachedDocumentIsWrittenFirstAndSurvivesARereadWithoutIt) {
    Group group;
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g1","_attached":[1,2]})"));
    const std::string written = group.serialize();
    // A search by rfind from position 0 can match only at the start, which makes this a prefix
    // test. The key comes first because the underscore sorts before the lower-case letters in byte
    // order.
    EXPECT_EQ(written.rfind(R"({"_attached":[1,2],)", 0), 0u) << written;
    EXPECT_EQ(keysOf(written), fixedKeysPlus({"_attached"}));

    // The id and type are replaced, but the document stays because a read touches it only when the
    // key is present. Reusing one group for several texts can therefore carry an older document
    // into the next written text.
    ASSERT_TRUE(group.deserialize(R"({"type":3,"id":"g2"})"));
    EXPECT_EQ(group.attachedDocument().value(), Json::parse("[1,2]"));
    EXPECT_EQ(Json::parse(group.serialize())["_attached"], Json::parse("[1,2]"));

    // A null "_attached" replaces the document and is then not written.
    ASSERT_TRUE(group.deserialize(R"({"type":3,"id":"g2","_attached":null})"));
    EXPECT_EQ(keysOf(group.serialize()), kFixedKeys);
}

// The flag records that the key was present, even with an empty object, and it alone decides for
// an ordinary group whether the profile is written. An empty object also brings the reader's
// defaults, a jitterMinMs of 20, where a reset group holds 100.
TEST(Group, RtpProfileIsWrittenOnlyWhenItWasGiven) {
    auto group = readText<Group>(R"({"type":1,"id":"g","rtpProfile":{}})");
    EXPECT_TRUE(group.rtpProfileGiven);
    const Json json = Json::parse(group.serialize());
    ASSERT_TRUE(json.contains("rtpProfile"));
    EXPECT_EQ(json["rtpProfile"]["jitterMinMs"], 20);
    EXPECT_EQ(json["rtpProfile"]["rtcpPresenceTimeoutMs"], 45000);

    // Re-reading without the key clears the flag and resets the profile.
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g"})"));
    EXPECT_FALSE(group.rtpProfileGiven);
    EXPECT_EQ(group.rtpProfile.jitterMinMs, 100);
    EXPECT_EQ(keysOf(group.serialize()), kFixedKeys);

    // Set in code without a read: the flag decides.
    group.rtpProfile.jitterMinMs = 60;
    // The changed value is silently left out of the text until the flag is set as well.
    EXPECT_EQ(keysOf(group.serialize()), kFixedKeys);
    group.rtpProfileGiven = true;
    EXPECT_EQ(Json::parse(group.serialize())["rtpProfile"]["jitterMinMs"], 60);
}

// A cluster that has servers is written alone, otherwise a filled list is written, otherwise
// neither key appears.
TEST(Group, RelayKeysFollowClusterThenListThenNothing) {
    const char *server = R"({"host":{"address":"127.0.0.1","port":7443}})";
    const std::string both = std::string(R"({"type":1,"id":"g","zuvanpoints":[)") + server + "," + server +
                             R"(],"zuvanpointCluster":{"zuvanpoints":[)" + server + "]}}";
    const auto clustered = readText<Group>(both.c_str());
    EXPECT_EQ(clustered.zuvanpoints.size(), 2u) << "read always";
    // The two list entries were read but don't reach the text, so writing and reading again loses
    // them.
    EXPECT_EQ(keysOf(clustered.serialize()), fixedKeysPlus({"zuvanpointCluster"}));

    // This cluster has settings but no servers, so the list wins. Its rolloverSecs of 3 is held in
    // memory yet isn't written.
    const std::string listOnly = std::string(R"({"type":1,"id":"g","zuvanpoints":[)") + server +
                                 R"(],"zuvanpointCluster":{"rolloverSecs":3}})";
    const auto listed = readText<Group>(listOnly.c_str());
    EXPECT_EQ(listed.zuvanpointCluster.rolloverSecs, 3);
    const std::string written = listed.serialize();
    EXPECT_EQ(keysOf(written), fixedKeysPlus({"zuvanpoints"}));
    EXPECT_EQ(Json::parse(written)["zuvanpoints"][0]["host"]["port"], 7443);

    // One entry without "host" empties the list.
    const auto broken = readText<Group>(R"({"type":1,"id":"g","zuvanpoints":[{"host":{}},{"sni":"x"}]})");
    EXPECT_TRUE(broken.zuvanpoints.empty());
    EXPECT_EQ(keysOf(broken.serialize()), kFixedKeys);
}

// The example mark overrides the conditions on the profile and the relay keys, so all three appear
// although no profile was given and the list is empty.
TEST(Group, ExampleWritesProfileAndBothRelayKeys) {
    Group group;
    group.fillExample();
    EXPECT_TRUE(group.isExample());
    const std::string written = group.serialize();
    EXPECT_EQ(keysOf(written), fixedKeysPlus({"rtpProfile", "zuvanpointCluster", "zuvanpoints"}));
    EXPECT_EQ(Json::parse(written)["zuvanpoints"], Json::array());

    // Neither clear nor a read drops the flag.
    ASSERT_TRUE(group.deserialize(R"({"type":1,"id":"g"})"));
    EXPECT_EQ(keysOf(group.serialize()), fixedKeysPlus({"rtpProfile", "zuvanpointCluster", "zuvanpoints"}));
}

// Each row reads one group text and checks one member against the value a
// freshly constructed (reset) group holds, since several readers default
// differently from the reset.
TEST(Group, ReadDefaultsAgainstResetValues) {
    // Besides plain members, the rows cover lists and reading order. A priority translation takes
    // rx, then tx, then priority, and stops at the first of the two addresses that is absent. One
    // bad element empties the specializer and presence affinities, while a non-object among the
    // ignored sources still counts as an entry.
    struct Row {
        const char *extra; // appended to {"type":1,"id":"g"
        // A lambda without captures converts to this pointer. The 64-bit result holds signed and
        // unsigned 32-bit members alike, so 4294967295 and -1894967296 can share one table.
        int64_t (*member)(const Group &);
        int64_t read;
        std::optional<int64_t> reset; // none where a constructed group has no such element
    };
    // Whole numbers wrap to the member's width: 70000 - 65536 = 4464 at 16 bits, 300 - 256 = 44 at
    // 8 bits, and -1 becomes 4294967295 at 32 unsigned bits. The signalled inactivity is four
    // times the given one, so 750 gives 3000, and 600000000 gives 2400000000, which wraps to
    // 2400000000 - 4294967296 = -1894967296. Booleans depend on the member: true reads as 1 for
    // multicastFailoverSecs but leaves the default for the txOptions priority.
    const Row rows[] = {
        {R"(,"txAudio":{})", [](const Group &g) -> int64_t { return g.txAudio.encoder; }, 21, 0},
        {R"(,"txAudio":5)", [](const Group &g) -> int64_t { return g.txAudio.encoder; }, 21, 0},
        {R"(,"txAudio":{"encoder":true})", [](const Group &g) -> int64_t { return g.txAudio.encoder; }, 21, 0},
        {R"(,"txAudio":{})", [](const Group &g) -> int64_t { return g.txAudio.framingMs; }, 60, 60},
        {R"(,"presence":{})", [](const Group &g) -> int64_t { return g.presence.format; }, 1, 0},
        {R"(,"presence":7)", [](const Group &g) -> int64_t { return g.presence.format; }, 1, 0},
        {R"(,"presence":7)", [](const Group &g) -> int64_t { return g.presence.intervalSecs; }, 30, 30},
        {R"(,"rangerPackets":{})", [](const Group &g) -> int64_t { return g.rangerPackets.hangTimerSecs; }, 11, -1},
        {R"(,"rangerPackets":{})", [](const Group &g) -> int64_t { return g.rangerPackets.count; }, 5, 5},
        {R"(,"rangerPackets":{"hangTimerSecs":0})",
         [](const Group &g) -> int64_t { return g.rangerPackets.hangTimerSecs; }, 0, -1},
        {R"(,"rtpProfile":{})", [](const Group &g) -> int64_t { return g.rtpProfile.jitterMinMs; }, 20, 100},
        {R"(,"rtpProfile":{"inboundProcessorInactivityMs":750})",
         [](const Group &g) -> int64_t { return g.rtpProfile.signalledInboundProcessorInactivityMs; }, 3000, 2000},
        {R"(,"rtpProfile":{"inboundProcessorInactivityMs":600000000})",
         [](const Group &g) -> int64_t { return g.rtpProfile.signalledInboundProcessorInactivityMs; }, -1894967296,
         2000},
        {R"(,"priorityTranslation":{"tx":{"address":"a","port":1},"priority":5})",
         [](const Group &g) -> int64_t { return g.priorityTranslation.priority; }, 0, 0},
        {R"(,"priorityTranslation":{"tx":{"address":"a","port":1},"priority":5})",
         [](const Group &g) -> int64_t { return g.priorityTranslation.tx.port; }, 0, 0},
        {R"(,"priorityTranslation":{"rx":{"port":9},"priority":5})",
         [](const Group &g) -> int64_t { return g.priorityTranslation.rx.port; }, 9, 0},
        {R"(,"priorityTranslation":{"rx":{"port":9},"priority":5})",
         [](const Group &g) -> int64_t { return g.priorityTranslation.priority; }, 0, 0},
        {R"(,"priorityTranslation":{"rx":{},"tx":{"port":8},"priority":5})",
         [](const Group &g) -> int64_t { return g.priorityTranslation.priority; }, 5, 0},
        {R"(,"defaultAudioPriority":{"tx":300})",
         [](const Group &g) -> int64_t { return g.defaultAudioPriority.tx; }, 44, 0},
        {R"(,"defaultAudioPriority":{"tx":256})",
         [](const Group &g) -> int64_t { return g.defaultAudioPriority.tx; }, 0, 0},
        {R"(,"bridgeTargetOutputDetail":{"mode":true})",
         [](const Group &g) -> int64_t { return g.bridgeTargetOutputDetail.mode; }, 0, 0},
        {R"(,"bridgeTargetOutputDetail":{"mode":2})",
         [](const Group &g) -> int64_t { return g.bridgeTargetOutputDetail.mode; }, 2, 0},
        {R"(,"blobRtpPayloadType":70000)", [](const Group &g) -> int64_t { return g.blobRtpPayloadType; }, 4464, 66},
        {R"(,"blobRtpPayloadType":"70")", [](const Group &g) -> int64_t { return g.blobRtpPayloadType; }, 66, 66},
        {R"(,"securityLevel":-1)", [](const Group &g) -> int64_t { return g.securityLevel; }, 4294967295, 0},
        {R"(,"securityLevel":-1.5)", [](const Group &g) -> int64_t { return g.securityLevel; }, 0, 0},
        {R"(,"rxCapture":{"maxMb":-1})", [](const Group &g) -> int64_t { return g.rxCapture.maxMb; }, 4294967295,
         10},
        {R"(,"gateIn":{"hangMs":-1})", [](const Group &g) -> int64_t { return g.gateIn.hangMs; }, 4294967295, 1500},
        {R"(,"multicastFailoverSecs":true)", [](const Group &g) -> int64_t { return g.multicastFailoverSecs; }, 1,
         10},
        {R"(,"stickyTidHangSecs":"5")", [](const Group &g) -> int64_t { return g.stickyTidHangSecs; }, 10, 10},
        {R"(,"txOptions":{"priority":true})", [](const Group &g) -> int64_t { return g.txOptions.priority; }, 3, 3},
        {R"(,"txOptions":{})", [](const Group &g) -> int64_t { return g.txOptions.ttl; }, 1, 1},
        {R"(,"ignoreSources":[{"nodeId":"x"},5])", [](const Group &g) -> int64_t { return g.ignoreSources.size(); },
         2, 0},
        {R"(,"inboundRtpPayloadTypeTranslations":{"external":96})",
         [](const Group &g) -> int64_t { return g.inboundRtpPayloadTypeTranslations.size(); }, 0, 0},
        {R"(,"specializerAffinities":[70000,2])",
         [](const Group &g) -> int64_t { return g.specializerAffinities.at(0); }, 4464, std::nullopt},
        {R"(,"specializerAffinities":[1,"2"])",
         [](const Group &g) -> int64_t { return g.specializerAffinities.size(); }, 0, 0},
        {R"(,"presenceGroupAffinities":["a",1])",
         [](const Group &g) -> int64_t { return g.presenceGroupAffinities.size(); }, 0, 0},
        {R"(,"inboundAliasGenerationPolicy":9)",
         [](const Group &g) -> int64_t { return g.inboundAliasGenerationPolicy; }, 9, 0},
    };
    const Group constructed;
    for (const Row &row : rows) {
        // Each extra part starts with a comma and continues the object left open here.
        const std::string text = std::string(R"({"type":1,"id":"g")") + row.extra + "}";
        const auto group = readText<Group>(text.c_str());
        EXPECT_EQ(row.member(group), row.read) << text;
        // A row without a reset value is skipped because at(0) would throw on the empty list of a
        // constructed group.
        if (row.reset) {
            EXPECT_EQ(row.member(constructed), *row.reset) << text;
        }
    }
}

// The -1 is written out in full, so the text stays distinct from one with an empty rangerPackets
// object, which would read as 11.
TEST(Group, AbsentRangerPacketsAreWrittenOff) {
    const auto group = readText<Group>(R"({"type":2,"id":"p"})");
    EXPECT_EQ(Json::parse(group.serialize())["rangerPackets"].dump(), R"({"count":5,"hangTimerSecs":-1})");
}

TEST(Group, FullGroupRoundTripsToTheSameText) {
    const std::string canonical = Json::parse(kFullGroupText).dump();
    Group group;
    ASSERT_TRUE(group.deserialize(kFullGroupText));
    EXPECT_EQ(group.serialize(), canonical);

    // A few values that only a wrong member type would change.
    EXPECT_EQ(group.rtpProfile.rtcpPresenceTimeoutMs, 60000);
    EXPECT_EQ(group.audio.outputGain, 7);
    // This is above 2147483647, so a signed 32-bit member would turn it negative.
    EXPECT_EQ(group.bridgeTargetOutputDetail.mixedStreamTxParams.txId, 4000000000u);
    EXPECT_EQ(group.zuvanpointCluster.zuvanpoints.size(), 2u);

    // Reading the group's own output into a second group shows that the written text is itself
    // complete input.
    Group again;
    ASSERT_TRUE(again.deserialize(group.serialize().c_str()));
    EXPECT_EQ(again.serialize(), canonical);
}

TEST(Group, CopyAndMoveCarryEveryMember) {
    Group original;
    ASSERT_TRUE(original.deserialize(kFullGroupText));
    // Neither this block nor resolvedCodecId has a key, so comparing texts would not notice if a
    // copy dropped them. They are set by hand and compared one by one.
    original.ignoreSources[0].parsedNodeId[15] = 7;
    original.txAudio.resolvedCodecId = 12;
    const std::string text = original.serialize();

    Group copy(original);
    EXPECT_EQ(copy.serialize(), text);
    EXPECT_TRUE(copy.rtpProfileGiven);
    EXPECT_EQ(copy.ignoreSources[0].parsedNodeId[15], 7);
    EXPECT_EQ(copy.txAudio.resolvedCodecId, 12);

    Group moved(std::move(copy));
    EXPECT_EQ(moved.serialize(), text);
    // The moved-from group is read on purpose: it keeps its attached document while its own
    // members have been handed over.
    EXPECT_FALSE(copy.attachedDocument().isNull()) << "the base part is copied by a move";
    EXPECT_TRUE(copy.id.empty());

    Group assigned;
    assigned = moved;
    EXPECT_EQ(assigned.serialize(), text);
    // The target already holds a full group, so this also covers replacing existing contents.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.serialize(), text);
}

TEST(Group, ClearKeepsTheBasePart) {
    Group group;
    ASSERT_TRUE(group.deserialize(kFullGroupText));
    group.clear();
    EXPECT_FALSE(group.rtpProfileGiven);
    EXPECT_EQ(group.txAudio.resolvedCodecId, 0);
    EXPECT_FALSE(group.attachedDocument().isNull());
    Group fresh;
    // Once the new group has the same document, equal texts show that clear returned every other
    // written member to its constructed value.
    fresh.attachedDocument() = group.attachedDocument();
    EXPECT_EQ(group.serialize(), fresh.serialize());
}

TEST(Group, RedactedTextHidesThePasswordAndKeysOnly) {
    auto group = readText<Group>(R"({"type":1,"id":"g","cryptoPassword":"0A0B",)"
                                 R"("zuvanpointCluster":{"zuvanpoints":[{"host":{},"certificateKey":"PRIVATE"}]}})");
    const std::string plain = group.serialize();
    // Ordinary serialization keeps the password in plain text; only serializeRedacted masks it.
    EXPECT_EQ(Json::parse(plain)["cryptoPassword"], "0A0B");
    const std::string redacted = serializeRedacted(group);
    const Json json = Json::parse(redacted);
    EXPECT_EQ(json["cryptoPassword"], "***");
    EXPECT_EQ(json["zuvanpointCluster"]["zuvanpoints"][0]["certificateKey"], "***");
    EXPECT_EQ(json["id"], "g");
    // Searching the whole text also catches a secret that turns up under some other key.
    EXPECT_EQ(redacted.find("0A0B"), std::string::npos);
    EXPECT_EQ(redacted.find("PRIVATE"), std::string::npos);

    // The mask replaces only a non-empty password, so redacted text still tells whether one is
    // set.
    group.cryptoPassword.clear();
    EXPECT_EQ(Json::parse(serializeRedacted(group))["cryptoPassword"], "") << "empty stays empty";
}

// One string that isn't valid UTF-8 costs the whole text, for redacted output too. The result is
// valid JSON, but a group can't be read back from it because type and id are missing.
TEST(Group, UnwritableStringGivesEmptyObject) {
    Group group;
    group.type = Group::gtAudio;
    group.name = "\xFF";
    EXPECT_EQ(group.serialize(), "{}");
    EXPECT_EQ(serializeRedacted(group), "{}");
}

} // namespace
} // namespace ConfigurationObjects
