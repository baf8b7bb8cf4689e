#include <unistd.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/rtp_header_extension.h"
#include "net/i_datagram_socket_connection.h"
#include "net/receive_buffer_sizer.h"
#include "net/udp_event_loop.h"
#include "platform/thread_start.h"
#include "support/engine_group_fixture.h"
#include "support/held_event_loop.h"
#include "support/loopback_sockets.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"
#include "tavrix/codecs/rtp_packet.h"
#include "tavrix/engine/net_engine_factories.h"
#include "tavrix/group/group.h"

namespace {

// A UDP port that was free a moment ago: multicast listeners need a fixed one.
int32_t freeUdpPort() {
    const int socket = openLoopbackSocket(AF_INET, SOCK_DGRAM);
    sockaddr_storage address{};
    int32_t port = 0;
    if (socket >= 0 && localAddressOf(socket, address)) {
        port = ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
    }
    if (socket >= 0) close(socket);
    return port;
}

// The receive buffer of a socket, as the kernel counts it.
int receiveBufferOf(int socket) {
    int bytes = 0;
    socklen_t length = sizeof(bytes);
    return getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, &length) == 0 ? bytes : -1;
}

// The datagrams the kernel dropped at the socket's full buffer so far.
uint32_t kernelDropsOf(int socket) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(info);
    return getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 ? info[SK_MEMINFO_DROPS] : UINT32_MAX;
}

// A talker's 20 ms G.711 frame, without the group extension.
std::vector<uint8_t> audioFrame(uint32_t ssrc, uint16_t sequence) {
    const std::vector<uint8_t> payload(160, 0xff);
    RtpPacket packet;
    packet.buildSkeleton(0, payload.data(), payload.size());
    packet.buildHeader(0, false, ssrc, sequence, 160u * sequence, nullptr, 0, 0);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

// A blob for every node, as tavrixSendGroupBlob sends it on an audio group.
std::vector<uint8_t> blobDatagram() {
    const uint8_t source[kHdrExtNodeIdSize] = {1};
    const uint8_t everyone[kHdrExtNodeIdSize] = {};
    uint8_t extension[kBlobHdrExtDataSize];
    buildBlobHeaderExtension(3, source, everyone, extension);
    const std::string text = "late but wanted";
    RtpPacket packet;
    packet.buildSkeleton(sizeof(extension), reinterpret_cast<const uint8_t *>(text.data()), text.size());
    packet.buildHeader(66, false, 5, 1, 0, extension, sizeof(extension), kBlobHeaderExtensionProfile);
    return std::vector<uint8_t>(packet.data(), packet.data() + packet.length());
}

// Sends to the groups' multicast address on loopback.
class GroupSender {
public:
    explicit GroupSender(int32_t port) : socket_(socket(AF_INET, SOCK_DGRAM, 0)) {
        in_addr loopback{htonl(INADDR_LOOPBACK)};
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
        target_.sin_family = AF_INET;
        target_.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "239.1.1.1", &target_.sin_addr);
    }
    ~GroupSender() { close(socket_); }
    GroupSender(const GroupSender &) = delete;
    GroupSender &operator=(const GroupSender &) = delete;
    void send(const std::vector<uint8_t> &bytes) {
        EXPECT_EQ(sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target_),
                         sizeof(target_)),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int socket_;
    sockaddr_in target_{};
};

// A Group with its connectivity state open to tests.
class ConnectivityProbe : public Group {
public:
    using Group::activePath_;
    using Group::directState_;
    using Group::mainConnection_;
    using Group::multicastFailoverDeadlineMs_;
    using Group::priorityTranslationConnection_;
    using Group::relayState_;
    using Group::rtcpPresenceConnection_;
    using Group::transportRestartDueMs_;
    using Group::txConnection_;
};

// A started Engine with real groups and real UDP connections; relay links
// are the scriptable double.
class GroupConnectivityTest : public EngineGroupFixture {
protected:
    void SetUp() override {
        EngineGroupFixture::SetUp();
        prepareFactories = [](EngineFactories &factories) {
            factories.makeGroup = []() -> Group * { return new ConnectivityProbe(); };
            fillDatagramConnectionMakers(factories);
        };
        startEngine();
        port = freeUdpPort();
        ASSERT_GT(port, 0);
    }

