// A real group on a real relay link to the relay stand-in: the stream's
// registration makes the group connected over the relay, the group's packets
// leave as media frames under the relay's token, and media the relay sends
// under that token reach the group as a talker.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/group_receive_fixture.h"
#include "support/loopback_sockets.h"
#include "support/leaf_recorders.h"
#include "support/relay_stand_in.h"
#include "support/wait_until.h"
#include "tavrix/engine/net_engine_factories.h"

namespace {

class GroupRelayLinkTest : public GroupReceiveFixture {
protected:
    void beforeStart() override {
        auto previous = extraFactories;
        extraFactories = [previous](EngineFactories &factories) {
            if (previous) previous(factories);
            fillRelayLinkMaker(factories);
        };
    }
};

TEST_F(GroupRelayLinkTest, StreamConnectsSendsUnderTheServerTokenAndHearsTheRelaysTalker) {
    RelayStandIn relay(RelayTestCertificates::get().server);
    const ConfigurationObjects::Zuvanpoint entry = relayEntry(relay.port());
    nlohmann::json json = {{"id", "g1"},
                           {"type", 1},
                           {"txAudio", {{"encoder", 1}}},
                           {"audio", {{"enabled", false}}},
                           {"timeline", {{"enabled", false}}},
                           {"zuvanpoints",
                            {{{"host", {{"address", "127.0.0.1"}, {"port", relay.port()}}},
                              {"certificate", entry.certificate},
                              {"certificateKey", entry.certificateKey},
                              {"caCertificates", entry.caCertificates}}}}};
    engine->createGroup(json.dump().c_str());
    settle();
    engine->joinGroup("g1");
    ASSERT_TRUE(waitUntil([&] { return subscriber.count("onGroupConnected") >= 1; }));
    const std::string connected = subscriber.named("onGroupConnected")[0].extra;
    EXPECT_NE(connected.find("\"connectionType\":2"), std::string::npos) << connected;
    ASSERT_EQ(relay.framesWithOp(1).size(), 1u);
    EXPECT_EQ(relay.framesWithOp(1)[0].json()["streamId"], "g1");

    // The group's own packet goes out as media under the relay's token 7.
    const std::vector<uint8_t> payload = {1, 2, 3, 4};
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[payload.size()]);
    std::copy(payload.begin(), payload.end(), bytes.get());
    engine->sendGroupRtp("g1", std::move(bytes), payload.size(), "{\"pt\":96}");
    ASSERT_TRUE(waitUntil([&] { return !relay.framesWithOp(9).empty(); }));
    const std::vector<uint8_t> frame = relay.framesWithOp(9)[0].wire();
    ASSERT_GT(frame.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 8),
              (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ((frame[8] << 8) | frame[9], static_cast<int>(frame.size() - 10));
    EXPECT_EQ(frame[10], 0x00);
    EXPECT_EQ(frame[11], 0x07);
    EXPECT_EQ(frame[12] & 0xC0, 0x80);  // an RTP packet follows

    // A talker the relay forwards under the same token.
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        std::vector<uint8_t> media = {0x00, 0x07};
        const std::vector<uint8_t> packet = rtp(0x55667788, seq, seq * 160u, 0, ulawFrame(), talkerExtension("BOB", 3));
        media.insert(media.end(), packet.begin(), packet.end());
        relay.sendRaw(RelayStandIn::pack(1, 9, 0, media));
    }
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string &text : jsonOf("onGroupRxSpeakersChanged", "g1")) {
            if (text.find("\"alias\":\"BOB\"") != std::string::npos) return true;
        }
        return false;
    }));
    engine->leaveGroup("g1");
    settle();
}

// The group counts a packet sent only once a transport took it: through a
// relay, once the relay has registered the group's stream. A relay whose
// server refuses every connection takes nothing, and every packet counts as
// an error; a relay that answers takes each one.
TEST_F(GroupRelayLinkTest, PacketsCountAsSentOnlyWhenTheRelayTookThem) {
    // A port bound but not listening: every connection to it is refused.
    const int refusing = openLoopbackSocket(AF_INET, SOCK_STREAM);
    ASSERT_GE(refusing, 0);
    const std::unique_ptr<const int, void (*)(const int *)> closing(&refusing, [](const int *fd) { close(*fd); });
    sockaddr_storage address{};
    ASSERT_TRUE(localAddressOf(refusing, address));
    const uint16_t refusingPort = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    RelayStandIn relay(RelayTestCertificates::get().server);
    struct Case {
        const char *name;
        uint16_t port;
        bool connects;
    };
    const Case cases[] = {
        {"every connection refused", refusingPort, false},
        {"the relay answers", relay.port(), true},
    };
    constexpr int kPackets = 10;
    const std::vector<uint8_t> payload = {1, 2, 3, 4};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        subscriber.clear();
        const ConfigurationObjects::Zuvanpoint entry = relayEntry(c.port);
        const nlohmann::json json = {{"id", "g1"},
                                     {"type", 1},
                                     {"txAudio", {{"encoder", 1}}},
                                     {"audio", {{"enabled", false}}},
                                     {"timeline", {{"enabled", false}}},
                                     {"rangerPackets", {{"hangTimerSecs", 0}, {"count", 0}}},
                                     {"zuvanpoints",
                                      {{{"host", {{"address", "127.0.0.1"}, {"port", c.port}}},
                                        {"certificate", entry.certificate},
                                        {"certificateKey", entry.certificateKey},
                                        {"caCertificates", entry.caCertificates}}}}};
        engine->createGroup(json.dump().c_str());
        settle();
        engine->joinGroup("g1");
        if (c.connects) {
            ASSERT_TRUE(waitUntil([&] { return subscriber.count("onGroupConnected") >= 1; }));
        }
        size_t packetBytes = 0;
        for (int i = 0; i < kPackets; ++i) {
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[payload.size()]);
            std::copy(payload.begin(), payload.end(), bytes.get());
            engine->sendGroupRtp("g1", std::move(bytes), payload.size(), "{\"pt\":96}");
        }
        if (c.connects) {
            ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(9).size() >= static_cast<size_t>(kPackets); }));
            // The frame holds the relay's 2-byte token, then the packet.
            packetBytes = relay.framesWithOp(9)[0].wire().size() - 12;
        }
        settle();
        engine->requestGroupStatsReport("g1");
        settle();
        const std::vector<std::string> reports = jsonOf("onGroupStatsReport", "g1");
        ASSERT_EQ(reports.size(), 1u);
        const nlohmann::json traffic = nlohmann::json::parse(reports[0])["groupStats"]["txTraffic"];
        if (c.connects) {
            EXPECT_EQ(traffic, nlohmann::json({{"bytes", kPackets * packetBytes}, {"errors", 0}, {"packets", kPackets}}));
        } else {
            EXPECT_EQ(traffic, nlohmann::json({{"bytes", 0}, {"errors", kPackets}, {"packets", 0}}));
            EXPECT_EQ(subscriber.count("onGroupConnected"), 0u);
        }
        engine->leaveGroup("g1");
        engine->deleteGroup("g1");
        settle();
    }
}

}  // namespace
