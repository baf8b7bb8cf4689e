/*
 * Tests how DiscoveryManager announces groups over SAP multicast and how it reads such
 * announcements back. Group lines are wrapped in an SDP text that ends in a digest, and that text
 * in a SAP packet; the tests check the bytes built, then hand packets straight to
 * processSapDatagram or send them between two managers in a network namespace. What the reader
 * made of a packet shows in the harness listener's events and in captured log lines. Time moves
 * only when a test advances a harness's clock, and performHouseKeeping then sends what is due and
 * ages out what has gone quiet. Managers that were started get the calls that change them through
 * onQueue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "foundation/utils_encoding.h"
#include "discovery/discovery_manager.h"
#include "support/discovery_harness.h"
#include "support/heap_bytes.h"
#include "shared/digester.h"
#include "support/log_capture.h"
#include "support/recording_logger.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"

namespace {

// Hashed ahead of the lines, though the text itself never shows it, so a sender with another
// marker produces a digest that does not match.
const char kMarker[] = "{6B1E4F0A-93C2-4D57-A8E1-2F7C5D9B3E40}";

// Recomputes the digest independently of buildSdpText: the marker first, then the bytes of each
// line in order. Line ends are left out of the hash, which is why a text with LF alone still
// checks out.
std::string digestOf(const std::vector<std::string> &lines) {
    Crypto::Digester digester;
    EXPECT_TRUE(digester.init());
    digester.update(kMarker, strlen(kMarker));
    for (const std::string &line : lines) digester.update(line.data(), line.size());
    EXPECT_TRUE(digester.finish());
    return digester.getHexDigest();
}

// Cuts at each CRLF and leaves it out of the result. Text after the last CRLF is dropped, so a
// line counts only when it is terminated: "a\r\nb" gives just "a".
std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The address and port must stay the same as those the namespace tests open their MulticastSocket
// on, or the wire hears nothing. The ageing test also counts on the 15000 ms timeout, and the
// clock steps of 2000 ms on the default interval.
ConfigurationObjects::DiscoveryConfiguration sapConfiguration(bool advertise, int32_t intervalMs = 2000) {
    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.sap.enabled = true;
    configuration.sap.interfaceName = "lo";
    configuration.sap.address.address = "224.2.127.254";
    configuration.sap.address.port = 9875;
    configuration.sap.ageTimeoutMs = 15000;
    configuration.sap.advertising.enabled = advertise;
    configuration.sap.advertising.intervalMs = intervalMs;
    return configuration;
}

// Configures and starts two managers on the namespace's wire: a advertises as
// nodeA, b listens (and advertises as well when bAdvertises).
void startPair(ManagerHarness &a, ManagerHarness &b, const char *nodeA, bool bAdvertises) {
    a.manager->setNodeId(nodeA);
    a.manager->setToolName("Tavrix Engine test");
    b.manager->setNodeId("node-b");
    // A failed ASSERT returns from this helper only, not from the test, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE to stop there as well.
    ASSERT_TRUE(a.manager->configure(sapConfiguration(true)));
    ASSERT_TRUE(b.manager->configure(sapConfiguration(bAdvertises)));
    bool started = false;
    a.onQueue([&] { started = a.manager->start(); });
    ASSERT_TRUE(started);
    b.onQueue([&] { started = b.manager->start(); });
    ASSERT_TRUE(started);
}

// The listener's rendering of group G1 when its line names a single address and port: tx then
// repeats rx.
const char kG1Json[] =
    R"({"id":"G1","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},"type":1})";

}  // namespace

TEST(DiscoverySapWire, PacketLayoutLinesAndDigest) {
    const std::string line = DiscoveryManager::groupLine("G1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    // With equal rx and tx the pair is written once; the next case, where the tx address differs,
    // writes both.
    EXPECT_EQ(line, "a=tavrixgroup:G1 1 239.1.1.1 5000");
    EXPECT_EQ(DiscoveryManager::groupLine("G1", 1, "239.1.1.1", 5000, "239.1.1.2", 5000),
              "a=tavrixgroup:G1 1 239.1.1.1 5000 239.1.1.2 5000");
    // An overlong id does not fail: the whole line, prefix included, is cut to 127 characters.
    EXPECT_EQ(DiscoveryManager::groupLine(std::string(200, 'X'), 1, "a", 1, "a", 1).size(), 127u);

    const std::string sdp = DiscoveryManager::buildSdpText({line}, "NODE-A", "Tavrix Engine 9.9", kMarker);
    const std::vector<std::string> lines = splitLines(sdp);
    // Five lines come back only if the digest line is terminated by CRLF too, as splitLines drops
    // an unterminated tail.
    ASSERT_EQ(lines.size(), 5u) << sdp;
    EXPECT_EQ(lines[1], "t=0 0");
    EXPECT_EQ(lines[2], "a=tavrixnode:NODE-A");
    EXPECT_EQ(lines[3], "a=tool:Tavrix Engine 9.9");
    // The digest covers the four lines before it and not its own line. It is written as 64 hex
    // characters, hence the length checked next.
    EXPECT_EQ(lines[4], "a=tavrixdigest:" + digestOf({lines[0], lines[1], lines[2], lines[3]}));
    EXPECT_EQ(lines[4].size(), strlen("a=tavrixdigest:") + 64);

    const std::vector<uint8_t> packet = DiscoveryManager::buildSapPacket(sdp, "224.2.127.254");
    // The 38 bytes ahead of the text are 9 of header plus 29 of payload type, the latter being 28
    // characters and a terminating NUL.
    ASSERT_EQ(packet.size(), 38 + sdp.size());
    const uint16_t crc = Utils::crc16Ccitt(sdp.data(), sdp.size());
    const std::vector<uint8_t> head(packet.begin(), packet.begin() + 9);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x20, 0, 0, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xFF),
                                          0xE0, 0x02, 0x7F, 0xFE}));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&packet[9]), 29),
              std::string("application/vnd.zuvantek.eap") + '\0');
    EXPECT_EQ(std::string(packet.begin() + 38, packet.end()), sdp);
    // An origin that is not an IPv4 address is written as 0.
    const std::vector<uint8_t> named = DiscoveryManager::buildSapPacket(sdp, "sap.example");
    EXPECT_EQ(std::vector<uint8_t>(named.begin() + 5, named.begin() + 9), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// The interval is drawn from half the configured value up to one below it, so 2000 gives 1000 to
// 1999 and 2 can only give 1. Other tests rely on the upper end: advancing the clock by the full
// interval makes an advert due whatever was drawn.
TEST(DiscoverySapWire, RandomizedIntervals) {
    for (int i = 0; i < 200; ++i) {
        const uint64_t value = DiscoveryManager::randomizedAdvertisingInterval(2000);
        EXPECT_GE(value, 1000u);
        EXPECT_LE(value, 1999u);
    }
    // Below 2 ms the interval counts as 2 ms.
    for (uint64_t tiny : {0u, 1u, 2u}) EXPECT_EQ(DiscoveryManager::randomizedAdvertisingInterval(tiny), 1u);
}

// Damages one valid packet in a different way for each case and expects the warning that names
// that fault, with no group reported. The packet must be valid otherwise, since an earlier fault
// would log a different message.
TEST(DiscoverySapReader, HeaderFaultsLogTheirOwnWarning) {
    std::vector<uint8_t> good = sapAdvert({"a=tavrixgroup:G1 1 239.1.1.1 5000"}, "PEER");
    struct Case {
        const char *message;
        std::vector<uint8_t> packet;
    };
    // Works on a copy, so each case differs from the good packet in one byte.
    auto with = [&](size_t index, uint8_t value) {
        std::vector<uint8_t> packet = good;
        packet[index] = value;
        return packet;
    };
    std::vector<uint8_t> zeroHash = good;
    // Both hash bytes have to be zero, as the check is on the 16-bit value as a whole.
    zeroHash[3] = zeroHash[4] = 0;
    std::vector<uint8_t> wrongType = good;
    // Index 20 is the twelfth character of the payload type, which starts at byte 9: the slash in
    // "application/" turns into an X.
    wrongType[20] = 'X';
    // The first-byte cases start from the valid 0x20. 0x24, 0x22, 0x21, 0x30 and 0x28 each set one
    // further bit, while 0x40 changes the version. The two size cases differ as well: 8 bytes are
    // one short of the header, and 38 bytes hold header and payload type but no text.
    const Case cases[] = {
        {"inbound sap packet is too small", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"inbound sap packet has an invalid or unsupported version", with(0, 0x40)},
        {"inbound sap packet has an invalid or unsupported address type", with(0, 0x24)},
        {"inbound sap packet has an invalid or unsupported 'reserved' field", with(0, 0x22)},
        {"inbound sap packet has an invalid or unsupported 'messageType' field", with(0, 0x21)},
        {"inbound sap packet has an invalid or unsupported 'encrypted' field", with(0, 0x30)},
        {"inbound sap packet has an invalid or unsupported 'compressed' field", with(0, 0x28)},
        {"inbound sap packet has an invalid or unsupported 'auth_len' field", with(2, 1)},
        {"inbound sap packet has an invalid or unsupported 'hash' field", zeroHash},
        {"inbound sap packet failed size check #1", std::vector<uint8_t>(good.begin(), good.begin() + 38)},
        {"inbound sap packet has an invalid or unsupported payload mime type", wrongType},
    };
    ManagerHarness harness;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        harness.manager->processSapDatagram(c.packet.data(), c.packet.size());
        char expected[256];
        // The manager starts its log lines with its own address in braces, so the expected text
        // has to be built at run time.
        snprintf(expected, sizeof(expected), "{%p} %s", static_cast<void *>(harness.manager), c.message);
        EXPECT_TRUE(log.has(kLogWarning, "DiscoveryManager", expected));
    }
    EXPECT_TRUE(harness.listener.events().empty());
    // Byte 1 is not examined.
    std::vector<uint8_t> anyByteOne = with(1, 0xAB);
    harness.manager->processSapDatagram(anyByteOne.data(), anyByteOne.size());
    // The same packet with a different byte 1 is accepted, which also shows that the base the
    // cases were derived from was sound.
    EXPECT_EQ(harness.listener.count("groupDiscovered G1"), 1u);
}

TEST(DiscoverySapReader, GroupLinesDigestsAndRepeats) {
    ManagerHarness harness;
    auto feed = [&](const std::vector<uint8_t> &packet) { harness.manager->processSapDatagram(packet.data(), packet.size()); };
    feed(sapAdvert({"a=tavrixgroup:g1 1 239.1.1.1 5000"}, "peer"));
    feed(sapAdvert({"a=tavrixgroup:G1 1 239.1.1.1 5000"}, "peer"));
    // The id was sent as g1 and is reported as G1. Ids are folded to upper case before the lookup,
    // so the second packet counts as a repeat and not as a second group.
    EXPECT_EQ(harness.listener.events(), (std::vector<std::string>{std::string("groupDiscovered G1 ") + kG1Json,
                                                                   std::string("groupRediscovered G1 ") + kG1Json}));
    harness.listener.clear();

    struct Case {
        const char *line;
        const char *json;
    };
    // Bad fields fall back instead of rejecting the line. In P1 the type x and the port 70000,
    // which is above 65535, both read as 0. In P2 a tx port of 0 makes tx repeat rx. In P3 the
    // double space counts as an empty port token, so the port reads 0 and the 5000 after it is not
    // taken for the port.
    const Case cases[] = {
        {"a=tavrixgroup:P1 x 239.1.1.1 70000 239.1.1.2 6000",
         R"({"id":"P1","rx":{"address":"239.1.1.1","port":0},"tx":{"address":"239.1.1.2","port":6000},"type":0})"},
        {"a=tavrixgroup:P2 2 239.1.1.1 5000 239.1.1.2 0",
         R"({"id":"P2","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.1","port":5000},"type":2})"},
        {"a=tavrixgroup:P3 3 239.1.1.1  5000",
         R"({"id":"P3","rx":{"address":"239.1.1.1","port":0},"tx":{"address":"239.1.1.1","port":0},"type":3})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        harness.listener.clear();
        feed(sapAdvert({c.line}, "peer"));
        ASSERT_EQ(harness.listener.events().size(), 1u);
        // Compares from the first brace on, leaving out the event name and id before the JSON.
        EXPECT_EQ(harness.listener.events()[0].substr(harness.listener.events()[0].find('{')), c.json);
    }

    LogCapture log;
    harness.listener.clear();
    // Extra tokens are warned about and the group still counts.
    feed(sapAdvert({"a=tavrixgroup:E1 1 239.1.1.1 5000 239.1.1.1 5000 extra"}, "peer"));
    EXPECT_EQ(harness.listener.count("groupDiscovered E1"), 1u);
    // No node line: nothing; one changed digest character: dropped.
    const std::string noNode =
        DiscoveryManager::buildSdpText({"a=tavrixgroup:N1 1 239.1.1.1 5000"}, "", "tool", kMarker);
    std::vector<uint8_t> packet = DiscoveryManager::buildSapPacket(noNode, "224.2.127.254");
    feed(packet);
    packet = sapAdvert({"a=tavrixgroup:D1 1 239.1.1.1 5000"}, "peer");
    // The prefix is 15 characters long, so 20 lands on the sixth digest character, well inside the
    // hex.
    const size_t digestAt = std::string(packet.begin(), packet.end()).find("a=tavrixdigest:") + 20;
    // Picks a replacement that surely differs: an A becomes B, and anything else becomes A.
    packet[digestAt] = packet[digestAt] == 'A' ? 'B' : 'A';
    feed(packet);
    // Another marker is another system.
    feed(sapAdvert({"a=tavrixgroup:M1 1 239.1.1.1 5000"}, "peer", "{00000000-0000-0000-0000-000000000000}"));
    // E1 is the one event since the listener was cleared, so N1, D1 and M1 were all dropped
    // without a report.
    EXPECT_EQ(harness.listener.events().size(), 1u);
    char expected[128];
    snprintf(expected, sizeof(expected), "{%p} digest does not check out", static_cast<void *>(harness.manager));
    EXPECT_TRUE(log.has(kLogWarning, "DiscoveryManager", expected));

    // Lines ended by LF alone read the same.
    std::string sdp = DiscoveryManager::buildSdpText({"a=tavrixgroup:L1 1 239.1.1.1 5000"}, "peer", "t", kMarker);
    std::string lfOnly;
    for (char ch : sdp) {
        if (ch != '\r') lfOnly += ch;
    }
    packet = DiscoveryManager::buildSapPacket(lfOnly, "224.2.127.254");
    feed(packet);
    EXPECT_EQ(harness.listener.count("groupDiscovered L1"), 1u);
}

// Two managers in one process, on "lo" of a namespace of the test's own: one
// advertises, the other hears, re-hears and finally ages the group out.
TEST(DiscoverySapNamespace, AdvertHeardRefreshedAndAgedOut) {
    NetNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    // Opened after entering the namespace, so that it listens on that network and not on the
    // host's.
    MulticastSocket wire("224.2.127.254", 9875, true);
    ASSERT_TRUE(wire.ok());
    // Made before the managers, so that it outlives their queues, which log
    // through it until they stop.
    LogCapture log;
    ManagerHarness a, b;
    // The second manager advertises too, but has no groups of its own yet; the part about
    // postponed adverts needs it enabled.
    ASSERT_NO_FATAL_FAILURE(startPair(a, b, "node-a", true));

    a.onQueue([&] { a.manager->advertiseGroup("G1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
    // Not due before half the interval.
    a.clock.advanceMs(999);
    a.onQueue([&] { a.manager->performHouseKeeping(); });
    // Together with the 999 ms before, this makes 2000 ms, past the longest interval of 1999 ms
    // that can be drawn.
    a.clock.advanceMs(1001);
    // The sockets join in the background: announce until the peer has heard.
    ASSERT_TRUE(waitUntil([&] {
        a.clock.advanceMs(2000);
        a.onQueue([&] { a.manager->performHouseKeeping(); });
        return b.listener.count("groupDiscovered") >= 1;
    }));
    EXPECT_EQ(b.listener.events()[0], std::string("groupDiscovered G1 ") + kG1Json);
    std::vector<uint8_t> heard;
    while (heard.empty() || heard[0] != 0x20) heard = wire.receive(5000);
    const std::string sdp(heard.begin() + 38, heard.end());
    EXPECT_EQ(sdp.rfind("a=tavrixgroup:G1 1 239.1.1.1 5000\r\nt=0 0\r\na=tavrixnode:node-a\r\n"
                        "a=tool:Tavrix Engine test\r\na=tavrixdigest:",
                        0),
              0u)
        << sdp;

    a.clock.advanceMs(2000);
    a.onQueue([&] { a.manager->performHouseKeeping(); });
    EXPECT_TRUE(b.listener.waitFor("groupRediscovered G1"));

    // A peer that advertises the group itself postpones its own advert.
    {
        // The clock of b has not been advanced, so its own advert of G1 does not fall due here;
        // the line is logged when it hears the one from a.
        b.onQueue([&] { b.manager->advertiseGroup("G1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
        char expected[160];
        snprintf(expected, sizeof(expected),
                 "{%p} advertised group G1 is advertised by another - optimizing our own advertisement",
                 static_cast<void *>(b.manager));
        EXPECT_TRUE(waitUntil([&] {
            a.clock.advanceMs(2000);
            a.onQueue([&] { a.manager->performHouseKeeping(); });
            return log.has(kLogDebug, "DiscoveryManager", expected);
        }));
        b.onQueue([&] { b.manager->unadvertiseGroup("G1"); });
    }

    a.onQueue([&] { a.manager->unadvertiseGroup("G1"); });
    // Adverts still on their way would refresh the group: let them land.
    size_t heardSoFar = 0;
    // Ends once a full round of 300 ms brings b no new event. The empty task makes the round wait
    // until datagrams already queued on b have been handled, which a sleep alone would not ensure.
    while (heardSoFar != b.listener.events().size()) {
        heardSoFar = b.listener.events().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        b.onQueue([] {});
    }
    // The clock of b stood still while it heard adverts, so the age counts from here: 14999 ms is
    // still within the 15000 ms timeout, and one more millisecond reaches it.
    b.clock.advanceMs(14999);
    b.onQueue([&] { b.manager->performHouseKeeping(); });
    EXPECT_EQ(b.listener.count("groupUndiscovered"), 0u);
    b.clock.advanceMs(1);
    b.onQueue([&] { b.manager->performHouseKeeping(); });
    EXPECT_EQ(b.listener.count("groupUndiscovered G1"), 1u);
}

TEST(DiscoverySapAdverts, RepeatedAdvertKeepsTheFirstValuesAndStopReportsOnce) {
    ManagerHarness harness;
    ASSERT_TRUE(harness.manager->configure(sapConfiguration(true, 4)));
    harness.manager->advertiseGroup("G1", 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    // An id that is already advertised is left as it was: no second entry appears, and the new
    // type and addresses are ignored. The line looked for below therefore carries type 1 and
    // 239.1.1.1.
    harness.manager->advertiseGroup("G1", 2, "239.9.9.9", 6000, "239.9.9.9", 6000);
    EXPECT_EQ(harness.manager->advertCount(), 1u);
    // Without a socket an advert goes nowhere, but it is built.
    LogCapture log;
    // With an interval of 4 ms the drawn delay is 2 or 3 ms, so 4 ms is enough.
    harness.clock.advanceMs(4);
    harness.manager->performHouseKeeping();
    bool sent = false;
    for (const auto &line : log.lines()) sent = sent || line.text.find("a=tavrixgroup:G1 1 239.1.1.1 5000") != std::string::npos;
    EXPECT_TRUE(sent);

    auto feed = [&](const std::vector<uint8_t> &packet) { harness.manager->processSapDatagram(packet.data(), packet.size()); };
    feed(sapAdvert({"a=tavrixgroup:X1 1 239.1.1.1 5000", "a=tavrixgroup:X2 1 239.1.1.2 5000"}, "peer"));
    harness.listener.clear();
    harness.manager->stop();
    // The second stop finds the table already emptied and reports nothing more, which keeps the
    // total at two events. Adverts are cleared as well, without an event.
    harness.manager->stop();
    EXPECT_EQ(harness.listener.count("groupUndiscovered X1"), 1u);
    EXPECT_EQ(harness.listener.count("groupUndiscovered X2"), 1u);
    EXPECT_EQ(harness.listener.events().size(), 2u);
    EXPECT_EQ(harness.manager->advertCount(), 0u);
}

// Each packet brings a new id, so the table fills and then turns the rest away. Every packet
// beyond the cap meets the full table, yet one warning is written for all of them.
TEST(DiscoverySapBounds, TenThousandGroupsLeaveTheTableAtItsCap) {
    ManagerHarness harness;
    LogCapture log;
    for (int i = 0; i < 10000; ++i) {
        const std::vector<uint8_t> packet =
            sapAdvert({"a=tavrixgroup:G" + std::to_string(i) + " 1 239.1.1.1 5000"}, "peer");
        harness.manager->processSapDatagram(packet.data(), packet.size());
    }
    EXPECT_EQ(harness.manager->discoveredGroupCount(), DiscoveryManager::kMaxDiscoveredGroups);
    size_t warnings = 0;
    for (const auto &line : log.lines()) warnings += line.text.find("table is full") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1u);
}

namespace {

// A group id of the form nodes give their groups: a UUID.
std::string uuidGroupId(int i) {
    char id[40];
    snprintf(id, sizeof(id), "%08x-4b1e-4f0a-93c2-%012x", 0x5a17c0de + i, 0x2f7c5d9b + i);
    return id;
}

std::vector<std::string> uuidGroupLines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(DiscoveryManager::groupLine(uuidGroupId(i), 1, "239.1.1.1", 5000, "239.1.1.1", 5000));
    }
    return lines;
}

// Datagrams a flood sends faster than the engine's queue takes them wait in
// the manager's receive pool, and only there: beyond its cap the transport
// gets no buffer and drops the datagram, whatever the flood's length.
TEST(DiscoverySapFlood, DatagramsWaitingForTheEngineStayWithinTheReceivePool) {
    ManagerHarness harness;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the queue in a task that waits, so nothing delivered below is worked off during the
    // flood. It must be released before the later onQueue, which would otherwise wait behind it.
    harness.queue.submit("busy", [released] { released.wait(); });
    const std::vector<uint8_t> junk(1200, 'x');
    const size_t heapBefore = heapBytesInUse();
    size_t delivered = 0;
    for (int i = 0; i < 20000; ++i) {
        ReferencedBuffer *buffer =
            harness.manager->onPacketReceiverAllocateReferencedBuffer(DiscoveryManager::kSapContext, junk.data(), junk.size());
        if (buffer == nullptr) continue;  // as the transport does: dropped
        delivered += 1;
        // The buffer is not released here: handing it over leaves that to the manager. The buffer
        // at the end of the test is never handed over, so the test releases it itself.
        harness.manager->onPacketReceived(DiscoveryManager::kSapContext, buffer);
    }
    // Read before the queue is released, while everything accepted is still waiting.
    const size_t heapAfter = heapBytesInUse();
    const size_t heapGrowth = heapAfter > heapBefore ? heapAfter - heapBefore : 0;
    release.set_value();
    EXPECT_EQ(delivered, DiscoveryManager::kMaxReceiveBuffersInUse);
    // 256 datagrams and their tasks, not 20,000.
    EXPECT_LT(heapGrowth, size_t{4} << 20);
    // Once the engine has worked through them, buffers are there again.
    harness.onQueue([] {});
    ReferencedBuffer *buffer =
        harness.manager->onPacketReceiverAllocateReferencedBuffer(DiscoveryManager::kSapContext, junk.data(), junk.size());
    ASSERT_NE(buffer, nullptr);
    buffer->release();
}

}  // namespace

TEST(DiscoverySapAdverts, ManyGroupsSplitOverDatagramsWithinTheLimit) {
    // Each line has 67 characters plus CRLF, so 200 of them need 13,800 bytes before node, tool
    // and digest lines are added.
    const std::vector<std::string> lines = uuidGroupLines(200);
    const std::string node = "2f8e7c1a-5d3b-4e6f-9a0b-1c2d3e4f5a6b";
    const std::vector<std::string> texts = DiscoveryManager::buildSdpTexts(lines, node, "Tavrix Engine 9.9", kMarker);
    ASSERT_GE(texts.size(), 4u);
    ManagerHarness harness;
    std::vector<std::string> carried;
    for (const std::string &text : texts) {
        const std::vector<uint8_t> packet = DiscoveryManager::buildSapPacket(text, "224.2.127.254");
        EXPECT_LE(packet.size(), DiscoveryManager::kMaxSapDatagramBytes);
        // Each is a whole advert of its own, with its own digest.
        for (const std::string &line : splitLines(text)) {
            if (line.rfind("a=tavrixgroup:", 0) == 0) carried.push_back(line);
        }
        harness.manager->processSapDatagram(packet.data(), packet.size());
    }
    // Comparing the whole sequence shows that splitting loses no line, repeats none and keeps
    // their order.
    EXPECT_EQ(carried, lines);
    EXPECT_EQ(harness.manager->discoveredGroupCount(), 200u);
    // A few groups still go out as one.
    EXPECT_EQ(DiscoveryManager::buildSdpTexts(uuidGroupLines(3), node, "t", kMarker).size(), 1u);
}

// One housekeeping pass with 200 groups due: the peer hears every one.
TEST(DiscoverySapNamespace, TwoHundredGroupsDueTogetherAreAllHeard) {
    NetNamespace ns;
    if (!ns.enter()) GTEST_SKIP() << ns.error();
    MulticastSocket wire("224.2.127.254", 9875, true);
    ASSERT_TRUE(wire.ok());
    LogCapture log;
    ManagerHarness a, b;
    ASSERT_NO_FATAL_FAILURE(startPair(a, b, "2f8e7c1a-5d3b-4e6f-9a0b-1c2d3e4f5a6b", false));
    a.onQueue([&] {
        for (int i = 0; i < 200; ++i) a.manager->advertiseGroup(uuidGroupId(i), 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    });
    // Every group is due in each pass; the sockets join in the background.
    ASSERT_TRUE(waitUntil([&] {
        a.clock.advanceMs(2000);
        a.onQueue([&] { a.manager->performHouseKeeping(); });
        // Counting distinct groups works across passes: one lost or repeated in an early pass does
        // not disturb the total.
        return b.manager->discoveredGroupCount() == 200;
    })) << b.manager->discoveredGroupCount();
    size_t heard = 0;
    // Reads what piled up on the wire during the wait, until a receive comes back empty. Several
    // passes may be in there, so the count has a lower bound only.
    for (std::vector<uint8_t> datagram = wire.receive(1000); !datagram.empty(); datagram = wire.receive(200)) {
        EXPECT_LE(datagram.size(), DiscoveryManager::kMaxSapDatagramBytes);
        ++heard;
    }
    EXPECT_GE(heard, 4u);
}

// Counts the lines offered to it: every one asks isLoggable first, held back
// or not.
class OfferCountingLogger : public RecordingLogger {
public:
    bool isLoggable(int32_t level) override {
        ++offered;
        return RecordingLogger::isLoggable(level);
    }
    // Atomic because lines are offered on the manager's queue while the test reads the total from
    // its own thread.
    std::atomic<uint64_t> offered{0};
};

// A group line that goes on with 100,000 tokens past the six understood is
// read up to them: the reader offers one line about the rest, not one per
// token (each with the line's escaped text, on engineMainQ).
TEST(DiscoverySapReader, TokensPastThoseUnderstoodCostOneLineNotOnePerToken) {
    ManagerHarness harness;
    std::string line = "a=tavrixgroup:T1 1 239.1.1.1 5000 239.1.1.2 5002";
    // Adds 200,000 bytes, more than a UDP datagram can carry, so the packet goes straight to the
    // reader.
    for (int i = 0; i < 100000; ++i) line += " x";
    const std::vector<uint8_t> advert = sapAdvert({line}, "peer");
    OfferCountingLogger logger;
    // Debug level lets the low-level lines count as well; the scope below ends before the logger
    // goes away.
    logger.setLevel(kLogDebug);
    {
        ScopedProcessLogger scope(&logger);
        harness.onQueue([&] { harness.manager->processSapDatagram(advert.data(), advert.size()); });
    }
    ASSERT_EQ(harness.listener.events().size(), 1u);
    EXPECT_EQ(harness.listener.events()[0].substr(harness.listener.events()[0].find('{')),
              R"({"id":"T1","rx":{"address":"239.1.1.1","port":5000},"tx":{"address":"239.1.1.2","port":5002},"type":1})");
    EXPECT_LE(logger.offered.load(), 10u);
}

TEST(DiscoverySapReader, OutsideTextIsLoggedEscaped) {
    ManagerHarness harness;
    LogCapture log;
    // Puts control characters in two places, a group id and a line the reader does not know, as
    // they reach the log by different messages.
    const std::vector<uint8_t> packet =
        sapAdvert({"a=tavrixgroup:E\x1b[31m 1 239.1.1.1 5000", "x=\x1b]0;owned\x07"}, "peer");
    harness.manager->processSapDatagram(packet.data(), packet.size());
    char expected[160];
    snprintf(expected, sizeof(expected), "{%p} cannot understand sap/sdp [x=\\x1b]0;owned\\x07]",
             static_cast<void *>(harness.manager));
    EXPECT_TRUE(log.has(kLogWarning, "DiscoveryManager", expected));
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find('\x07'), std::string::npos) << line.text;
    }
}

// Discovered groups are advertised too, so their ids are outside text in
// the advertising lines as well.
TEST(DiscoverySapAdverts, AdvertisedIdsAreLoggedEscaped) {
    ManagerHarness harness;
    ASSERT_TRUE(harness.manager->configure(sapConfiguration(true, 4)));
    LogCapture log;
    const std::string id = "E\x1b[31m";
    harness.manager->advertiseGroup(id, 1, "239.1.1.1", 5000, "239.1.1.1", 5000);
    // Covers the longest delay of 3 ms, so the pass handles the advert and logs its id as well.
    harness.clock.advanceMs(4);
    harness.manager->performHouseKeeping();
    harness.manager->unadvertiseGroup(id);
    size_t named = 0;
    for (const auto &line : log.lines()) {
        EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
        named += line.text.find("E\\x1b[31m") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(named, 4u);  // advertise, add, unadvertise, remove (and the advert when it is sent)
    harness.manager->stop();
}

// Last in this executable: the lines it floods are held back for a while,
// and no later test looks for them.
TEST(DiscoveryReaders, FloodsOfBadDatagramsWriteABoundedNumberOfLines) {
    ManagerHarness harness;
    LogCapture log;
    std::vector<uint8_t> wrongDigest = sapAdvert({"a=tavrixgroup:W1 1 239.1.1.1 5000"}, "peer");
    // Alters one digest character, as in the test of digests above, so W1 fails the check each
    // time and never enters the table.
    const size_t digestAt = std::string(wrongDigest.begin(), wrongDigest.end()).find("a=tavrixdigest:") + 20;
    wrongDigest[digestAt] = wrongDigest[digestAt] == 'A' ? 'B' : 'A';
    const std::vector<uint8_t> foreign = sapAdvert({"a=tavrixgroup:F1 1 239.1.1.1 5000", "z=what"}, "peer");
    const std::vector<uint8_t> tooSmall(8, 0x20);
    const std::string notice = "NOTIFY * HTTP/1.1\r\nx-vennoril-id: d\r\nx-vennoril-cv: 1\r\n"
                               "location: http://127.0.0.1:9/x\r\n\r\n";
    const std::vector<uint8_t> stranger = senderAddressOf("10.77.0.9");
    const std::vector<uint8_t> cistech = cistechDatagram("CH1-239.5.5.5-5000\"");
    const auto began = std::chrono::steady_clock::now();
    harness.onQueue([&] {
        for (int i = 0; i < 20000; ++i) {
            harness.manager->processSapDatagram(wrongDigest.data(), wrongDigest.size());
            harness.manager->processSapDatagram(tooSmall.data(), tooSmall.size());
        }
        for (int i = 0; i < 5000; ++i) {
            harness.manager->processSapDatagram(foreign.data(), foreign.size());
            harness.manager->processSsdpDatagram(reinterpret_cast<const uint8_t *>(notice.data()), notice.size(),
                                                 stranger.data(), stranger.size());
            // Passed without a sender address to bring out the missing sender line.
            harness.manager->processCistechDatagram(cistech.data(), cistech.size(), nullptr, 0);
        }
    });
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // Each kind of line at most once per 5 s window. Eight kinds: digest,
    // size, unknown SDP line, location, missing sender, the Cistech reader's
    // processing line, and the discovered and rediscovered lines of F1.
    const size_t windows = 1 + static_cast<size_t>(tookMs / 5000) + 1;
    size_t lines = 0;
    for (const auto &line : log.lines()) lines += line.tag == "DiscoveryManager" ? 1 : 0;
    EXPECT_LE(lines, 8 * windows) << tookMs << " ms";
    // F1 is the one group that gets in, and its 5,000 repeats refresh that entry.
    EXPECT_EQ(harness.manager->discoveredGroupCount(), 1u);
}
