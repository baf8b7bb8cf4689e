/*
 * The node settings of the service configuration are read from several accepted document shapes,
 * and the tests check which nodes result, with which defaults, and how they are written. readRoot
 * hands a whole root to the reader, while readText reads a single node or election configuration
 * on its own. The root decides where nodes come from, each node then reads its sections, and its
 * stateMachine section holds the election values. Several tests read twice into one object,
 * because a second read must not keep values of the first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_binding.h"
#include "config/nsm_settings.h"
#include "record_test_helpers.h"
#include "written_json.h"

namespace ConfigurationObjects {
namespace {

// The reader takes the root of the service configuration document.
NsmSettings readRoot(const char *root) {
    // The outcome of from_json is not looked at, so a root of an unfit shape, such as an array,
    // shows up as an empty node list.
    NsmSettings settings;
    from_json(parsed(root), settings);
    return settings;
}

TEST(NsmSettings, NodeShapes) {
    struct Row {
        const char *root;
        std::vector<std::string> nodeIds;
    };
    // The sources are tried in order. When "nsm" is an object it decides alone: without a "nodes"
    // array there are no nodes, even if "nsmNodes" or "nsmNode" is given. When it is absent or of
    // another type, an "nsmNodes" array is used, and failing that a single "nsmNode" object. That
    // object must hold a node key such as "cot" or "scripts", or a networking address; an id with
    // a tokenStart is not enough and gives no node.
    const Row rows[] = {
        {R"({})", {}},
        {R"([{"id":"a"}])", {}},
        {R"({"nsm":{"statusReport":{}},"nsmNodes":[{"id":"a"}],"nsmNode":{"id":"b","cot":{}}})", {}},
        {R"({"nsm":{"nodes":[{"id":"a"},{}]}})", {"a", ""}},
        {R"({"nsm":{"nodes":{"id":"a"}},"nsmNodes":[{"id":"b"}]})", {}},
        {R"({"nsm":[1],"nsmNodes":[{"id":"b"}]})", {"b"}},
        {R"({"nsm":"x","nsmNode":{"id":"c","cot":{}}})", {"c"}},
        {R"({"nsm":null,"nsmNodes":{},"nsmNode":{"id":"c","scripts":{}}})", {"c"}},
        {R"({"nsmNodes":[{}]})", {""}},
        {R"({"nsmNodes":[5,"x"]})", {"", ""}},
        {R"({"nsmNode":{}})", {}},
        {R"({"nsmNode":{"id":"a","tokenStart":5}})", {}},
        {R"({"nsmNode":{"networking":{"address":"239.1.2.3"}}})", {""}},
        {R"({"nsmNode":[{"id":"a","cot":{}}]})", {}},
    };
    for (const Row &row : rows) {
        const NsmSettings settings = readRoot(row.root);
        // Comparing the ids checks count and order together. An empty id stands for a node that
        // gave none, which includes array elements that are not objects, such as 5 or "x": they
        // become default nodes and are not dropped.
        std::vector<std::string> ids;
        for (const NsmNode &node : settings.nodes) {
            ids.push_back(node.id);
        }
        EXPECT_EQ(ids, row.nodeIds) << row.root;
    }
    // The status report of the settings is read from inside "nsm". Beside "nsmNodes" at the root
    // it has no effect.
    EXPECT_TRUE(readRoot(R"({"nsm":{"statusReport":{"enabled":true}},"nsmNodes":[{}]})").statusReport.enabled);
    EXPECT_FALSE(readRoot(R"({"nsmNodes":[{}],"statusReport":{"enabled":true}})").statusReport.enabled);
}

TEST(NsmSettings, SingleObjectWithoutNodeKeysIsAnElectionConfiguration) {
    // No key here marks a whole node, but the networking address is present, so the object is read
    // into the stateMachine of an otherwise default node. That is why "a" arrives in
    // stateMachine.id and node.id stays empty.
    const NsmSettings settings =
        readRoot(R"({"nsmNode":{"id":"a","tokenStart":5,"networking":{"address":"239.1.2.3"}}})");
    ASSERT_EQ(settings.nodes.size(), 1u);
    const NsmNode &node = settings.nodes[0];
    EXPECT_EQ(node.id, "");
    EXPECT_EQ(node.stateMachine.id, "a");
    EXPECT_EQ(node.stateMachine.tokenStart, 5);
    EXPECT_EQ(node.stateMachine.networking.port, 8513);
    // The placeholder ${id} is held as written; reading does not fill it in.
    EXPECT_EQ(node.configurationCheckSignalName, "zvt.7b392d1.${id}");

    // One node key, multicastInterfaceName, turns the same shape into a whole node. The id now
    // belongs to the node, and tokenStart 5 is not read at that level, so the state machine keeps
    // its default of 1000000.
    const NsmSettings whole = readRoot(R"({"nsmNode":{"id":"a","multicastInterfaceName":"eth0","tokenStart":5}})");
    ASSERT_EQ(whole.nodes.size(), 1u);
    EXPECT_EQ(whole.nodes[0].id, "a");
    EXPECT_EQ(whole.nodes[0].stateMachine.tokenStart, 1000000);
}

TEST(NsmSettings, ReadAgainEmptiesTheNodes) {
    NsmSettings settings = readRoot(R"({"nsmNodes":[{"id":"a"}],"nsm":{"statusReport":{"enabled":true}}})");
    // The second read replaces the list, so there is one node and not two. An empty root then
    // clears the rest as well, until the object is written just like a new one.
    from_json(parsed(R"({"nsmNodes":[{"id":"a"}]})"), settings);
    EXPECT_EQ(settings.nodes.size(), 1u);
    from_json(parsed("{}"), settings);
    EXPECT_TRUE(settings.nodes.empty());
    EXPECT_EQ(serializeRecord(settings), serializeRecord(NsmSettings()));
}

TEST(NsmNode, WrittenWithTwentyThreeKeysNeverDomainName) {
    // domainName is accepted when reading, as another source for domainId, but the writer puts out
    // domainId alone.
    const NsmSettings settings = readRoot(R"({"nsmNodes":[{"id":"a","domainName":"d"}]})");
    const Json written = writtenJson(settings);
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"nodes", "statusReport"}));
    const Json &node = written["nodes"][0];
    // The key list is compared exactly, so a key added to the writer has to be added here at its
    // alphabetical place.
    EXPECT_EQ(keysOf(node),
              (std::vector<std::string>{"activeHealthCheck", "configurationCheckSignalName", "cot", "dashboardToken",
                                        "defaultPriority", "domainId", "electionGate", "fipsCrypto", "fixedToken", "id",
                                        "ipFamily", "logging", "multicastInterfaceName", "name", "periodics", "rxCapture",
                                        "scripts", "stateMachine", "statusReport", "statusUpload", "tuning", "txCapture",
                                        "watchdog"}));
    EXPECT_EQ(node["domainId"], "d");
    EXPECT_EQ(node["ipFamily"], 4);
    EXPECT_EQ(node["fixedToken"], -1);
}

TEST(NsmNode, DomainAndScalarDefaults) {
    struct Row {
        const char *node;
        const char *domainId;
    };
    // domainName counts when domainId is absent, empty or not a string; a domainId with text wins.
    // A domainName that is no string is ignored too, which leaves the result empty.
    const Row rows[] = {
        {R"({"domainName":"d"})", "d"},
        {R"({"domainId":"x","domainName":"d"})", "x"},
        {R"({"domainId":"","domainName":"d"})", "d"},
        {R"({"domainId":5,"domainName":"d"})", "d"},
        {R"({"domainName":7})", ""},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(readText<NsmNode>(row.node).domainId, row.domainId) << row.node;
    }
    // Each wrong type has its own outcome: ipFamily ignores a boolean and stays IPv4,
    // defaultPriority drops the fraction of 2.5, and dashboardToken stays false because 1 is not a
    // boolean.
    const auto node = readText<NsmNode>(R"({"ipFamily":true,"defaultPriority":2.5,"dashboardToken":1})");
    EXPECT_EQ(node.ipFamily, NsmNode::ipfIpv4);
    EXPECT_EQ(node.fixedToken, -1);
    EXPECT_EQ(node.defaultPriority, 2);
    EXPECT_FALSE(node.dashboardToken);
    EXPECT_EQ(node.configurationCheckSignalName, "zvt.7b392d1.${id}");
    EXPECT_EQ(readText<NsmNode>(R"({"ipFamily":6})").ipFamily, NsmNode::ipfIpv6);
}

TEST(NsmNode, FullNodeRoundTrips) {
    // Values are chosen away from the defaults, such as false for failClosed and onStateChange,
    // which default to true. A key lost on the way then cannot hide behind its default. A new node
    // key belongs in this text too.
    expectFaithfulRoundTrip<NsmNode>(
        R"({"fipsCrypto":{"enabled":true},"watchdog":{"intervalMs":7},"id":"n","name":"Node","domainId":"d",)"
        R"("ipFamily":6,"multicastInterfaceName":"eth0","stateMachine":{"id":"sm","favorUptime":true,)"
        R"("networking":{"address":"239.0.0.1","port":1,"ttl":2,"priority":1,"txOversend":3,)"
        R"("rxImpairment":{"jitterMs":1},"txImpairment":{"lossPercentage":2},"cryptoPassword":"pw",)"
        R"("maxUdpPayloadBytes":900},"resources":[{"id":"r","priority":1}],"tokenStart":1,"tokenEnd":2,)"
        R"("intervalSecs":3,"transitionSecsFactor":4,"internalMultiplier":5,"goingActiveRandomDelayMs":6,)"
        R"("logCommandOutput":true},"defaultPriority":9,"fixedToken":10,"dashboardToken":true,)"
        R"("scripts":{"onIdle":"a","beforeGoingActive":"b","onGoingActive":"c","beforeActive":"d","onActive":"e",)"
        R"("inDashboard":"f","onStatusReport":"g"},"logging":{"level":1,"dashboard":true,"logCommandOutput":true,)"
        R"("logResourceStates":true},"cot":{"useCot":true,"uid":"u","type":"t","how":"h","lat":"1","lon":"2",)"
        R"("ce":"3","hae":"4","le":"5","callsign":"c","detailJson":"{}","announceWhenIdle":true,)"
        R"("idleIntervalSecs":9,"locationPoll":{"enabled":true,"runCmd":"gps","intervalSecs":4,"failClosed":false}},)"
        R"("periodics":[{"id":"p","intervalSecs":5,"command":"x"}],"electionGate":{"enabled":true,"runCmd":"g",)"
        R"("intervalSecs":1,"failClosed":false},"activeHealthCheck":{"enabled":true,"runCmd":"h","intervalSecs":2,)"
        R"("unhealthyGraceMs":3,"releaseCooldownSecs":4,"failClosed":false},"statusReport":{"fileName":"f",)"
        R"("intervalSecs":1,"enabled":true,"runCmd":"r","includeResourceDetail":true,"immediate":{"enabled":true,)"
        R"("minIntervalSecs":1,"onStateChange":false,"onOwnerChange":false}},"statusUpload":{"baseUrl":"u"},)"
        R"("configurationCheckSignalName":"sig","rxCapture":{"enabled":true},"txCapture":{"maxMb":1},)"
        R"("tuning":{"maxActiveRtpProcessors":3}})");
}

TEST(NsmConfiguration, ElectionDefaultsAndNetworking) {
    const auto empty = readText<NsmConfiguration>("{}");
    EXPECT_TRUE(empty.resources.empty());
    EXPECT_EQ(empty.tokenStart, 1000000);
    EXPECT_EQ(empty.tokenEnd, 2000000);
    EXPECT_EQ(empty.intervalSecs, 1);
    EXPECT_EQ(empty.transitionSecsFactor, 3);
    EXPECT_EQ(empty.internalMultiplier, 1);
    EXPECT_EQ(empty.goingActiveRandomDelayMs, 500);
    // Port 0 applies only while the networking key is absent. The table below shows 8513 as soon
    // as the key is present, even when it holds {} or 7.
    EXPECT_EQ(empty.networking.port, 0);
    EXPECT_EQ(empty.networking.ttl, 1);
    EXPECT_EQ(empty.networking.priority, priVoice);
    EXPECT_EQ(empty.networking.txOversend, 0);
    EXPECT_EQ(empty.networking.maxUdpPayloadBytes, 800);

    struct Row {
        const char *text;
        int32_t port;
        int32_t priority;
    };
    // A port given as a string is not converted, and priority true falls back to 3, as a boolean
    // is no number for this key. Only real numbers, 9000 and 7, replace the defaults.
    const Row rows[] = {
        {R"({"networking":{}})", 8513, 3},         {R"({"networking":{"port":"9000"}})", 8513, 3},
        {R"({"networking":{"port":9000}})", 9000, 3}, {R"({"networking":7})", 8513, 3},
        {R"({"networking":{"priority":true}})", 8513, 3}, {R"({"networking":{"priority":7}})", 8513, 7},
    };
    for (const Row &row : rows) {
        const auto election = readText<NsmConfiguration>(row.text);
        EXPECT_EQ(election.networking.port, row.port) << row.text;
        EXPECT_EQ(election.networking.priority, row.priority) << row.text;
    }
    // The token keys are more lenient than priority: 5.7 loses its fraction, and true becomes 1
    // where priority would use its default.
    const auto odd = readText<NsmConfiguration>(R"({"tokenStart":5.7,"tokenEnd":true})");
    EXPECT_EQ(odd.tokenStart, 5);
    EXPECT_EQ(odd.tokenEnd, 1);

    // Setting the address alone still writes the networking section in full, with nine keys, and
    // the address survives being read again.
    NsmConfiguration addressed;
    addressed.networking.address = "239.9.9.9";
    const Json written = writtenJson(addressed);
    EXPECT_EQ(written["networking"].size(), 9u);
    EXPECT_EQ(readText<NsmConfiguration>(written.dump().c_str()).networking.address, "239.9.9.9");
}

TEST(NsmConfiguration, ResourcesKeepOnlyObjectsWithAnId) {
    // Two of five elements remain. A resource without an id, with an empty id or that is no object
    // is dropped without failing the read, unlike nodes and periodics, where an unfit element
    // becomes a default entry. A priority that is not given is -1.
    NsmConfiguration election = readText<NsmConfiguration>(
        R"({"resources":[{"id":"r1"},{"priority":5},"r2",{"id":"","priority":2},{"id":"r3","priority":4}]})");
    ASSERT_EQ(election.resources.size(), 2u);
    EXPECT_EQ(election.resources[0].id, "r1");
    EXPECT_EQ(election.resources[0].priority, -1);
    EXPECT_EQ(election.resources[1].id, "r3");
    EXPECT_EQ(election.resources[1].priority, 4);
    EXPECT_EQ(writtenJson(election)["resources"], parsed(R"([{"id":"r1","priority":-1},{"id":"r3","priority":4}])"));

    // A value that is not an array empties the list, and so does an absent key. An entry is added
    // between the two reads, since otherwise the second check would pass on a list that was empty
    // already.
    ASSERT_TRUE(deserializeRecord(R"({"resources":{}})", election));
    EXPECT_TRUE(election.resources.empty());
    election.resources.emplace_back();
    ASSERT_TRUE(deserializeRecord("{}", election));
    EXPECT_TRUE(election.resources.empty());
}

TEST(NsmNodeSettings, SectionsResetWhenTheirKeyIsPresent) {
    NsmNode node = readText<NsmNode>(
        R"({"electionGate":{"enabled":true,"runCmd":"g","intervalSecs":9,"failClosed":false},)"
        R"("cot":{"locationPoll":{"intervalSecs":1,"failClosed":false}}})");
    // Both sections are present again, so each starts from its defaults before its keys are read.
    // This reaches inward: locationPoll is absent from the new "cot", and its interval goes from 1
    // back to 10 and failClosed back to true.
    ASSERT_TRUE(deserializeRecord(R"({"electionGate":{},"cot":{"useCot":true}})", node));
    EXPECT_FALSE(node.electionGate.enabled);
    EXPECT_EQ(node.electionGate.runCmd, "");
    EXPECT_EQ(node.electionGate.intervalSecs, 2);
    EXPECT_TRUE(node.electionGate.failClosed);
    EXPECT_EQ(node.cot.locationPoll.intervalSecs, 10);
    EXPECT_TRUE(node.cot.locationPoll.failClosed);
    EXPECT_EQ(node.cot.idleIntervalSecs, 30);

    // A 0 is not a boolean, so failClosed keeps its default of true.
    EXPECT_TRUE(readText<NsmNode>(R"({"electionGate":{"failClosed":0}})").electionGate.failClosed);
    // Interval defaults belong to the section and not to a shared value: 5 for the health check,
    // against 2 for the election gate, 10 for the location poll and 60 for the status report.
    const auto health = readText<NsmNode>(R"({"activeHealthCheck":{"enabled":true}})").activeHealthCheck;
    EXPECT_EQ(health.intervalSecs, 5);
    EXPECT_EQ(health.unhealthyGraceMs, 5000);
    EXPECT_EQ(health.releaseCooldownSecs, 30);
    EXPECT_TRUE(health.failClosed);
    // The nested immediate section is not given, yet it has its defaults: switched off, but with
    // both of its triggers on.
    const auto report = readText<NsmNode>(R"({"statusReport":{"enabled":true}})").statusReport;
    EXPECT_EQ(report.intervalSecs, 60);
    EXPECT_FALSE(report.immediate.enabled);
    EXPECT_EQ(report.immediate.minIntervalSecs, 3);
    EXPECT_TRUE(report.immediate.onStateChange);
    EXPECT_TRUE(report.immediate.onOwnerChange);
    const auto logging = readText<NsmNode>(R"({"logging":{"level":4}})").logging;
    EXPECT_EQ(logging.level, 4);
    EXPECT_FALSE(logging.dashboard || logging.logCommandOutput || logging.logResourceStates);
    EXPECT_EQ(readText<NsmNode>(R"({"logging":{}})").logging.level, 3);
}

TEST(NsmNodeSettings, Periodics) {
    // The element 5 becomes a default entry, so the list keeps its length and "x" stays at index
    // 1. An object in place of the array gives an empty list.
    const auto node = readText<NsmNode>(R"({"periodics":[5,{"command":"x"}]})");
    ASSERT_EQ(node.periodics.size(), 2u);
    EXPECT_EQ(node.periodics[0].intervalSecs, 1);
    EXPECT_EQ(node.periodics[0].command, "");
    EXPECT_EQ(node.periodics[1].id, "");
    EXPECT_EQ(node.periodics[1].intervalSecs, 1);
    EXPECT_EQ(node.periodics[1].command, "x");
    EXPECT_TRUE(readText<NsmNode>(R"({"periodics":{}})").periodics.empty());
}

TEST(NsmNodeSettings, GateAndLocationPollAreWrittenAlike) {
    NsmNodeElectionGateSettings gate;
    NsmNodeCotLocationPollSettings poll;
    // The two types are separate but must write the same text, so key names, order and value forms
    // all have to agree. A key added to just one of them breaks the comparison.
    gate.enabled = poll.enabled = true;
    gate.runCmd = poll.runCmd = "cmd";
    gate.intervalSecs = poll.intervalSecs = 4;
    gate.failClosed = poll.failClosed = false;
    EXPECT_EQ(serializeRecord(gate), serializeRecord(poll));
}

} // namespace
} // namespace ConfigurationObjects
