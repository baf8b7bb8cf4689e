/*
 * Pins how the engine policy and its sections are read, defaulted and written. Most tests read a
 * small text and check members, because defaults depend on which keys or sections are present and
 * on the JSON type of each value. A second read must leave nothing behind from the first, and
 * written text must survive being read again. The built-in RTP map is checked both as a list of
 * entries and as JSON text that a policy can read. Wrongly typed values do not fail these reads;
 * they fall back or convert according to the member.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/engine_policy.h"
#include "config/json_binding.h"
#include "record_test_helpers.h"
#include "written_json.h"

namespace ConfigurationObjects {
namespace {

TEST(EnginePolicy, EmptyObjectIsWrittenWithThirteenKeys) {
    const auto policy = readText<EnginePolicy>("{}");
    const Json written = writtenJson(policy);
    EXPECT_EQ(keysOf(written),
              (std::vector<std::string>{"audio", "dataDirectory", "database", "discovery", "externalCodecs",
                                        "internals", "logging", "namedAudioDevices", "networking", "rtpMap",
                                        "security", "statusReport", "timelines"}));
    // Reading does not bring in the built-in map: a policy whose text names no rtpMap has an empty
    // one.
    EXPECT_EQ(written["rtpMap"], Json::array());
    EXPECT_EQ(written["externalCodecs"], Json::array());
    // Reading "{}" and constructing the record must agree, so an absent section equals a default
    // one.
    EXPECT_EQ(policy.serialize(), EnginePolicy().serialize());
    EXPECT_EQ(written["statusReport"],
              parsed(R"({"enabled":false,"fileName":"","includeMemoryDetail":false,"includeTaskQueueDetail":false,)"
                     R"("intervalSecs":60,"runCmd":""})"));
}

TEST(EnginePolicy, NetworkingReadDefaults) {
    struct Row {
        const char *text;
        int32_t jitterMinMs;
        int32_t multicastRejoinSecs;
        int32_t addressResolutionPolicy;
    };
    // jitterMinMs depends on presence: 100 when rtpProfile is absent, but 20 when it is there and
    // empty. Plain numbers accept a boolean, so multicastRejoinSecs true becomes 1, while the
    // string "30" is ignored and 8 stays. addressResolutionPolicy does not take a boolean and
    // stays 64, yet it keeps the numbers 5 and 46. A networking value of 7 or null reads like an
    // empty section.
    const Row rows[] = {
        {R"({"networking":{}})", 100, 8, 64},
        {R"({"networking":{"rtpProfile":{}}})", 20, 8, 64},
        {R"({"networking":{"multicastRejoinSecs":true}})", 100, 1, 64},
        {R"({"networking":{"multicastRejoinSecs":"30"}})", 100, 8, 64},
        {R"({"networking":{"multicastRejoinSecs":2}})", 100, 2, 64},
        {R"({"networking":{"addressResolutionPolicy":true}})", 100, 8, 64},
        {R"({"networking":{"addressResolutionPolicy":5}})", 100, 8, 5},
        {R"({"networking":{"addressResolutionPolicy":46}})", 100, 8, 46},
        {R"({"networking":7})", 100, 8, 64},
        {R"({"networking":null})", 100, 8, 64},
    };
    for (const Row &row : rows) {
        const auto policy = readText<EnginePolicy>(row.text);
        EXPECT_EQ(policy.networking.rtpProfile.jitterMinMs, row.jitterMinMs) << row.text;
        EXPECT_EQ(policy.networking.multicastRejoinSecs, row.multicastRejoinSecs) << row.text;
        EXPECT_EQ(policy.networking.addressResolutionPolicy, row.addressResolutionPolicy) << row.text;
        EXPECT_TRUE(policy.networking.requireMulticast) << row.text;
        EXPECT_EQ(policy.networking.zuvanpointRtTestIntervalMs, 60000) << row.text;
    }
    const auto streaming = readText<EnginePolicy>(R"({"networking":{"zpUdpStreaming":{"ttl":0,"priority":true}}})");
    // An explicit ttl of 0 is kept, in contrast to the SSDP port, where 0 means not given.
    EXPECT_EQ(streaming.networking.zpUdpStreaming.ttl, 0);
    EXPECT_EQ(streaming.networking.zpUdpStreaming.priority, priVoice);
    EXPECT_EQ(streaming.networking.zpUdpStreaming.keepaliveIntervalSecs, 15);

    EngineNetworkingZpUdpStreaming example;
    example.fillExample();
    EXPECT_FALSE(example.isExample());
}

TEST(EnginePolicy, RtpMapAndCodecLists) {
    struct Row {
        const char *text;
        size_t entries;
    };
    // Each array element yields an entry whatever its type, so {}, "x" and null give three entries
    // with both numbers at -1. An object in place of the array gives none.
    const Row rows[] = {
        {R"({"rtpMap":[1]})", 1},
        {R"({"rtpMap":[{"name":"ctOpus8000"}]})", 1},
        {R"({"rtpMap":{}})", 0},
        {R"({"rtpMap":[{},"x",null]})", 3},
    };
    for (const Row &row : rows) {
        const auto policy = readText<EnginePolicy>(row.text);
        // Must stop the test on a mismatch: the loop below would pass without checking anything if
        // the list came back empty.
        ASSERT_EQ(policy.rtpMap.size(), row.entries) << row.text;
        for (const RtpMapEntry &entry : policy.rtpMap) {
            EXPECT_EQ(entry.tavrixType, -1) << row.text;
            EXPECT_EQ(entry.rtpPayloadType, -1) << row.text;
        }
    }
    // The name is stored as read and not looked up in the built-in map, where ctOpus8000 has type
    // 21 and payload type 118; both numbers stayed -1 above.
    EXPECT_EQ(readText<EnginePolicy>(R"({"rtpMap":[{"name":"ctOpus8000"}]})").rtpMap[0].name, "ctOpus8000");

    const auto codecs =
        readText<EnginePolicy>(R"({"externalCodecs":[{"name":"c","file":"/lib/c.so","configuration":{"a":1}},{}]})");
    ASSERT_EQ(codecs.externalCodecs.size(), 2u);
    EXPECT_EQ(codecs.externalCodecs[0].file, "/lib/c.so");
    // configuration holds arbitrary JSON, so a missing one is a JSON null and not an empty object.
    EXPECT_TRUE(codecs.externalCodecs[1].configuration.isNull());
}

TEST(EnginePolicy, SecondReadResetsWhatItDoesNotName) {
    // The first text names all thirteen top-level keys, so a member that the second read fails to
    // reset can show up in the comparison.
    EnginePolicy policy = readText<EnginePolicy>(
        R"({"dataDirectory":"/d","security":{"caCertificates":["a"]},"networking":{"defaultNic":"eth1"},)"
        R"("audio":{"enabled":false},"discovery":{"trellisware":{"enabled":true}},"logging":{"maxLevel":1},)"
        R"("internals":{"maxTxSecs":5},"timelines":{"enabled":false},"database":{"type":2},)"
        R"("namedAudioDevices":{"inputs":[{"id":"x"}]},"externalCodecs":[{}],"rtpMap":[{}],)"
        R"("statusReport":{"enabled":true}})");
    ASSERT_TRUE(policy.deserialize(R"({"logging":{"enableSyslog":true}})"));
    // Comparing with a fresh read covers the written sections in one go. It also reaches inside
    // logging: the second text names that section but not maxLevel, so the earlier 1 must not
    // remain.
    EXPECT_EQ(policy.serialize(), readText<EnginePolicy>(R"({"logging":{"enableSyslog":true}})").serialize());
    EXPECT_TRUE(policy.logging.enableSyslog);
    EXPECT_FALSE(policy.discovery.trellisware.enabled);
}

TEST(EnginePolicy, SecuritySection) {
    const auto mixed = readText<EnginePolicy>(R"({"security":{"caCertificates":["a",2]}})");
    // One element that is not a string empties the whole list, so "a" is lost along with 2. This
    // is stricter than rtpMap, where an odd element becomes a default entry.
    EXPECT_TRUE(mixed.security.caCertificates.empty());
    EXPECT_TRUE(mixed.security.useOsTrustStore);
    const auto full = readText<EnginePolicy>(
        R"({"security":{"certificate":{"certificate":"C"},"caCertificates":["a","b"],"useOsTrustStore":false}})");
    EXPECT_EQ(full.security.certificate.certificate, "C");
    EXPECT_EQ(full.security.certificate.key, "");
    EXPECT_EQ(full.security.caCertificates, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(full.security.useOsTrustStore);
}

TEST(EnginePolicy, FullPolicyRoundTrips) {
    // SSDP and SAP addresses are given: the reader fills in empty ones, so a
    // record that never read them does not come back the same.
    EnginePolicy policy;
    // Added by hand because a constructed policy has an empty map; without it the sample would not
    // exercise the entries.
    policy.rtpMap = builtInRtpMap();
    policy.discovery.ssdp.address.address = "239.255.255.250";
    policy.discovery.ssdp.address.port = 1900;
    policy.discovery.sap.address.address = "224.2.127.254";
    policy.discovery.sap.address.port = 9875;
    const std::string sample = policy.serialize();
    // This text leaves the SSDP and SAP addresses out, so the reader fills them in on the first
    // read and the written form then carries them.
    const std::string written = expectStableRoundTrip<EnginePolicy>(
        R"({"dataDirectory":"/d/${node_id}","security":{"certificate":{"certificate":"C","key":"K"},)"
        R"("caCertificates":["a"],"useOsTrustStore":false},"networking":{"defaultNic":"eth0","multicastRejoinSecs":3,)"
        R"("zuvanpointRtTestIntervalMs":1,"logRtpJitterBufferStats":true,"preventMulticastFailover":true,)"
        R"("zpUdpStreaming":{"enabled":true,"port":5000,"keepaliveIntervalSecs":99,"priority":1,"ttl":300},)"
        R"("rtpProfile":{"jitterMinMs":40},"addressResolutionPolicy":4,"requireMulticast":false},)"
        R"("audio":{"internalRate":44100,"denoiser":{"mix":0.25}},"discovery":{"ssdp":{"enabled":true},"sap":{}},)"
        R"("logging":{"maxLevel":2,"enableSyslog":true},"internals":{"zpClusterStrategy":1},)"
        R"("timelines":{"maxMemMb":5},"database":{"type":1,"fixedFileName":"f"},)"
        R"("namedAudioDevices":{"outputs":[{"id":"o","isDefault":true}]},)"
        R"("externalCodecs":[{"name":"c","file":"f","configuration":[1]}],"rtpMap":[{"name":"n","tavrixType":5}],)"
        R"("statusReport":{"enabled":true,"runCmd":"r ${fn}"}})");
    // Makes sure a value from the input really reached the output; a stable text alone could also
    // come from a value that is dropped every time.
    EXPECT_NE(written.find(R"("port":5000)"), std::string::npos);
    expectStableRoundTrip<EnginePolicy>(sample.c_str());
}

TEST(BuiltInRtpMap, ThirtyFiveEntriesInOrder) {
    const std::vector<RtpMapEntry> map = builtInRtpMap();
    ASSERT_EQ(map.size(), 35u);
    EXPECT_EQ(serializeRecord(map.front()), R"({"name":"ctG711ulaw","rtpPayloadType":0,"tavrixType":1})");
    EXPECT_EQ(serializeRecord(map.back()), R"({"name":"ctCvsd","rtpPayloadType":98,"tavrixType":60})");

    struct Row {
        int32_t type;
        const char *name;
        int32_t payloadType;
    };
    // Payload types are shared within a codec family: ctAmrNb4750 and ctAmrNb12200 both use 122,
    // and the ctOpus rows all use 118. The ctMelpe rows differ, with 79, 78 and 77, so a payload
    // type does not identify an entry in general.
    const Row rows[] = {
        {2, "ctG711alaw", 8},     {3, "ctGsm610", 3},      {4, "ctG729a", 18},        {5, "ctPcm", 99},
        {10, "ctAmrNb4750", 122}, {17, "ctAmrNb12200", 122}, {20, "ctOpus6000", 118}, {21, "ctOpus8000", 118},
        {29, "ctOpus24000", 118}, {30, "ctSpxNb2150", 97}, {37, "ctSpxNb24600", 97}, {50, "ctMelpe600", 79},
        {51, "ctMelpe1200", 78},  {52, "ctMelpe2400", 77},
    };
    for (const Row &row : rows) {
        // Without this flag a type missing from the map would pass unnoticed, since the checks run
        // only on a match.
        bool found = false;
        for (const RtpMapEntry &entry : map) {
            if (entry.tavrixType == row.type) {
                EXPECT_EQ(entry.name, row.name);
                EXPECT_EQ(entry.rtpPayloadType, row.payloadType) << row.name;
                found = true;
            }
        }
        EXPECT_TRUE(found) << row.name;
    }

    std::set<int32_t> types;
    std::set<std::string> names;
    // Starting at 0 makes the first entry prove its type is positive. The strict comparison then
    // requires ascending order, so inserting an entry out of place fails here.
    int32_t previous = 0;
    for (const RtpMapEntry &entry : map) {
        EXPECT_GT(entry.tavrixType, previous) << entry.name;
        previous = entry.tavrixType;
        types.insert(entry.tavrixType);
        names.insert(entry.name);
    }
    EXPECT_EQ(types.size(), 35u);
    // Names must be unique as well. No such check exists for payload types, because several
    // entries share one.
    EXPECT_EQ(names.size(), 35u);

    // The text is an "rtpMap" as it stands: a policy reads it to the same entries.
    const auto policy = readText<EnginePolicy>((std::string(R"({"rtpMap":)") + kBuiltInRtpMapJson + "}").c_str());
    // kBuiltInRtpMapJson is spliced in as raw text, so it has to be a complete JSON array.
    // Comparing trees ignores differences in spacing.
    EXPECT_EQ(writtenJson(policy)["rtpMap"], Json(map));
}

// The raw query bounds survive a write and a read (the C interface and the
// daemon write the policy again before the engine reads it), and a section
// that does not set them is written as before.
TEST(EnginePolicyTimelines, RawQueryBoundsAreWrittenWhenSet) {
    const auto set = readText<EnginePolicyTimelines>(
        R"({"rawQueryBudgetMs":100,"rawQueryMaxRows":5,"rawQueryMaxResultBytes":2000,"rawQueryMemoryCeilingBytes":640000})");
    const auto reread = readText<EnginePolicyTimelines>(writtenJson(set).dump().c_str());
    EXPECT_EQ(reread.rawQueryBudgetMs, 100);
    EXPECT_EQ(reread.rawQueryMaxRows, 5);
    EXPECT_EQ(reread.rawQueryMaxResultBytes, 2000);
    EXPECT_EQ(reread.rawQueryMemoryCeilingBytes, 640000);
    // Checks that the keys are absent, not that they hold zero, so a section without bounds gains
    // no new keys when it is written again.
    const Json unset = writtenJson(readText<EnginePolicyTimelines>("{}"));
    for (const char *key : {"rawQueryBudgetMs", "rawQueryMaxRows", "rawQueryMaxResultBytes", "rawQueryMemoryCeilingBytes"}) {
        EXPECT_FALSE(unset.contains(key)) << key;
    }
}

TEST(EnginePolicyTimelines, BudgetsDefaultToTheStorageBudgetReadBeforeThem) {
    // Only the storage budget is given, and the memory, audio event memory and disk budgets all
    // take its 200.
    EnginePolicyTimelines timelines = readText<EnginePolicyTimelines>(R"({"maxStorageMb":200})");
    EXPECT_EQ(timelines.maxMemMb, 200);
    EXPECT_EQ(timelines.maxAudioEventMemMb, 200);
    EXPECT_EQ(timelines.maxDiskMb, 200);
    const Json written = writtenJson(timelines);
    // maxStorageMb is read but not written. The three budgets derived from it are written, so the
    // limits themselves are not lost.
    EXPECT_FALSE(written.contains("maxStorageMb"));
    // The twelve keys leave out maxStorageMb and the four raw query bounds, which were not set.
    EXPECT_EQ(written.size(), 12u);

    const auto reread = readText<EnginePolicyTimelines>(written.dump().c_str());
    // With its key gone, maxStorageMb returns to 1024, but the budgets stay at 200 because their
    // own keys are now in the text and take precedence over the fallback.
    EXPECT_EQ(reread.maxStorageMb, 1024);
    EXPECT_EQ(reread.maxMemMb, 200);
    EXPECT_EQ(reread.maxAudioEventMemMb, 200);
    EXPECT_EQ(reread.maxDiskMb, 200);

    // The fallback is a chain: audio event memory follows maxMemMb and becomes 50, while disk
    // follows maxStorageMb and stays 200. Reading these keys in another order would break it.
    const auto memory = readText<EnginePolicyTimelines>(R"({"maxStorageMb":200,"maxMemMb":50})");
    EXPECT_EQ(memory.maxAudioEventMemMb, 50);
    EXPECT_EQ(memory.maxDiskMb, 200);
    // The string "50" is not converted, so maxMemMb falls back to the storage budget as if it were
    // missing.
    const auto refused = readText<EnginePolicyTimelines>(R"({"maxStorageMb":200,"maxMemMb":"50"})");
    EXPECT_EQ(refused.maxMemMb, 200);

    const auto defaults = readText<EnginePolicyTimelines>(R"({"security":{"key":"k"}})");
    EXPECT_TRUE(defaults.enabled);
    // 2592000 seconds is 30 days, from 30 times 86400.
    EXPECT_EQ(defaults.maxEventAgeSecs, 2592000);
    EXPECT_EQ(defaults.maxEvents, 1000);
    EXPECT_EQ(defaults.groomingIntervalSecs, 1800);
    EXPECT_EQ(defaults.autosaveIntervalSecs, 5);
    EXPECT_EQ(defaults.security.key, "k");
}

TEST(EnginePolicyInternals, PacingLanes) {
    const auto internals = readText<EnginePolicyInternals>(R"({"apiCallPacing":{"topology":{"intervalMs":100}}})");
    EXPECT_EQ(internals.apiCallPacing.topology.intervalMs, 100);
    // Lanes default key by key: setting the topology interval leaves its queue depth at 512, and
    // the other two lanes keep interval 0.
    EXPECT_EQ(internals.apiCallPacing.topology.maxQueueDepth, 512u);
    for (const ApiCallPacingLaneSettings *lane :
         {&internals.apiCallPacing.transmission, &internals.apiCallPacing.configuration}) {
        EXPECT_EQ(lane->intervalMs, 0);
        EXPECT_EQ(lane->maxQueueDepth, 512u);
    }
    EXPECT_EQ(internals.maxTxSecs, 30);
    EXPECT_EQ(internals.rtpExpirationCheckIntervalMs, 250);
    EXPECT_EQ(internals.delayedMicrophoneClosureSecs, 15);
    EXPECT_EQ(internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(internals.uriStreamingIntervalMs, 60);
    EXPECT_EQ(internals.zpClusterRolloverSecs, 10);
    EXPECT_EQ(internals.stickyTidHangSecs, 10);

    const auto deep = readText<EnginePolicyInternals>(R"({"apiCallPacing":{"configuration":{"maxQueueDepth":-1}}})");
    // maxQueueDepth is unsigned, so -1 wraps to 4294967295, which is 2 to the power 32 minus 1. It
    // is also written in that form, so the original -1 does not come back.
    EXPECT_EQ(deep.apiCallPacing.configuration.maxQueueDepth, 4294967295u);
    EXPECT_NE(serializeRecord(deep).find(R"("maxQueueDepth":4294967295)"), std::string::npos);

    // The copy brings along the wrapped depth in the configuration lane, and topology gets a 9, so
    // two lanes differ from the defaults before fillExample(). Afterwards both must be back, which
    // shows that it resets the record instead of only adding to it.
    ApiCallPacingSettings pacing = deep.apiCallPacing;
    pacing.topology.intervalMs = 9;
    pacing.fillExample();
    EXPECT_EQ(serializeRecord(pacing), serializeRecord(ApiCallPacingSettings()));
    EXPECT_FALSE(pacing.isExample());
    // A boolean is not taken as a strategy number: the result is 0, where a plain integer member
    // would have become 1.
    EXPECT_EQ(readText<EnginePolicyInternals>(R"({"zpClusterStrategy":true})").zpClusterStrategy, 0);
}

TEST(EnginePolicySections, LoggingDatabaseAndStatusReport) {
    // The number 1 does not switch on a boolean member, and a fraction is cut off, not rounded:
    // 2.7 gives 2.
    const auto logging = readText<EnginePolicyLogging>(R"({"enableSyslog":1,"maxLevel":2.7})");
    EXPECT_FALSE(logging.enableSyslog);
    EXPECT_EQ(logging.maxLevel, 2);
    // As with the cluster strategy, true does not select a database type, whereas the number 2
    // does.
    EXPECT_EQ(readText<EnginePolicyDatabase>(R"({"type":true})").type, EnginePolicyDatabase::dbtStandardMemory);
    EXPECT_EQ(readText<EnginePolicyDatabase>(R"({"type":2})").type, EnginePolicyDatabase::dbtFixedFile);
    // intervalSecs is a plain number, so false converts to 0 and does not fall back to the default
    // of 60. The text member fileName refuses the 5 and stays empty.
    const auto report = readText<EngineStatusReportConfiguration>(R"({"fileName":5,"intervalSecs":false})");
    EXPECT_EQ(report.fileName, "");
    EXPECT_EQ(report.intervalSecs, 0);
}

} // namespace
} // namespace ConfigurationObjects