    nlohmann::json groupJson(const std::string &id, int type = Group::kAudio) const {
        return {{"id", id},
                {"type", type},
                {"interfaceName", "lo"},
                {"rx", {{"address", "239.1.1.1"}, {"port", port}}},
                {"tx", {{"address", "239.1.1.1"}, {"port", port}}},
                {"txAudio", {{"encoder", 1}}},
                {"audio", {{"enabled", false}}},
                {"timeline", {{"enabled", false}}}};
    }
    nlohmann::json relayGroupJson(const std::string &id, int type = Group::kAudio) const {
        nlohmann::json json = groupJson(id, type);
        json["zuvanpoints"] = {{{"host", {{"address", "relay.test"}, {"port", 7443}}}}};
        json["securityLevel"] = 3;
        return json;
    }

    ConnectivityProbe *create(const nlohmann::json &json) {
        engine->createGroup(json.dump().c_str());
        settle();
        ConnectivityProbe *found = nullptr;
        const std::string id = json["id"];
        onMain([&] { found = static_cast<ConnectivityProbe *>(engine->findGroup(id)); });
        return found;
    }

    // The extra text of every event of that name for the id, in order.
    std::vector<std::string> details(const std::string &name, const std::string &id) const {
        std::vector<std::string> texts;
        for (const auto &event : subscriber.named(name)) {
            if (event.id == id) texts.push_back(event.extra);
        }
        return texts;
    }
    // "name" of every connection event of the id, in order.
    std::vector<std::string> connectionEvents(const std::string &id) const {
        std::vector<std::string> names;
        for (const auto &event : subscriber.events()) {
            if (event.id != id) continue;
            if (event.name == "onGroupConnected" || event.name == "onGroupDisconnected" ||
                event.name == "onGroupConnectFailed") {
                names.push_back(event.name);
            }
        }
        return names;
    }
    bool waitForEvent(const std::string &name, size_t count) {
        return waitUntil([&] { return subscriber.count(name) >= count; });
    }

    std::string detail(int type, const std::string &peer, bool asFailover, const std::string &reason,
                       const std::string &id = "g1") const {
        return nlohmann::json({{"groupConnectionDetail",
                                {{"asFailover", asFailover},
                                 {"connectionType", type},
                                 {"id", id},
                                 {"peer", peer},
                                 {"reason", reason}}}})
            .dump();
    }
    std::string multicastPeer() const {
        const std::string endpoint = "239.1.1.1:" + std::to_string(port);
        return endpoint + "/" + endpoint;
    }

    // Group "g1" with its presence and priority receive connections beside
    // the main one, joined, every connection connected; null when any step
    // failed.
    ConnectivityProbe *joinWithExtraReceivers() {
        nlohmann::json json = groupJson("g1");
        json["rtcpPresenceRx"] = {{"address", "239.1.1.2"}, {"port", port}};
        json["priorityTranslation"] = {{"rx", {{"address", "239.1.1.3"}, {"port", port}}},
                                       {"tx", {{"address", "239.1.1.3"}, {"port", port}}}};
        ConnectivityProbe *group = create(json);
        if (group == nullptr) return nullptr;
        engine->joinGroup("g1");
        const bool connected =
            waitForEvent("onGroupConnected", 1) &&
            waitUntil([&] { return logger.linesContaining("packet receiver is connected, ctx=0x2").size() == 1; }) &&
            waitUntil([&] { return logger.linesContaining("packet receiver is connected, ctx=0x1").size() == 1; });
        return connected ? group : nullptr;
    }

    // Datagrams the group has processed (engineMainQ's count).
    uint64_t rxPackets(ConnectivityProbe *group) {
        uint64_t packets = 0;
        onMain([&] { packets = group->rxTraffic().packets; });
        return packets;
    }

    int32_t port = 0;
};

