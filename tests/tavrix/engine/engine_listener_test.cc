/*
 * Plays the part of the engine's event sources, namely groups, relay links and the discovery
 * manager, and checks what reaches the subscriber and the log. Events enter through raise() on a
 * recorded group or link, or through listener(), and settle() must run before results are read
 * because the engine handles them on its queue. Many cases deal with data from the network: ids,
 * assets and payloads that have to be dropped, refused, escaped or held to a bounded number of log
 * lines. The final test uses real audio groups instead of recorded ones, to make group creation
 * fail.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/group.h"
#include "config/zuvanpoint_cluster_compare.h"
#include "support/engine_group_fixture.h"
#include "support/recording_discovery_manager.h"

namespace {

// Starts an engine whose discovery manager is a recording double. The factory hook has to be set
// before startEngine(), which is where the factories are put to use.
class EngineListenerTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        sameCluster = &ConfigurationObjects::sameZuvanpointCluster;
        prepareFactories = [this](EngineFactories &factories) {
            factories.makeDiscoveryManager = [this]() -> IDiscoveryManager * {
                // The object's first reference goes to the engine with the returned pointer; the
                // one added below belongs to the test and is given back in TearDown.
                discovery = new RecordingDiscoveryManager(journal);
                discovery->addRef();  // looked at after the Engine let go
                return discovery;
            };
        };
        startEngine();
    }
    // The base closes down first, while the double is still alive to record calls, and the test's
    // reference goes last. The pointer stays null if the factory never ran.
    void TearDown() override {
        EngineGroupFixture::TearDown();
        if (discovery != nullptr) discovery->release();
    }
    // Gives access to the engine as its discovery manager sees it, so tests can announce assets
    // without a real protocol.
    IDiscoveryListener &listener() { return *engine; }
    // Group "A" reaching the relay server "relay1": one relay link.
    void createRelayedGroup() {
        const nlohmann::json relay = {{"host", {{"address", "relay1"}, {"port", 7443}}}};
        engine->createGroup(
            nlohmann::json({{"id", "A"}, {"type", 3}, {"zuvanpoints", nlohmann::json::array({relay})}}).dump().c_str());
        settle();
        // A failed ASSERT returns from this helper only, not from the test, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE before they use links[0].
        ASSERT_EQ(links.size(), 1u);
    }

    RecordingDiscoveryManager *discovery = nullptr;
};

TEST_F(EngineListenerTest, BlobsForAnotherNodeAreDropped) {
    createGroup("A");
    const std::string other = "{11111111-2222-3333-4444-555555555555}";
    struct Case {
        std::string info;
        bool delivered;
    };
    // A blob is held back only when its target names some other node or its info cannot be parsed.
    // A missing target, or one that is not an id at all, does not stop it.
    const std::vector<Case> cases = {
        {R"({"target":""})", true},
        {"{}", true},
        {nlohmann::json({{"target", engine->nodeId()}}).dump(), true},
        {R"({"target":"not an id"})", true},
        {R"({"target":"{00000000-0000-0000-0000-000000000000}"})", true},
        {nlohmann::json({{"target", other}}).dump(), false},
        {"not json", false},
    };
    for (const Case &c : cases) {
        subscriber.clear();
        // Lives inside the loop and is changed after raise() returns but before settle(). Seeing
        // 1, 2, 3 at the subscriber therefore means that the engine copied the bytes during the
        // callback.
        uint8_t payload[3] = {1, 2, 3};
        groups.find("A")->raise([&](IGroupNotifications &n) {
            n.onGroupBlobReceived("A", c.info.c_str(), payload, sizeof(payload), nullptr);
        });
        payload[0] = 9;  // the reporter's buffer is its own again
        settle();
        auto blobs = subscriber.named("onGroupBlobReceived");
        ASSERT_EQ(blobs.size(), c.delivered ? 1u : 0u) << c.info;
        if (c.delivered) {
            EXPECT_EQ(blobs[0].bytes, (std::vector<uint8_t>{1, 2, 3})) << c.info;
        }
    }
    // The logger is not cleared between cases, so this counts all seven: only "not json" writes
    // the line, while "{}" parses and stays silent.
    EXPECT_EQ(logger.count("onGroupBlobReceived: A cannot deserialize blob info"), 1u);
}

TEST_F(EngineListenerTest, PayloadsForUnknownGroupsAreLoggedAndDropped) {
    createGroup("A");
    subscriber.clear();
    const uint8_t payload[2] = {7, 8};
    // The call comes from group "A" but carries the id "X". The engine has to go by the id in the
    // event, not by the group that raised it.
    groups.find("A")->raise([&](IGroupNotifications &n) {
        n.onGroupRtpReceived("X", "{}", payload, sizeof(payload), nullptr);
        n.onGroupRawReceived("X", payload, sizeof(payload), nullptr);
        n.onGroupBlobReceived("X", "{}", payload, sizeof(payload), nullptr);
        n.onGroupRtpReceived("A", "{\"pt\":1}", payload, sizeof(payload), nullptr);
        // An empty payload for a known group is still an event: it is delivered with no bytes, not
        // dropped.
        n.onGroupRawReceived("A", payload, 0, nullptr);
    });
    settle();
    EXPECT_EQ(logger.count("onGroupRtpReceived: X for an unknown group!"), 1u);
    EXPECT_EQ(logger.count("onGroupRawReceived: X for an unknown group!"), 1u);
    EXPECT_EQ(logger.count("onGroupBlobReceived: X for an unknown group!"), 1u);
    ASSERT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupRtpReceived A", "onGroupRawReceived A"}));
    EXPECT_EQ(subscriber.events()[0].bytes, (std::vector<uint8_t>{7, 8}));
    EXPECT_TRUE(subscriber.events()[1].bytes.empty());
}

TEST_F(EngineListenerTest, DiscoveredAssetsBecomeGroupsAndVanishWithTheirAsset) {
    ASSERT_NE(discovery, nullptr);
    EXPECT_EQ(discovery->listener, static_cast<IDiscoveryListener *>(engine.get()));
    const std::string asset = groupJson("G");
    listener().onGroupAssetDiscovered("G", asset.c_str());
    settle();
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupAssetDiscovered G", "onGroupCreated G"}));
    // The subscriber gets the asset's text exactly as announced, not parsed and written again.
    EXPECT_EQ(subscriber.events()[0].json, asset);

    subscriber.clear();
    // Of these three calls only the second yields an event. Discovering a group that is already
    // known just logs, and so does rediscovering one that is not.
    listener().onGroupAssetDiscovered("G", asset.c_str());
    listener().onGroupAssetRediscovered("G", asset.c_str());
    listener().onGroupAssetRediscovered("H", asset.c_str());
    settle();
    EXPECT_EQ(subscriber.names(), std::vector<std::string>{"onGroupAssetRediscovered G"});
    EXPECT_EQ(logger.count("onGroupAssetRediscovered: G for a known group!"), 1u);
    EXPECT_EQ(logger.count("onGroupAssetRediscovered: H for an unknown group!"), 1u);

    subscriber.clear();
    listener().onGroupAssetUndiscovered("G", asset.c_str());
    listener().onGroupAssetUndiscovered("H", asset.c_str());
    settle();
    // The subscriber hears that the asset has gone before the group is disconnected and deleted.
    // "H" was never a group, so it adds nothing to the list.
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupAssetUndiscovered G", "onGroupDisconnected G",
                                                            "onGroupDeleted G"}));
    EXPECT_FALSE(hasGroup("G"));

    listener().onGroupAssetDiscovered("K", "not json");
    settle();
    EXPECT_EQ(logger.count("onGroupAssetRediscovered: cannot deserialize json for 'K'"), 1u);
}

TEST_F(EngineListenerTest, AssetsNamingCredentialReferencesMakeNoGroup) {
    // One reference is enough to refuse an asset, wherever it stands: in the certificate, in the
    // key, or as one element of the CA list beside a plain "pem". The values without a leading @
    // are not the cause.
    const std::vector<nlohmann::json> entries = {
        {{"host", {{"address", "h"}, {"port", 7443}}}, {"certificate", "@file:///etc/shadow"}, {"certificateKey", "k"}},
        {{"host", {{"address", "h"}, {"port", 7443}}}, {"certificateKey", "@certstore://x"}},
        {{"host", {{"address", "h"}, {"port", 7443}}}, {"caCertificates", {"pem", "@/etc/passwd"}}},
    };
    int n = 0;
    for (const auto &e : entries) {
        const std::string id = "R" + std::to_string(n++);
        // The same entry is tried in both places an asset can carry it, the plain list and the
        // cluster. Three entries in two shapes make the six refusals counted below.
        const std::string viaList = nlohmann::json({{"id", id}, {"type", 3}, {"zuvanpoints", nlohmann::json::array({e})}}).dump();
        const std::string viaCluster =
            nlohmann::json({{"id", id}, {"type", 3}, {"zuvanpointCluster", {{"zuvanpoints", nlohmann::json::array({e})}}}}).dump();
        listener().onGroupAssetDiscovered(id.c_str(), viaList.c_str());
        listener().onGroupAssetDiscovered(id.c_str(), viaCluster.c_str());
    }
    settle();
    // A refused asset is not even announced to the subscriber, and no relay link is made for it.
    EXPECT_TRUE(subscriber.events().empty());
    EXPECT_TRUE(links.empty());
    // Six refusals in a burst: one line, the rest held back.
    EXPECT_EQ(logger.linesContaining("refused - it names a certificate, key or CA reference").size(), 1u);
}

TEST_F(EngineListenerTest, DiscoveredRelayEntriesNeverGetThisNodesCertificate) {
    // The entry names only a host and a port, so anything else found in it later was filled in by
    // the engine.
    const std::string asset =
        nlohmann::json({{"id", "G"},
                        {"type", 3},
                        {"zuvanpoints", nlohmann::json::array({{{"host", {{"address", "h"}, {"port", 7443}}}}})}})
            .dump();
    listener().onGroupAssetDiscovered("G", asset.c_str());
    settle();
    ASSERT_EQ(subscriber.count("onGroupCreated"), 1u);
    ASSERT_EQ(links.size(), 1u);
    // Completion adds the policy's CA list, so the server can be checked, but leaves certificate
    // and key empty. The host was chosen by an announcement, and this node's own credentials must
    // not go to it.
    const auto &completed = links[0]->cluster.zuvanpoints.at(0);
    EXPECT_TRUE(completed.certificate.empty());
    EXPECT_TRUE(completed.certificateKey.empty());
    EXPECT_EQ(completed.caCertificates, engine->policy().security.caCertificates);
}

TEST_F(EngineListenerTest, RelayLinkEventsReachTheSubscriberWithTheServerHost) {
    ASSERT_NO_FATAL_FAILURE(createRelayedGroup());
    subscriber.clear();
    // These events carry a link and a context but no name. The subscriber must get the relay's
    // host instead, which the engine works out for itself.
    links[0]->raise([](ILeafNotifications &n, Leaf *leaf, void *context) {
        n.onLeafConnecting(leaf, context, "{ \"a\" : 1 }");
        n.onLeafConnected(leaf, context, "{}");
        n.onLeafPausingConnectionAttempt(leaf, context, "{}");
        n.onLeafDisconnected(leaf, context, "{}");
        n.onLeafRoundtripReport(leaf, context, R"({"zuvanpointConnectionDetail":{"rtMs":12,"rating":4}})");
    });
    settle();
    EXPECT_EQ(subscriber.names(),
              (std::vector<std::string>{"onZpLeafConnecting relay1", "onZpLeafConnected relay1",
                                        "onZpLeafPausingConnectionAttempt relay1", "onZpLeafDisconnected relay1",
                                        "onZpLeafRoundtripReport relay1"}));
    auto events = subscriber.events();
    // The detail is parsed and written out again, so the blanks are gone. In the last event the
    // keys also change places, because the JSON library keeps object keys sorted: "rating" comes
    // before "rtMs".
    EXPECT_EQ(events[0].extra, "{\"a\":1}");
    // The round trip time arrives as the first number and the rating as the second.
    EXPECT_EQ(events[4].first, 12);
    EXPECT_EQ(events[4].second, 4);
    EXPECT_EQ(events[4].extra, R"({"zuvanpointConnectionDetail":{"rating":4,"rtMs":12}})");
}

TEST_F(EngineListenerTest, RoundtripNumbersOutsideTheIntegerRangeCountZero) {
    struct Case {
        const char *connection;
        int64_t rtMs;
        int64_t rating;
    };
    // Fractions are cut towards zero: 12.9 gives 12 and -4.5 gives -4. The limits of a 32-bit int,
    // 2147483647 and -2147483648, are kept, while one step beyond either gives 0, as do strings
    // and booleans. The range has to be tested before the conversion, since casting an
    // out-of-range double to an integer is undefined in C++.
    const Case cases[] = {
        {R"({"rtMs":12.9,"rating":-4.5})", 12, -4},
        {R"({"rtMs":1e12,"rating":-1e12})", 0, 0},
        {R"({"rtMs":2147483647.0,"rating":-2147483648.0})", 2147483647, -2147483648LL},
        {R"({"rtMs":2147483648.0,"rating":-2147483649.0})", 0, 0},
        {R"({"rtMs":"12","rating":true})", 0, 0},
    };
    ASSERT_NO_FATAL_FAILURE(createRelayedGroup());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connection);
        // All cases share one link and one subscriber, so the events of the previous round have to
        // go first.
        subscriber.clear();
        const std::string detail = std::string(R"({"zuvanpointConnectionDetail":)") + c.connection + "}";
        links[0]->raise([&detail](ILeafNotifications &n, Leaf *leaf, void *context) {
            n.onLeafRoundtripReport(leaf, context, detail.c_str());
        });
        settle();
        auto events = subscriber.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, c.rtMs);
        EXPECT_EQ(events[0].second, c.rating);
    }
}

TEST_F(EngineListenerTest, AdvertsOnlyLogAndQueryResultsGoBackToDiscovery) {
    listener().onGroupDiscovered("g", "advert");
    listener().onForwardVennorilQueryToActiveDiscoveryManager("{\"v\":1}");
    listener().onForwardTrelliswareQueryToActiveDiscoveryManager("a", "b");
    settle();
    EXPECT_EQ(logger.count("onGroupDiscovered g = [advert]"), 1u);
    EXPECT_TRUE(subscriber.events().empty());
    // Query results are handed to the discovery manager and do not show up at the subscriber. The
    // double joins the two trellisware arguments with a bar, hence "a|b".
    EXPECT_EQ(discovery->vennorilResults, std::vector<std::string>{"{\"v\":1}"});
    EXPECT_EQ(discovery->trelliswareResults, std::vector<std::string>{"a|b"});
}

TEST_F(EngineListenerTest, AssetsNamingLocalFilesOrTheEnvironmentMakeNoGroup) {
    // The check covers the whole asset: nested objects, list elements and even key names. "$@{"
    // counts in the middle of a text too, and the file scheme counts in capitals and without a
    // leading @.
    const std::vector<nlohmann::json> refused = {
        {{"name", "$@{HOME}"}},
        {{"alias", "x$@{TAVRIX_SECRET}y"}},
        {{"spokenName", "@file:///etc/passwd"}},
        {{"languageCode", "FILE:///etc/shadow"}},
        {{"rxCapture", {{"filePrefix", "file:///var/lib/x"}}}},
        {{"presenceGroupAffinities", {"ok", "$@{PATH}"}}},
        {{"source", "s"}, {"$@{KEY}", 1}},
    };
    int n = 0;
    // Taken by value, because an id and a type are added to each asset before it is sent.
    for (nlohmann::json asset : refused) {
        const std::string id = "L" + std::to_string(n++);
        asset["id"] = id;
        asset["type"] = 1;
        listener().onGroupAssetDiscovered(id.c_str(), asset.dump().c_str());
    }
    // Text that only looks alike is kept.
    nlohmann::json keptAsset = nlohmann::json::parse(groupJson("K"));
    keptAsset["name"] = "$HOME @file ${id}";
    const std::string kept = keptAsset.dump();
    listener().onGroupAssetDiscovered("K", kept.c_str());
    settle();
    // Eight assets were announced, and the exact list shows that only "K" got through.
    EXPECT_EQ(subscriber.names(), (std::vector<std::string>{"onGroupAssetDiscovered K", "onGroupCreated K"}));
    // Refusals in a burst: one line, the rest held back.
    EXPECT_EQ(logger.linesContaining("refused - it names a local file or an environment value").size(), 1u);
}

TEST_F(EngineListenerTest, OutsideIdsAreLoggedEscaped) {
    // Holds an escape sequence, a line break and a bell: bytes that could clear a terminal or
    // forge a log line if they were written raw.
    const std::string id = "E\x1b[2J\r\n\x07";
    // The name gets the asset refused, which makes the engine write a line that contains the id.
    const std::string asset = nlohmann::json({{"id", id}, {"type", 1}, {"name", "$@{HOME}"}}).dump();
    listener().onGroupAssetDiscovered(id.c_str(), asset.c_str());
    listener().onGroupDiscovered(id.c_str(), "{\"id\":\"\x1b]0;owned\x07\"}");
    listener().onGroupAssetRediscovered(id.c_str(), asset.c_str());
    createGroup("A");
    const uint8_t payload[2] = {7, 8};
    groups.find("A")->raise([&](IGroupNotifications &n) {
        n.onGroupRtpReceived(id.c_str(), "{}", payload, sizeof(payload), nullptr);
    });
    settle();
    // Each control byte becomes a backslash, an x and two hex digits, so a carriage return reads
    // \x0d. Printable characters such as "[2J" stay as they are.
    EXPECT_EQ(logger.count("onGroupAssetDiscovered: E\\x1b[2J\\x0d\\x0a\\x07 refused - it names a local file or an "
                           "environment value"),
              1u);
    // Every line that carries the id, whatever its level, carries it escaped.
    size_t carrying = 0;
    for (const auto &line : logger.lines()) {
        // These printable tails survive the escaping, so they pick out the lines that carry the id
        // or the advert text without needing the raw bytes.
        if (line.text.find("[2J") == std::string::npos && line.text.find("]0;owned") == std::string::npos) continue;
        ++carrying;
        for (unsigned char c : line.text) {
            EXPECT_FALSE((c < 0x20 && c != '\t') || c == 0x7F) << line.text;
        }
    }
    // Without this the loop would also pass if no line had matched at all.
    EXPECT_GE(carrying, 1u);
}

// Last here: the lines it floods are held back for a while.
TEST_F(EngineListenerTest, PacketsForUnknownGroupsWriteABoundedNumberOfLines) {
    createGroup("A");
    const uint8_t payload[2] = {7, 8};
    // The time is taken because the permitted number of lines grows with how long the flood lasts.
    const auto began = std::chrono::steady_clock::now();
    groups.find("A")->raise([&](IGroupNotifications &n) {
        for (int i = 0; i < 2000; ++i) {
            n.onGroupRtpReceived("X", "{}", payload, sizeof(payload), nullptr);
            n.onGroupRawReceived("X", payload, sizeof(payload), nullptr);
        }
    });
    // With the two payload kinds above, this makes 6000 events for an id that is not a group here.
    for (int i = 0; i < 2000; ++i) listener().onGroupRediscovered("G", "{}");
    settle();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // Five kinds of line (two per payload kind, one per advert), each at
    // most once per 5 s window.
    const size_t windows = 1 + static_cast<size_t>(tookMs / 5000) + 1;
    size_t lines = 0;
    for (const auto &line : logger.lines()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix fits the Rtp, Raw and Rediscovered lines alike.
        lines += line.text.rfind("onGroupR", 0) == 0 ? 1 : 0;
    }
    // The extra window allows for a flood that straddles a window's edge. A run of 300 ms gives 2
    // windows and at most 10 lines; one of 6200 ms gives 3 windows and at most 15.
    EXPECT_LE(lines, 5 * windows) << tookMs << " ms";
}

// A gateway announcing one new channel after another makes one asset, and
// one failing group creation, per channel: the failure lines of a burst are
// written once each, not once per channel.
TEST_F(EngineGroupFixture, FailingGroupsOfDiscoveredAssetsWriteEachLineOnce) {
    startEngineWithRealAudioGroups();
    for (int n = 0; n < 20; ++n) {
        ConfigurationObjects::Group group;
        group.type = ConfigurationObjects::Group::gtAudio;
        // Every id differs and ends in a line break, so the lines can be held back only if the
        // limit ignores the id.
        group.id = "CH" + std::to_string(n) + "\r\n";
        group.rx.address = "239.5.5.5";
        group.rx.port = 5000 + n;
        group.tx = group.rx;
        group.txAudio.encoder = ConfigurationObjects::TxAudio::ctG711ulaw;
        static_cast<IDiscoveryListener &>(*engine).onGroupAssetDiscovered(group.id.c_str(), group.serialize().c_str());
    }
    settle();
    // Only the log is thinned out: the subscriber still hears about each of the 20 failures.
    EXPECT_EQ(subscriber.count("onGroupCreateFailed"), 20u);
    const char *const lines[] = {
        "createAudioInput could not find a device id of 0 in the registry",
        "configure: cannot create an input instance for device 0",
        "createAudioOutput could not find a device id of 0 in the registry",
        "configure: cannot create an output instance for device 0",
        "createGroup/failed configuration: the group cannot open its audio output device",
    };
    for (const char *line : lines) EXPECT_EQ(logger.linesContaining(line).size(), 1u) << line;
    // The failure's one line says why.
    EXPECT_EQ(logger.count("createGroup/failed configuration"), 0u);
}

}  // namespace
