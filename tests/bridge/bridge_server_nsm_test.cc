// Bridges bound to an NSM resource, with the election scripted and the
// engine faked: when they run, when they stop, how an unhealthy owner gives
// its resource up, and what the report shows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "bridge_server_nsm_fixture.h"
#include "support/net_namespace.h"

namespace {

using Json = nlohmann::json;
using nsm::State;

// The fixture's "u" is created right after the start, while "b" has to wait until ownR() makes
// this node the owner of R. GOING_ACTIVE is tried in between because only ACTIVE may start the
// bridge.
TEST_F(BridgeServerNsmTest, BoundBridgeRunsOnlyWhileItsResourceIsActiveHere) {
    startServer();
    ASSERT_TRUE(waitUntil([&] { return calls("createBridge", "u") == 1; }));
    EXPECT_EQ(machine("n1")->journal(), std::vector<std::string>{"register R 4"});
    EXPECT_EQ(machine("n1")->configured().id, "wire-id");
    machine("n1")->setState("R", State::GOING_ACTIVE);
    // Both queues are drained before the zero is checked. Otherwise a creation that GOING_ACTIVE
    // had wrongly caused could still be on its way and go unseen.
    server->flushCommandQueue();
    server->flushMainQueue();
    EXPECT_EQ(calls("createBridge", "b"), 0u);
    ownR();
    EXPECT_TRUE(server->bridgeEntries()[0].nsmOwned);
    // Lost, without grace: the reconciliation that the change causes deletes b.
    machine("n1")->setState("R", State::IDLE, "peer");
    ASSERT_TRUE(waitUntil([&] { return calls("deleteBridge", "b") == 1; }));
    EXPECT_FALSE(hasBridge("b"));
    EXPECT_TRUE(hasBridge("u"));
}

// The second node and the resource S, which nobody is made to own, show that the report covers
// more than what runs here: S appears with an empty owner, R with this node's id from ownR().
TEST_F(BridgeServerNsmTest, ReportShowsEveryNodeAndEveryWantedResource) {
    configuration.nsm.nodes.push_back(nsmNode("n0", "d0", 45862));
    Json doc = document();
    doc["bridges"].push_back({{"id", "c"}, {"name", "c"}, {"groups", {"g2"}}, {"nsmResource", {{"id", "S"}, {"domainId", "d0"}}}});
    startServer(doc);
    ownR();
    Json report;
    ASSERT_TRUE(waitUntil([&] { return server->getReport(report); }));
    // The comparison is on text, so order matters. The JSON library writes object keys
    // alphabetically, and n0 is expected before n1 although it was added to the configuration
    // after it.
    EXPECT_EQ(report["nsm"].dump(), R"({"nodes":[{"id":"n0","resources":["S"]},{"id":"n1","resources":["R"]}]})");
    EXPECT_EQ(report["resources"].dump(),
              R"([{"domainId":"d0","id":"S","nsmNodeId":"n0","owner":""},)"
              R"({"domainId":"d1","id":"R","nsmNodeId":"n1","owner":"wire-id"}])");
}

// A refused node set does not stop the server. In both cases "u" is created, no machine exists for
// node a, and "b", which is bound to that node, stays down.
TEST_F(BridgeServerNsmTest, StartRefusesNodeSetsWithoutUniqueDomains) {
    struct Case {
        const char *name;
        std::vector<ConfigurationObjects::NsmNode> nodes;
        const char *error;
    } cases[] = {
        {"no domains", {nsmNode("a", "", 45863), nsmNode("b", "", 45864)},
         "NSM node 'a' is missing required domainId (multi-node NSM configs must set a unique domain on every node)"},
        {"one domain twice", {nsmNode("a", "d", 45863), nsmNode("b", "d", 45864)},
         "duplicate NSM domainId 'd' (node 'b') \xE2\x80\x94 domains must be unique"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own capture, so an error line from the case before cannot satisfy the
        // check.
        LogCapture local;
        machines.clear();
        configuration.nsm.nodes = c.nodes;
        Json doc = document();
        // The binding names the node and not a domain, because the nodes of the first case have
        // none.
        doc["bridges"][0]["nsmResource"] = {{"id", "R"}, {"nsmNodeId", "a"}};
        startServer(doc);
        ASSERT_TRUE(waitUntil([&] { return calls("createBridge", "u") == 1; }));
        // The two negative checks below mean something only once the queued work has run.
        server->flushMainQueue();
        EXPECT_TRUE(local.has(kLogError, kNsmGateTag, c.error));
        EXPECT_EQ(machine("a"), nullptr);
        EXPECT_FALSE(hasBridge("b"));
        // The server is stopped and destroyed inside the loop, since its threads must not log into
        // `local` after the iteration ends, and the next case starts a new server.
        server->stop();
        server.reset();
    }
}

// The first half starts with two static definitions, s1 and s2, and expects a machine configured
// with none, so that R, registered through the bridge, is its only entry. The second half makes
// the payload check fail on the next registration.
TEST_F(BridgeServerNsmTest, StaticResourcesAreIgnoredAndMtuIsCheckedAfterRegistrations) {
    configuration.nsm.nodes[0].stateMachine.resources.resize(2);
    configuration.nsm.nodes[0].stateMachine.resources[0].id = "s1";
    configuration.nsm.nodes[0].stateMachine.resources[1].id = "s2";
    startServer();
    ASSERT_TRUE(waitUntil([&] { return machine("n1") != nullptr && machine("n1")->isRegistered("R"); }));
    EXPECT_TRUE(logged(kLogInfo, "ignoring 2 static NSM resource definitions for embedded node 'n1'"));
    EXPECT_TRUE(machine("n1")->configured().resources.empty());
    EXPECT_EQ(machine("n1")->journal(), std::vector<std::string>{"register R 4"});
    EXPECT_FALSE(logged(kLogError, "NSM election payload exceeds configured MTU for node 'n1'"));
    // A message that no longer fits once resources are registered: said at
    // error level, the registrations stay.
    machine("n1")->mtuFits = false;
    // A third bridge bound to a new resource S forces another registration, after which the size
    // is checked again with mtuFits now false.
    Json doc = document();
    doc["bridges"].push_back({{"id", "c"}, {"name", "c"}, {"groups", {"g2"}}, {"nsmResource", {{"id", "S"}, {"domainId", "d1"}}}});
    writeDocument(doc);
    server->requestImmediateConfigurationCheck("test");
    ASSERT_TRUE(waitUntil([&] { return machine("n1")->isRegistered("S"); }));
    // S counts as registered before the size check has necessarily logged, so the main queue is
    // drained before the log is read.
    server->flushMainQueue();
    EXPECT_TRUE(logged(kLogError, "NSM election payload exceeds configured MTU for node 'n1'"));
    EXPECT_TRUE(machine("n1")->isRegistered("R"));
}

// Both cases take the same path with different graces: 30000 ms while the group is still joining,
// 5000 ms once it has failed. The cooldown after the release is 30000 ms in both.
TEST_F(BridgeServerNsmTest, UnhealthyOwnerReleasesAfterTheGraceAndRejoinsAfterTheCooldown) {
    useTestClock = true;
    struct Case {
        const char *name;
        bool failGroup;
        int64_t graceMs;
    } cases[] = {
        {"group joining on two relay servers", false, 30000},
        {"group failed", true, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        startServer();
        ownR();
        raise(c.failGroup ? &TavrixEventCallbacks::onGroupCreateFailed : &TavrixEventCallbacks::onGroupCreated, "g1");
        const uint64_t passes = server->housekeepingPasses();
        // Two more passes are needed because one may already have been under way when the count
        // was read. The second has surely begun after the event, so the grace is running before
        // the clock is moved.
        ASSERT_TRUE(waitUntil([&] { return server->housekeepingPasses() >= passes + 2; }));
        if (!c.failGroup) {
            EXPECT_TRUE(local.has(kLogInfo, kNsmGateTag,
                                  "bridge 'b' not yet healthy while owning NSM resource 'R'; allowing 30000 ms for ZP "
                                  "cluster connect before release"));
        }
        // One millisecond short of the grace, 29999 or 4999 ms in, R must still be registered. The
        // single millisecond added below then brings the release, which pins the limit exactly.
        clock.advanceMs(c.graceMs - 1);
        const uint64_t before = server->housekeepingPasses();
        ASSERT_TRUE(waitUntil([&] { return server->housekeepingPasses() >= before + 2; }));
        EXPECT_TRUE(machine("n1")->isRegistered("R"));
        clock.advanceMs(1);
        const std::string release =
            "bridge 'b' unhealthy while owning NSM resource 'R' on node 'n1'; releasing ownership for 30000 ms";
        ASSERT_TRUE(waitUntil([&] { return local.has(kLogWarning, kNsmGateTag, release); }));
        ASSERT_TRUE(waitUntil([&] { return calls("deleteBridge", "b") == 1; }));
        EXPECT_FALSE(machine("n1")->isRegistered("R"));
        // The checks the release asked for are done before the cooldown ends:
        // the health pass, not one of their reconciliations, sees it end.
        server->flushCommandQueue();
        server->flushMainQueue();
        clock.advanceMs(30000);
        ASSERT_TRUE(waitUntil([&] {
            return local.has(kLogInfo, kNsmGateTag, "NSM resource 'R' on node 'n1' cooldown elapsed; rejoining election");
        }));
        // The end of the cooldown also asks for a configuration check, so that the bridge is
        // looked at again without waiting for the file to change.
        EXPECT_TRUE(waitUntil([&] {
            return local.has(kLogDebug, kNsmGateTag, "requestImmediateConfigurationCheck(resource-cooldown-elapsed)");
        }));
        EXPECT_TRUE(machine("n1")->isRegistered("R"));
        server->stop();
        server.reset();
    }
}

// The test clock is never advanced here, so a cooldown that was not forgotten would still be
// running when R is bound again, and the last wait would fail.
TEST_F(BridgeServerNsmTest, RemovingTheLastBoundBridgeUnregistersAndForgetsTheCooldown) {
    useTestClock = true;
    configuration.internals.nsmUnhealthyBridgeGraceMs = 0;
    startServer();
    ownR();
    raise(&TavrixEventCallbacks::onGroupCreateFailed, "g1");
    // Released at once (no grace): R goes into its cooldown.
    ASSERT_TRUE(waitUntil([&] { return !machine("n1")->isRegistered("R"); }));
    writeDocument(document(false));
    server->requestImmediateConfigurationCheck("test");
    Json report;
    EXPECT_TRUE(waitUntil([&] { return server->getReport(report) && report["resources"] == Json::array(); }));
    // The release had already deleted "b", so taking it out of the document must not delete it a
    // second time.
    EXPECT_EQ(calls("deleteBridge", "b"), 1u);
    // Bound again before the cooldown would have ended: registered at once.
    writeDocument(document());
    server->requestImmediateConfigurationCheck("test");
    EXPECT_TRUE(waitUntil([&] { return machine("n1")->isRegistered("R"); }));
    // A single "unregister R" stands for both events: the release made it, and the later removal
    // of the bridge found nothing left to unregister.
    EXPECT_EQ(machine("n1")->journal(), (std::vector<std::string>{"register R 4", "unregister R", "register R 4"}));
}

}  // namespace

namespace {

// The real machine: forty 30-byte resource ids in CoT no longer fit 800 bytes.
TEST_F(BridgeServerNsmTest, RealMachineReportsAnElectionMessageThatOutgrewItsPayload) {
    // The real machine uses the network, so the test enters a network namespace and elects on its
    // loopback interface. The server is stopped at the end of the body, while `ns` still exists.
    NetNamespace ns;
    ASSERT_TRUE(ns.enter()) << ns.error();
    auto &node = configuration.nsm.nodes[0];
    node.multicastInterfaceName = "lo";
    node.cot.useCot = true;
    Json doc = document(false);
    for (int i = 0; i < 40; ++i) {
        char id[31];
        // "resource-" has 9 characters and the padded number 21, which makes 30, plus the
        // terminating NUL that the 31 bytes of `id` leave room for. Forty such ids are 1200 bytes
        // before any markup.
        std::snprintf(id, sizeof(id), "resource-%021d", i);
        doc["bridges"].push_back(
            {{"id", std::string("c") + id}, {"groups", {"g2"}}, {"nsmResource", {{"id", id}, {"domainId", "d1"}}}});
    }
    writeDocument(doc);
    auto api = std::make_unique<FakeEngineApi>();
    engine = api.get();
    server = std::make_unique<BridgeServer>(configuration, std::move(api));
    ASSERT_TRUE(server->start());
    // This is checked without waiting: the line has to be there when start() returns. The size
    // error comes from later work and is waited for.
    EXPECT_TRUE(logged(kLogInfo, "NSM election started for node 'n1' domain='d1' (resources are dynamically registered)"));
    EXPECT_TRUE(waitUntil([&] { return logged(kLogError, "NSM election payload exceeds configured MTU for node 'n1'"); }));
    server->stop();
}

}  // namespace