TEST_F(GroupConnectivityTest, DirectJoinReportsJoinedThenConnectedWithTheTransport) {
    // The extra receive connections connect too, but raise no group event.
    ConnectivityProbe *group = joinWithExtraReceivers();
    ASSERT_NE(group, nullptr);
    settle();

    std::vector<std::string> order;
    for (const auto &event : subscriber.events()) {
        if (event.name == "onGroupJoined" || event.name == "onGroupConnected") order.push_back(event.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"onGroupJoined", "onGroupConnected"}));
    EXPECT_EQ(details("onGroupConnected", "g1"), std::vector<std::string>{detail(1, multicastPeer(), false, "")});
    onMain([&] {
        EXPECT_TRUE(group->isConnected());
        EXPECT_EQ(group->activePath_, Group::kPathDirect);
        EXPECT_NE(group->rtcpPresenceConnection_, nullptr);
        EXPECT_NE(group->priorityTranslationConnection_, nullptr);
        EXPECT_EQ(group->txConnection_, group->mainConnection_);
    });

    // Joining a joined group opens nothing new (the engine passes on only
    // the first joined report).
    IDatagramSocketConnection *opened = nullptr;
    onMain([&] { opened = group->mainConnection_; });
    engine->joinGroup("g1");
    settle();
    onMain([&] { EXPECT_EQ(group->mainConnection_, opened); });
    EXPECT_EQ(subscriber.count("onGroupConnected"), 1u);

    engine->leaveGroup("g1");
    settle();
    // The leave's own disconnected report carries no detail.
    const std::vector<std::string> disconnected = details("onGroupDisconnected", "g1");
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0].find("groupConnectionDetail"), std::string::npos);
    EXPECT_EQ(subscriber.count("onGroupLeft"), 1u);
    onMain([&] {
        EXPECT_FALSE(group->isJoined());
        EXPECT_EQ(group->mainConnection_, nullptr);
        EXPECT_EQ(group->rtcpPresenceConnection_, nullptr);
        EXPECT_EQ(group->priorityTranslationConnection_, nullptr);
        EXPECT_EQ(group->txConnection_, nullptr);
    });
    // Closing the connections after the leave reports nothing more.
    settle();
    EXPECT_EQ(connectionEvents("g1"), (std::vector<std::string>{"onGroupConnected", "onGroupDisconnected"}));
}

// A join whose connections cannot start (the socket loop gets no thread, as
// under a small "ulimit -u") fails as an opening does: joined, then
// connect failed, never connected, and the start is tried again from
// housekeeping with a growing pause until a thread can be had; then the
// group connects as any other.
TEST_F(GroupConnectivityTest, ConnectionsWhoseLoopGetsNoThreadAreStartedAgainLater) {
    nlohmann::json json = groupJson("g1");
    json["rtcpPresenceRx"] = {{"address", "239.1.1.2"}, {"port", port}};
    ConnectivityProbe *group = create(json);
    ASSERT_NE(group, nullptr);
    ManualClock groupClock;
    onMain([&] { group->setClock(&groupClock); });
    const auto housekeepAfter = [&](int64_t ms) {
        groupClock.advanceMs(ms);
        onMain([this] { engine->housekeepGroups(); });
        settle();
    };

    refuseThreadStartsNamedForTesting("udpSocketLoop");
    engine->joinGroup("g1");
    settle();
    const bool refusedAtJoin = subscriber.count("onGroupConnectFailed") == 1;
    housekeepAfter(Group::kTransportRestartStepMs - 1);
    const size_t failedBeforeDue = subscriber.count("onGroupConnectFailed");
    housekeepAfter(1);
    const size_t failedWhenDue = subscriber.count("onGroupConnectFailed");
    uint64_t nextDue = 0;
    uint64_t now = 0;
    onMain([&] {
        nextDue = group->transportRestartDueMs_;
        now = group->nowMs();
    });
    refuseThreadStartsNamedForTesting(nullptr);

    EXPECT_TRUE(refusedAtJoin);
    EXPECT_EQ(failedBeforeDue, 1u);
    EXPECT_EQ(failedWhenDue, 2u);
    EXPECT_EQ(nextDue, now + 2 * Group::kTransportRestartStepMs);
    EXPECT_EQ(details("onGroupJoined", "g1").size(), 1u);
    EXPECT_EQ(details("onGroupConnectFailed", "g1").front(),
              detail(1, multicastPeer(), false, std::string("no socket loop can run (") + std::strerror(EAGAIN) + ")"));
    EXPECT_FALSE(logger.linesContaining("udp.GRP:g1 cannot start - no socket loop can run (").empty());
    EXPECT_TRUE(logger.linesContaining("wakeup socket").empty());
    EXPECT_EQ(logger.linesContaining("a direct connection cannot start - trying again in 1500 ms").size(), 1u);
    onMain([&] {
        EXPECT_TRUE(group->isJoined());
        EXPECT_FALSE(group->isConnected());
    });

    housekeepAfter(2 * Group::kTransportRestartStepMs);
    ASSERT_TRUE(waitForEvent("onGroupConnected", 1));
    ASSERT_TRUE(waitUntil([&] { return logger.linesContaining("packet receiver is connected, ctx=0x1").size() == 1; }));
    EXPECT_EQ(logger.linesContaining("g1 direct connections started").size(), 1u);
    onMain([&] {
        EXPECT_TRUE(group->isConnected());
        EXPECT_EQ(group->transportRestartDueMs_, 0u);
    });
    EXPECT_EQ(connectionEvents("g1"),
              (std::vector<std::string>{"onGroupConnectFailed", "onGroupConnectFailed", "onGroupConnected"}));
    engine->leaveGroup("g1");
    settle();
    onMain([&] { group->setClock(nullptr); });
}

