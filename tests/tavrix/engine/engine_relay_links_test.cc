/*
 * Checks how an engine shares, starts, retries, stops and destroys the links behind its relay
 * groups. A test hands group JSON to the engine, lets it settle, and then reads the link doubles
 * collected in links, the counts of log lines and the subscriber's events. Questions about the
 * engine's own link table are run through onMain, while create, join, leave and delete are called
 * directly and followed by settle(). Idle deadlines are tested by passing a computed time to the
 * housekeeper instead of sleeping; the start retries are waited out with waitUntil.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/zuvanpoint_cluster.h"
#include "config/zuvanpoint_cluster_compare.h"
#include "shared/crypto_keys.h"
#include "support/engine_group_fixture.h"
#include "support/wait_until.h"

namespace {

// The braces round "ca-pem" make a one-element JSON array, so an entry names a CA certificate of
// its own. Tests that want the policy's defaults erase that key again.
nlohmann::json entry(const std::string &host, int port) {
    return {{"host", {{"address", host}, {"port", port}}}, {"caCertificates", {"ca-pem"}}};
}

std::string relayGroup(const std::string &id, const std::vector<nlohmann::json> &entries) {
    return nlohmann::json({{"id", id}, {"type", 3}, {"zuvanpoints", nlohmann::json(entries)}}).dump();
}

class EngineRelayLinksTest : public EngineGroupFixture {
protected:
    // The cluster comparison is put in place before the engine starts, so it is there for the
    // first group. The store test repeats these steps instead of calling this method because it
    // changes the policy between them.
    void SetUp() override {
        EngineGroupFixture::SetUp();
        sameCluster = &ConfigurationObjects::sameZuvanpointCluster;
        startEngine();
    }
    void create(const std::string &id, const std::vector<nlohmann::json> &entries) {
        engine->createGroup(relayGroup(id, entries).c_str());
        settle();
    }
    // Runs the link housekeeper as if offsetMs had passed. The clock itself is not moved, so
    // several calls in one test all count from the same nowMs().
    void housekeepAt(int64_t offsetMs) {
        const uint64_t now = static_cast<uint64_t>(clock.nowMs() + offsetMs);
        onMain([this, now] { engine->housekeepRelayLinks(now, false); });
    }
};

// A and B list h1 and h2 in opposite order and C lists h3, so three groups give two links: A
// creates one, B only raises its use count to 2, and C creates the second.
TEST_F(EngineRelayLinksTest, GroupsWithTheSameEntriesInAnotherOrderShareOneLink) {
    create("A", {entry("h1", 7443), entry("h2", 7443)});
    create("B", {entry("h2", 7443), entry("h1", 7443)});
    create("C", {entry("h3", 7443)});
    EXPECT_EQ(subscriber.count("onGroupCreated"), 3u);
    EXPECT_EQ(logger.count("createGroup/creating unicast leaf"), 2u);
    EXPECT_EQ(logger.count("createGroup/incrementing use count for unicast leaf"), 1u);
    onMain([this] { EXPECT_EQ(engine->relayLinkCount(), 2u); });
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->useCount, 2);
    EXPECT_EQ(links[0]->starts, 0);  // creation never starts a link
    EXPECT_EQ(groups.find("A")->leaves, groups.find("B")->leaves);
    EXPECT_EQ(groups.find("A")->leafMissionIds, std::vector<std::string>{""});
    EXPECT_EQ(links[0]->deviceId, engine->relayDeviceId());
    EXPECT_EQ(links[0]->nodeId, engine->nodeId());
    EXPECT_EQ(links[0]->context(), nullptr);
    EXPECT_EQ(links[1]->deviceId, links[0]->deviceId);
}

// The gaps are filled in the link's copy of the cluster: certificate and key come from the
// policy's security section, and the connection timeout from the cluster, since the entry sets
// none.
TEST_F(EngineRelayLinksTest, EntriesAreCompletedFromThePolicy) {
    auto bare = entry("h", 7443);
    bare.erase("caCertificates");
    create("A", {bare});
    EXPECT_EQ(logger.count("assigning default certificate for A zuvanpoint connection to 'h:7443'"), 1u);
    EXPECT_EQ(logger.count("assigning default CA certificates for A zuvanpoint connection to 'h:7443'"), 1u);
    ASSERT_EQ(links.size(), 1u);
    const auto &completed = links[0]->cluster.zuvanpoints.at(0);
    EXPECT_EQ(completed.certificate, engine->policy().security.certificate.certificate);
    EXPECT_EQ(completed.certificateKey, engine->policy().security.certificate.key);
    EXPECT_EQ(completed.connectionTimeoutSecs, links[0]->cluster.connectionTimeoutSecs);
    EXPECT_GT(completed.transactionTimeoutMs, 0);
    // The group keeps its configuration as given.
    EXPECT_TRUE(groups.find("A")->configured->zuvanpoints.at(0).certificate.empty());
    EXPECT_EQ(links[0]->maxActiveObjects, engine->policy().internals.tuning.maxActiveBufferObjects);
    EXPECT_EQ(links[0]->addressResolutionPolicy,
              static_cast<int32_t>(engine->policy().networking.addressResolutionPolicy));
}

// A policy with a large CA store: every link whose entries name no CA
// certificates of their own takes the policy's, decoded once when the policy
// was set, not copied into its entries and decoded again on engineMainQ for
// each link (which, for a store of 100,000 certificates, held the queue past
// its watchdog). A reference in the store is left to be read at use.
class EngineRelayLinksStoreTest : public EngineRelayLinksTest {
protected:
    // Skips the parent's SetUp, which would start the engine before the large store is in the
    // policy. The store has 101 elements: 100 copies of one certificate and a reference to a file
    // that does not exist.
    void SetUp() override {
        EngineGroupFixture::SetUp();
        sameCluster = &ConfigurationObjects::sameZuvanpointCluster;
        std::vector<std::string> store(100, policy.certificate().certificatePem());
        store.push_back("@file:///nonexistent/ca.pem");
        policy.json["security"]["caCertificates"] = store;
        // The difference between two readings is used so that certificates decoded earlier in the
        // process do not enter the count.
        const uint64_t before = Crypto::pemDecodeCount();
        startEngine();
        decodedAtStart = Crypto::pemDecodeCount() - before;
    }
    uint64_t decodedAtStart = 0;
};

TEST_F(EngineRelayLinksStoreTest, LinksShareThePolicysCaCertificatesDecodedOnce) {
    // Only a lower bound, because other certificates may be decoded during the start as well.
    EXPECT_GE(decodedAtStart, 100u);
    auto bare = [](const std::string &host) {
        auto made = entry(host, 7443);
        made.erase("caCertificates");
        return made;
    };
    create("A", {bare("h1")});
    create("B", {bare("h2")});
    create("C", {entry("h3", 7443)});
    ASSERT_EQ(links.size(), 3u);
    // The comparisons below are between pointers: equality means that the links hold the same
    // object, not merely equal copies.
    const auto &shared = links[0]->inheritedAuthorities();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->decoded.size(), 100u);
    EXPECT_EQ(shared->readAtUse, std::vector<std::string>{"@file:///nonexistent/ca.pem"});
    EXPECT_EQ(links[1]->inheritedAuthorities(), shared);
    // C's link holds the shared object as well, although its entry keeps its own "ca-pem".
    EXPECT_EQ(links[2]->inheritedAuthorities(), shared);
    // No entry carries the store's texts: the links take the decoded ones.
    EXPECT_TRUE(links[0]->cluster.zuvanpoints.at(0).caCertificates.empty());
    EXPECT_TRUE(links[1]->cluster.zuvanpoints.at(0).caCertificates.empty());
    EXPECT_EQ(links[2]->cluster.zuvanpoints.at(0).caCertificates, std::vector<std::string>{"ca-pem"});
    // The line about assigned defaults is still logged, even though the entry's own list stays
    // empty.
    EXPECT_EQ(logger.count("assigning default CA certificates for A zuvanpoint connection to 'h1:7443'"), 1u);
}

// A discovered group brings its own id and relay host: the lines that name
// them escape them.
TEST_F(EngineRelayLinksTest, IdsAndHostsAreLoggedEscaped) {
    // The host and the id carry the raw bytes 0x1b and 0x07; the expected line holds their escapes
    // spelled out as plain characters.
    auto bare = entry("h\x1b]0;x\x07", 7443);
    bare.erase("caCertificates");
    create("A\x1b[2J", {bare});
    EXPECT_EQ(logger.count("assigning default CA certificates for A\\x1b[2J zuvanpoint connection to "
                           "'h\\x1b]0;x\\x07:7443'"),
              1u);
    // Looks at all the lines, not just the one above, so a raw byte in any other message about
    // this group fails the test too.
    for (const auto &line : logger.lines()) {
        EXPECT_EQ(line.text.find_first_of("\x1b\x07"), std::string::npos) << line.text;
    }
}

TEST_F(EngineRelayLinksTest, FirstJoinStartsAndIdleLinksStopAfter5000Ms) {
    create("A", {entry("h", 7443)});
    create("B", {entry("h", 7443)});
    ASSERT_EQ(links.size(), 1u);
    LeafDouble &link = *links[0];
    engine->joinGroup("A");
    engine->joinGroup("B");
    settle();
    // Two groups join, but the second finds the link already started: one start, two joins
    // counted.
    EXPECT_EQ(link.starts, 1);
    EXPECT_EQ(link.joinCount, 2);

    engine->leaveGroup("A");
    engine->leaveGroup("B");
    settle();
    EXPECT_EQ(link.joinCount, 0);
    EXPECT_EQ(link.idleDeadlineMs, static_cast<uint64_t>(clock.nowMs() + 5000));

    // A rejoin before the deadline keeps the link.
    housekeepAt(4999);
    // At 4999 ms the deadline of 5000 is still 1 ms away.
    EXPECT_EQ(link.stops, 0);
    engine->joinGroup("A");
    settle();
    // The rejoin sets the deadline back to 0, meaning none is pending. That is why a pass at
    // 10000, twice the idle time, leaves the link running.
    EXPECT_EQ(link.idleDeadlineMs, 0u);
    housekeepAt(10000);
    EXPECT_EQ(link.stops, 0);
    EXPECT_GE(link.housekeepings, 1);

    engine->leaveGroup("A");
    settle();
    housekeepAt(5000);
    // The deadline itself already counts as expired: leaving sets it to now + 5000, and a pass at
    // exactly that time stops the link.
    EXPECT_EQ(link.stops, 1);
    EXPECT_EQ(logger.count("housekeeper stopping unicast link"), 1u);
    onMain([this] { EXPECT_EQ(engine->relayLinkCount(), 1u); });  // still listed

    // The idle stop left the link in the table because both groups still use it, so B's join
    // starts the same object again instead of making a new one.
    const int startsBefore = link.starts;
    engine->joinGroup("B");
    settle();
    EXPECT_EQ(link.starts, startsBefore + 1);
    // The second argument asks for a round trip. The earlier passes gave false, so the count is 1
    // after this one.
    onMain([this] { engine->housekeepRelayLinks(static_cast<uint64_t>(clock.nowMs()), true); });
    EXPECT_EQ(link.roundtripRequests, 1);
}

TEST_F(EngineRelayLinksTest, ALinkThatFailsToStartIsReportedAndTriedAgainUntilItStarts) {
    create("A", {entry("h", 7443)});
    ASSERT_EQ(links.size(), 1u);
    LeafDouble &link = *links[0];
    // Two failures and then a success: three starts in all, two "trying again" lines and one
    // "started" line.
    link.startFailuresLeft = 2;
    engine->joinGroup("A");
    settle();
    // Only the first failure is in the log yet, as the next attempt waits for the pause checked
    // below, at least 400 ms.
    EXPECT_EQ(logger.linesContaining("relay link failed to start - trying again in").size(), 1u);
    ASSERT_TRUE(waitUntil([this] { return subscriber.count("onZpLeafPausingConnectionAttempt") >= 1; }));
    const nlohmann::json pausing =
        nlohmann::json::parse(subscriber.named("onZpLeafPausingConnectionAttempt")[0].extra)["zuvanpointConnectionDetail"];
    EXPECT_EQ(pausing["reason"], 2);
    EXPECT_GE(pausing["msToNextConnectionAttempt"].get<int>(), 400);

    // The retries run on the engine's timer after the link's own pauses
    // (under 3 s each here); the bound only stops a hung test.
    ASSERT_TRUE(waitUntil([&link] { return link.starts.load() == 3; }, std::chrono::seconds(60)));
    settle();
    EXPECT_EQ(logger.linesContaining("relay link failed to start - trying again in").size(), 2u);
    EXPECT_EQ(logger.linesContaining("relay link started").size(), 1u);
    onMain([&] { EXPECT_FALSE(engine->relayLinkStartRetryPending(&link)); });
    EXPECT_EQ(link.starts, 3);
}

// With a million failures left the link cannot start during the test, so a pending retry can end
// only because the group left or was deleted.
TEST_F(EngineRelayLinksTest, RetriesOfAFailedStartEndWhenTheLastGroupGoes) {
    struct Case {
        const char *name;
        void (*end)(Engine &);
    };
    const Case cases[] = {
        {"leave", [](Engine &e) { e.leaveGroup("A"); }},
        {"delete", [](Engine &e) { e.deleteGroup("A"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        create("A", {entry("h", 7443)});
        // Taken from the back because each round creates a new link. After the group is gone the
        // test uses the pointer only to ask the engine about it and does not read through it.
        const LeafDouble *link = links.back();
        links.back()->startFailuresLeft = 1000000;
        engine->joinGroup("A");
        settle();
        onMain([&] { EXPECT_TRUE(engine->relayLinkStartRetryPending(link)); });
        c.end(*engine);
        settle();
        onMain([&] { EXPECT_FALSE(engine->relayLinkStartRetryPending(link)); });
        // The leave case still has its group, which must go before the next round creates "A"
        // afresh.
        engine->deleteGroup("A");
        settle();
    }
}

TEST_F(EngineRelayLinksTest, DeletingTheLastGroupStopsAndDestroysTheLink) {
    create("A", {entry("h", 7443)});
    create("B", {entry("h", 7443)});
    engine->joinGroup("A");
    settle();
    // A is the only joined group. Deleting it lowers the use count to 1, but B's use keeps the
    // link in the table and unstopped.
    engine->deleteGroup("A");
    settle();
    onMain([this] { EXPECT_EQ(engine->relayLinkCount(), 1u); });
    EXPECT_EQ(links[0]->useCount, 1);
    EXPECT_EQ(links[0]->stops, 0);
    engine->deleteGroup("B");
    settle();
    onMain([this] { EXPECT_EQ(engine->relayLinkCount(), 0u); });
    EXPECT_EQ(logger.count("deleteGroup/deleting unicast leaf"), 1u);
}

TEST_F(EngineRelayLinksTest, DeviceIdentifierIsAnIdentifierText) {
    const std::string &id = engine->relayDeviceId();
    // 38 characters are the 36 of a GUID text, 32 digits and 4 hyphens, plus the two braces.
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

TEST_F(EngineRelayLinksTest, WithoutALinkMakerRelayGroupsFail) {
    // The fixture has already started an engine with a link maker. It is torn down by hand so that
    // startEngine() can build another with the changed factories; the framework calls TearDown()
    // once more after the test.
    TearDown();
    engine.reset();
    links.clear();
    prepareFactories = [](EngineFactories &factories) { factories.makeLeaf = nullptr; };
    startEngine();
    create("A", {entry("h", 7443)});
    auto failed = subscriber.named("onGroupCreateFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(logger.count("createGroup/failed configuration: this build has no relay link implementation"), 1u);
    EXPECT_FALSE(hasGroup("A"));
}

}  // namespace