// A group whose direct connection no start can open (made from its type and
// id alone, an rx address that is a name, a target of the other family) is
// joined and then fails to connect once, the event saying why; no fatal
// line, no connection left open, and nothing tried again, however long the
// group waits, until it joins again. A group with only a tx address sends
// from a connection of its target's family.
TEST_F(GroupConnectivityTest, ADirectPathNoStartCanOpenFailsOnceSayingWhy) {
    const int32_t txPort = freeUdpPort();
    struct Case {
        const char *id;
        nlohmann::json rx;
        nlohmann::json tx;
        const char *reason;  // null: the group connects
        std::string peer;
    };
    const Case cases[] = {
        {"alone", nullptr, nullptr, "the group has no rx or tx address", ""},
        {"named", {{"address", "localhost"}, {"port", port}}, nullptr,
         "the rx address 'localhost' is not an IP address", ""},
        {"mixed", {{"address", "127.0.0.1"}, {"port", port}}, {{"address", "::1"}, {"port", txPort}},
         "the transmit address '::1' is not of the receive address's family",
         "127.0.0.1:" + std::to_string(port) + "/::1:" + std::to_string(txPort)},
        {"sender", nullptr, {{"address", "127.0.0.1"}, {"port", txPort}}, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        subscriber.clear();
        logger.clear();
        nlohmann::json json = {{"id", c.id}, {"type", Group::kAudio}, {"interfaceName", "lo"},
                               {"txAudio", {{"encoder", 1}}}, {"audio", {{"enabled", false}}},
                               {"timeline", {{"enabled", false}}}};
        if (!c.rx.is_null()) json["rx"] = c.rx;
        if (!c.tx.is_null()) json["tx"] = c.tx;
        ConnectivityProbe *group = create(json);
        ASSERT_NE(group, nullptr);
        ManualClock groupClock;
        onMain([&] { group->setClock(&groupClock); });
        // The group never outlives its clock, whatever fails below.
        const std::shared_ptr<void> unsetClock(nullptr, [&](void *) { onMain([&] { group->setClock(nullptr); }); });
        engine->joinGroup(c.id);
        if (c.reason == nullptr) {
            ASSERT_TRUE(waitForEvent("onGroupConnected", 1));
            EXPECT_EQ(connectionEvents(c.id), std::vector<std::string>{"onGroupConnected"});
        } else {
            ASSERT_TRUE(waitForEvent("onGroupConnectFailed", 1));
            // However long it waits, nothing tries again.
            for (int pass = 0; pass < 3; ++pass) {
                groupClock.advanceMs(Group::kTransportRestartMaxMs);
                onMain([this] { engine->housekeepGroups(); });
                settle();
            }
            EXPECT_EQ(details("onGroupConnectFailed", c.id),
                      std::vector<std::string>{detail(1, c.peer, false, c.reason, c.id)});
            EXPECT_EQ(connectionEvents(c.id), std::vector<std::string>{"onGroupConnectFailed"});
            EXPECT_EQ(logger.linesContaining(std::string(c.id) + " cannot connect directly - " + c.reason).size(), 1u);
            onMain([&] {
                EXPECT_TRUE(group->isJoined());
                EXPECT_FALSE(group->isConnected());
                EXPECT_EQ(group->mainConnection_, nullptr);
                EXPECT_EQ(group->txConnection_, nullptr);
                EXPECT_EQ(group->transportRestartDueMs_, 0u);
            });
        }
        std::vector<std::string> order;
        for (const auto &event : subscriber.events()) {
            if (event.id == c.id && (event.name == "onGroupJoined" || event.name == "onGroupConnectFailed")) {
                order.push_back(event.name);
            }
        }
        EXPECT_EQ(order.front(), "onGroupJoined");
        for (const RecordingLogger::Line &line : logger.lines()) EXPECT_NE(line.level, kLogFatal) << line.text;
        engine->leaveGroup(c.id);
        settle();
    }
}

TEST_F(GroupConnectivityTest, ExtraConnectionsOpenOnlyForAddressTexts) {
    struct Case {
        const char *id;
        const char *rtcpAddress;
        const char *translationAddress;
        bool rtcpOpened;
        bool translationOpened;
    };
    const std::vector<Case> cases = {
        {"none", "", "", false, false},
        {"names", "presence.example", "not-an-address", false, false},
        {"v4", "239.1.1.2", "", true, false},
        {"v6", "not-an-address", "ff02::1:3", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        nlohmann::json json = groupJson(c.id);
        json["rtcpPresenceRx"] = {{"address", c.rtcpAddress}, {"port", port}};
        json["priorityTranslation"] = {{"rx", {{"address", c.translationAddress}, {"port", port}}},
                                       {"tx", {{"address", c.translationAddress}, {"port", port}}}};
        ConnectivityProbe *group = create(json);
        ASSERT_NE(group, nullptr);
        engine->joinGroup(c.id);
        settle();
        onMain([&] {
            EXPECT_NE(group->mainConnection_, nullptr);
            EXPECT_EQ(group->rtcpPresenceConnection_ != nullptr, c.rtcpOpened);
            EXPECT_EQ(group->priorityTranslationConnection_ != nullptr, c.translationOpened);
        });
        engine->leaveGroup(c.id);
        settle();
    }
}

TEST_F(GroupConnectivityTest, BlackholeTransportJoinsWithoutAnyConnection) {
    for (const char *name : {"BlackHole", "blackhole", "BLACKHOLE"}) {
        SCOPED_TRACE(name);
        const std::string id = std::string("bh-") + name;
        nlohmann::json json = groupJson(id);
        json["appTransport"] = {{"enabled", true}, {"id", name}};
        ConnectivityProbe *group = create(json);
        ASSERT_NE(group, nullptr);
        engine->joinGroup(id.c_str());
        settle();
        EXPECT_EQ(details("onGroupJoined", id).size(), 1u);
        onMain([&] {
            EXPECT_TRUE(group->isJoined());
            EXPECT_EQ(group->mainConnection_, nullptr);
            EXPECT_FALSE(group->isConnected());
        });
        EXPECT_TRUE(connectionEvents(id).empty());
    }
}

TEST_F(GroupConnectivityTest, RelayJoinRegistersTheStreamAndReportsItsEvents) {
    ConnectivityProbe *group = create(relayGroupJson("g1"));
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(links.size(), 1u);
    LeafDouble &link = *links[0];
    link.setZuvanpointAddress("relay.test:7443");

    engine->joinGroup("g1");
    settle();
    const auto registrations = link.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    const LeafDouble::StreamRegistration &r = registrations[0];
    EXPECT_EQ(r.target, static_cast<IStreamNotifications *>(group));
    EXPECT_EQ(r.streamId, "g1");
    EXPECT_EQ(r.rxAddress, "239.1.1.1");
    EXPECT_EQ(r.rxPort, port);
    EXPECT_EQ(r.txAddress, "239.1.1.1");
    EXPECT_EQ(r.txPort, port);
    EXPECT_TRUE(r.forwardToUnicastMesh);
    EXPECT_EQ(r.securityLevel, 3u);
    EXPECT_EQ(link.joinCount, 1);
    onMain([&] {
        EXPECT_EQ(group->mainConnection_, nullptr);
        // No failover configured: nothing is scheduled.
        EXPECT_EQ(group->multicastFailoverDeadlineMs_, 0u);
    });

    struct Loss {
        int32_t reason;
        const char *text;
    };
    const std::vector<Loss> losses = {{3, "NotAllowed"}, {7, ""}, {1, "NoLink"}, {4, "GeneralDenial"}};
    std::vector<std::string> expectedConnected;
    std::vector<std::string> expectedDisconnected;
    for (const Loss &loss : losses) {
        link.connectStreams();
        settle();
        onMain([&] { EXPECT_TRUE(group->isConnected()); });
        link.disconnectStreams(loss.reason);
        settle();
        onMain([&] { EXPECT_FALSE(group->isConnected()); });
        expectedConnected.push_back(detail(2, "relay.test:7443", false, ""));
        expectedDisconnected.push_back(detail(2, "relay.test:7443", false, loss.text));
    }
    EXPECT_EQ(details("onGroupConnected", "g1"), expectedConnected);
    EXPECT_EQ(details("onGroupDisconnected", "g1"), expectedDisconnected);

    engine->leaveGroup("g1");
    settle();
    EXPECT_EQ(link.unregisteredTokens(), std::vector<uint16_t>{r.token});
    EXPECT_TRUE(link.registrations().empty());
    EXPECT_EQ(link.joinCount, 0);
    // A stream event that comes after the leave changes nothing.
    const size_t before = subscriber.events().size();
    onMain([&] { group->onStreamConnected(&link, r.token); });
    settle();
    EXPECT_EQ(subscriber.events().size(), before);
}

class GroupFailoverTest : public GroupConnectivityTest {
protected:
    void SetUp() override {
        GroupConnectivityTest::SetUp();
        nlohmann::json json = relayGroupJson("g1");
        json["enableMulticastFailover"] = true;
        json["multicastFailoverSecs"] = 1;
        group = create(json);
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(links.size(), 1u);
        link = links[0];
        onMain([&] { group->setClock(&groupClock); });
        engine->joinGroup("g1");
        settle();
    }
    void TearDown() override {
        if (group != nullptr) onMain([&] { group->setClock(nullptr); });
        GroupConnectivityTest::TearDown();
    }
    // Advances the group's clock, then runs one housekeeping pass.
    void housekeepAfter(int64_t ms) {
        groupClock.advanceMs(ms);
        onMain([this] { engine->housekeepGroups(); });
    }
    size_t failoverLines() const { return logger.linesContaining("g1 failing over to multicast operation").size(); }

    ManualClock groupClock;
    ConnectivityProbe *group = nullptr;
    LeafDouble *link = nullptr;
};

TEST_F(GroupFailoverTest, StreamThatNeverConnectsFailsOverAndTheRelayTakesBackOver) {
    EXPECT_EQ(logger.linesContaining("join - multicast failover scheduled in 1000 ms").size(), 1u);
    housekeepAfter(999);
    EXPECT_EQ(failoverLines(), 0u);
    onMain([&] { EXPECT_EQ(group->mainConnection_, nullptr); });

    housekeepAfter(1);
    EXPECT_EQ(failoverLines(), 1u);
    ASSERT_TRUE(waitForEvent("onGroupConnected", 1));
    settle();
    EXPECT_EQ(details("onGroupConnected", "g1"), std::vector<std::string>{detail(1, multicastPeer(), true, "")});
    onMain([&] {
        EXPECT_EQ(group->activePath_, Group::kPathDirect);
        EXPECT_EQ(group->multicastFailoverDeadlineMs_, 0u);
    });

    // The relay stream comes: the multicast path ends and closes.
    link->setZuvanpointAddress("relay.test:7443");
    link->connectStreams();
    settle();
    EXPECT_EQ(details("onGroupDisconnected", "g1"), std::vector<std::string>{detail(1, multicastPeer(), true, "")});
    EXPECT_EQ(details("onGroupConnected", "g1"),
              (std::vector<std::string>{detail(1, multicastPeer(), true, ""), detail(2, "relay.test:7443", false, "")}));
    onMain([&] {
        EXPECT_EQ(group->mainConnection_, nullptr);
        EXPECT_EQ(group->txConnection_, nullptr);
        EXPECT_EQ(group->activePath_, Group::kPathRelay);
        EXPECT_EQ(group->directState_, Group::kStateDown);
    });

    // Losing it again arms the next failover.
    link->disconnectStreams(3);
    settle();
    EXPECT_EQ(details("onGroupDisconnected", "g1").back(), detail(2, "relay.test:7443", false, "NotAllowed"));
    EXPECT_EQ(logger.linesContaining("onStreamDisconnected - multicast failover scheduled in 1000 ms").size(), 1u);
    housekeepAfter(1000);
    EXPECT_EQ(failoverLines(), 2u);
    ASSERT_TRUE(waitForEvent("onGroupConnected", 3));
    EXPECT_EQ(details("onGroupConnected", "g1").back(), detail(1, multicastPeer(), true, ""));
}

TEST_F(GroupFailoverTest, StreamThatConnectsBeforeTheDeadlineCancelsTheFailover) {
    housekeepAfter(500);
    link->connectStreams();
    settle();
    housekeepAfter(5000);
    EXPECT_EQ(failoverLines(), 0u);
    onMain([&] {
        EXPECT_EQ(group->mainConnection_, nullptr);
        EXPECT_EQ(group->activePath_, Group::kPathRelay);
    });
}

// The failover deadline lists the group for housekeeping: it is looked at
// in every pass until the deadline is due or cancelled, and not after.
TEST_F(GroupFailoverTest, PendingFailoverKeepsTheGroupInTheHousekeepingPasses) {
    auto listed = [this] {
        bool found = false;
        onMain([&] { found = engine->housekeepingList().contains(group); });
        return found;
    };
    EXPECT_TRUE(listed());
    housekeepAfter(999);
    EXPECT_TRUE(listed());
    housekeepAfter(1);
    EXPECT_EQ(failoverLines(), 1u);
    EXPECT_FALSE(listed());
    ASSERT_TRUE(waitForEvent("onGroupConnected", 1));

    // The relay comes back and goes again: a new deadline, listed again.
    link->setZuvanpointAddress("relay.test:7443");
    link->connectStreams();
    settle();
    link->disconnectStreams(3);
    settle();
    EXPECT_TRUE(listed());
    housekeepAfter(1000);
    EXPECT_EQ(failoverLines(), 2u);
    EXPECT_FALSE(listed());
}

TEST_F(GroupFailoverTest, DirectPathThatConnectsAfterTheRelayCameBackIsClosedSilently) {
    // The stream returns while the direct connection is still opening; its
    // late connected report then only closes the direct path.
    groupClock.advanceMs(1000);
    onMain([&] {
        group->relayState_ = Group::kStateConnected;
        engine->housekeepGroups();
    });
    ASSERT_EQ(failoverLines(), 1u);
    ASSERT_TRUE(waitUntil([&] {
        bool closed = false;
        onMain([&] { closed = group->mainConnection_ == nullptr; });
        return closed;
    }));
    settle();
    EXPECT_TRUE(connectionEvents("g1").empty());
}

// An audio group's receive sockets hold at least what one talker sends
// within the playable wait, at the charge most network cards make; the
// presence connection, whose datagrams do not go stale, keeps the system's
// buffer and no bound.
TEST_F(GroupConnectivityTest, AudioReceiveSocketsHoldAPlayableWaitOthersTheSystemsBuffer) {
    ConnectivityProbe *group = joinWithExtraReceivers();
    ASSERT_NE(group, nullptr);
    int systemDefault = 0;
    std::ifstream("/proc/sys/net/core/rmem_default") >> systemDefault;
    const int least = static_cast<int>(Group::kRxFramesPerSecond * Group::kMaxRxWaitMs / 1000 *
                                       ReceiveBufferSizer::kAssumedTruesizeBytes);
    onMain([&] {
        for (IDatagramSocketConnection *connection :
             {group->mainConnection_, group->priorityTranslationConnection_, group->rtcpPresenceConnection_}) {
            ASSERT_NE(connection, nullptr);
            const bool audio = connection != group->rtcpPresenceConnection_;
            EXPECT_EQ(receiveBufferOf(connection->rxSocket()), audio ? least : systemDefault) << connection->name();
        }
    });
    engine->leaveGroup("g1");
    settle();
}

// Twenty talkers on one group share its socket: a reader held for 100 ms
// (a busy core, a page-fault storm) finds every talker's frames of that
// time waiting, none dropped by the kernel at a full buffer, once the
// buffer has seen what the group carries.
TEST_F(GroupConnectivityTest, TwentyTalkersLoseNothingToAReaderHeldForAHundredMilliseconds) {
    constexpr int kTalkers = 20;
    ConnectivityProbe *group = create(groupJson("g1"));
    ASSERT_NE(group, nullptr);
    engine->joinGroup("g1");
    ASSERT_TRUE(waitForEvent("onGroupConnected", 1));
    IDatagramSocketConnection *connection = nullptr;
    onMain([&] { connection = group->mainConnection_; });
    ASSERT_NE(connection, nullptr);
    const int receiving = connection->rxSocket();
    const uint32_t dropsAtStart = kernelDropsOf(receiving);
    GroupSender sender(port);
    uint16_t sequence = 1;
    // Each round is 20 ms of every talker's frames, sent together.
    auto round = [&] {
        for (uint32_t talker = 1; talker <= kTalkers; ++talker) sender.send(audioFrame(talker, sequence));
        ++sequence;
    };
    // Half a second of traffic: the buffer sees what the group carries.
    for (int i = 0; i < 25; ++i) {
        round();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every frame sent is accounted for: processed, shed as stale, or
    // dropped by the kernel.
    auto accountedFor = [&](uint32_t sent) {
        return waitUntil([&] {
            return rxPackets(group) + connection->staleDatagramCount() + (kernelDropsOf(receiving) - dropsAtStart) ==
                   sent;
        });
    };
    ASSERT_TRUE(accountedFor(25u * kTalkers));
    const uint32_t dropsBefore = kernelDropsOf(receiving);

    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    HeldEventLoop held(*loop);
    for (int i = 0; i < 5; ++i) round();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.release();
    UdpEventLoop::release(loop);

    // Read late, a frame may still count as stale; none may be lost unread.
    ASSERT_TRUE(accountedFor(30u * kTalkers));
    EXPECT_EQ(kernelDropsOf(receiving) - dropsBefore, 0u) << "dropped by the kernel in the pause";
    EXPECT_EQ(kernelDropsOf(receiving) - dropsAtStart, 0u) << "dropped by the kernel in all";
    engine->leaveGroup("g1");
    settle();
}

// Datagrams that sat in the group's socket past the playable wait (the
// socket loop held meanwhile, as a busy core holds it): audio is dropped as
// it is read, never reaches the engine, and counts as late in the group's
// health report; a blob and a datagram that is no RTP are handed on
// however late, since nothing of them goes stale.
TEST_F(GroupConnectivityTest, AudioLeftInTheSocketPastThePlayableWaitCountsAsLateOtherDatagramsGoOn) {
    ConnectivityProbe *group = create(groupJson("g1"));
    ASSERT_NE(group, nullptr);
    engine->joinGroup("g1");
    ASSERT_TRUE(waitForEvent("onGroupConnected", 1));
    ASSERT_TRUE(waitForKernelReceiveStamps());

    UdpEventLoop *loop = UdpEventLoop::acquire();
    ASSERT_NE(loop, nullptr);
    HeldEventLoop held(*loop);
    GroupSender sender(port);
    for (uint16_t i = 1; i <= 3; ++i) sender.send(audioFrame(7, i));
    sender.send(blobDatagram());
    sender.send(std::vector<uint8_t>{'s', 't', 'a', 'l', 'e'});
    // The wait only grows while the loop is held: no bound on this sleep
    // can make the datagrams younger.
    std::this_thread::sleep_for(std::chrono::milliseconds(Group::kMaxRxWaitMs + 100));
    held.release();
    UdpEventLoop::release(loop);

    IDatagramSocketConnection *connection = nullptr;
    onMain([&] { connection = group->mainConnection_; });
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(waitUntil([&] { return connection->staleDatagramCount() == 3 && rxPackets(group) == 2; }))
        << connection->staleDatagramCount() << " counted late, " << rxPackets(group) << " processed";
    engine->requestGroupHealthReport("g1");
    ASSERT_TRUE(waitForEvent("onGroupHealthReport", 1));
    const nlohmann::json report = nlohmann::json::parse(subscriber.named("onGroupHealthReport").back().json);
    EXPECT_EQ(report["groupHealthReport"]["latePacketsDiscarded"], 3);
    ASSERT_TRUE(waitForEvent("onGroupBlobReceived", 1));
    engine->leaveGroup("g1");
    settle();
}

TEST_F(GroupConnectivityTest, LeavingPresenceGroupWaitsForItsRelayQueueAtMostFiftyMs) {
    ConnectivityProbe *group = create(relayGroupJson("p1", Group::kPresence));
    ASSERT_NE(group, nullptr);
    LeafDouble &link = *links.back();

    // Nothing queued anywhere and no main connection: the leave goes on at once.
    engine->joinGroup("p1");
    engine->leaveGroup("p1");
    settle();
    EXPECT_TRUE(logger.linesContaining("waiting for outbound flush").empty());

    link.outboundQueueEmpty = false;
    engine->joinGroup("p1");
    settle();
    std::chrono::steady_clock::duration took{};
    onMain([&] {
        const auto start = std::chrono::steady_clock::now();
        group->leave(true);
        took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_GE(took, std::chrono::milliseconds(Group::kLeaveFlushWaitMs));
    EXPECT_EQ(logger.linesContaining("leave exceeded wait time of 50 milliseconds waiting for outbound flush").size(),
              1u);
}

} // namespace
