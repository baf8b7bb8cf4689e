// Two daemons joined by a relay: daemon 1 bridges multicast group M1 with the
// relay group R, daemon 2 bridges R with multicast group M2, and the relay
// stand-in forwards R's media between them: over their TLS or WebSocket
// links (or their QUIC ones), or, with UDP streaming on, between the daemons'
// shared-key UDP streamers. All inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/leaf_recorders.h"
#include "support/net_namespace.h"
#include "support/relay_stand_in.h"
#include "support/relay_stand_in_quic.h"
#include "support/shared_key_udp_relay.h"
#include "support/rtp_tone_receiver.h"
#include "support/rtp_tone_sender.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Nanoseconds in a millisecond: 3000 * kMs is 3 s on the nanosecond clock of monotonicNowNs().
constexpr int64_t kMs = 1000000;

// Addresses as the daemon sees them: the test sends its tone to rx and listens on tx.
struct MulticastGroup {
    const char *id;
    const char *rx;
    uint16_t rxPort;
    const char *tx;
    uint16_t txPort;
};
// Both daemons share one namespace, so no address or port repeats. With rx and tx apart, a tone
// sent to one group's rx cannot reach the other's tx without passing through the daemons.
const MulticastGroup kM1 = {"group-m1", "239.19.1.1", 21001, "239.19.1.2", 21002};
const MulticastGroup kM2 = {"group-m2", "239.19.2.1", 21003, "239.19.2.2", 21004};
const char *const kRelayGroup = "group-r";
// Goes into the offer to the daemon and into the relay's UDP end; the two must agree.
const char kStreamingPassword[] = "5e1bffd116947194814d5e1fc0318059";

enum class RelayPath { tls, webSocket, udp, quic };

// Built by hand without escaping, so the password must hold no quote or backslash. The session id
// must be the one the UDP end later sends with.
std::string udpOffer(uint16_t port, int sessionId) {
    return "{\"address\":\"\",\"bytesInIvField\":0,\"cryptoType\":1,\"keepaliveIntervalSecs\":15,\"lastCtr\":0,"
           "\"port\":" + std::to_string(port) + ",\"sessionId\":" + std::to_string(sessionId) +
           ",\"streamingPwd\":\"" + kStreamingPassword + "\"}";
}

// Both daemons get the same relay group and differ in their multicast group. TLS and UDP yield the
// same document, because startDaemon() turns UDP streaming on separately.
std::string bridgingDocument(const MulticastGroup &multicast, uint16_t relayPort, RelayPath path) {
    const RelayTestCertificates &certificates = RelayTestCertificates::get();
    // A WebSocket address is a whole URL with the port inside it; the other paths give the bare
    // host and rely on the "port" field.
    const std::string address =
        path == RelayPath::webSocket ? "wss://127.0.0.1:" + std::to_string(relayPort) + "/ws" : "127.0.0.1";
    Json relayEntry = {{"host", {{"address", address}, {"port", relayPort}}},
                       {"protocol", path == RelayPath::quic ? 2 : 0},
                       {"caCertificates", {certificates.ca.certificatePem()}},
                       {"connectionTimeoutSecs", 2}};
    Json document = {
        {"bridges", {{{"id", "bridge-1"}, {"groups", {multicast.id, kRelayGroup}}}}},
        {"groups",
         {{{"id", multicast.id},
           {"type", 1},
           {"interfaceName", "lo"},
           {"rx", {{"address", multicast.rx}, {"port", multicast.rxPort}}},
           {"tx", {{"address", multicast.tx}, {"port", multicast.txPort}}},
           {"txAudio", Json::object()}},
          {{"id", kRelayGroup}, {"type", 1}, {"zuvanpoints", {relayEntry}}, {"txAudio", Json::object()}}}}};
    return document.dump(2);
}

class RelayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error(); }

    // Runs while the fixture's members still exist, so the logs and reports of the daemons can be
    // printed. The last 15000 bytes of a log are kept.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto &daemon : daemons_) {
            std::string log = daemon->log();
            if (log.size() > 15000) log = log.substr(log.size() - 15000);
            std::printf("---- daemon log (tail) ----\n%s\n---- report ----\n%s\n", log.c_str(),
                        daemon->report().dump().c_str());
        }
    }

    // The checks are EXPECT because ASSERT needs a function returning void. The returned reference
    // survives growth of daemons_, which holds pointers and not the objects themselves.
    DaemonProcess &startDaemon(const ScopedTempDir &state, const MulticastGroup &multicast, uint16_t relayPort,
                               RelayPath path) {
        const std::string file = state.file("bridging.json");
        EXPECT_TRUE(writeTextFile(file, bridgingDocument(multicast, relayPort, path)));
        daemons_.push_back(std::make_unique<DaemonProcess>(TAVRIX_DAEMON, TAVRIX_SOURCE_DIR, state.path(), file));
        // Has to be set before start() below, so that the daemon comes up with UDP streaming
        // allowed.
        if (path == RelayPath::udp) {
            EXPECT_TRUE(daemons_.back()->configure(
                {{"enginePolicy", {{"networking", {{"zpUdpStreaming", {{"enabled", true}}}}}}}}));
        }
        EXPECT_TRUE(daemons_.back()->start());
        return *daemons_.back();
    }

    static bool running(DaemonProcess &daemon, const std::string &multicastId) {
        // One report serves all three checks, so they describe the same moment.
        const Json report = daemon.report();
        return reportState(report, "groups", multicastId) == 1 && reportState(report, "groups", kRelayGroup) == 1 &&
               reportState(report, "bridges", "bridge-1") == 1;
    }

    // Sends a tone into one group's rx address and checks it comes out of the
    // other daemon's multicast group.
    void checkTone(const MulticastGroup &from, const MulticastGroup &to, double frequency, uint32_t ssrc) {
        RtpToneReceiver receiver;
        std::string error;
        ASSERT_TRUE(receiver.open(to.tx, to.txPort, error)) << error;
        // Listening starts before the sender exists, so the first packet's arrival time is not
        // missed.
        receiver.start();
        RtpToneSenderOptions options;
        options.groupAddress = from.rx;
        options.port = from.rxPort;
        options.ssrc = ssrc;
        options.frequencyHz = frequency;
        RtpToneSender sender(options);
        ASSERT_TRUE(sender.open(error)) << error;
        // Taken before start(), so the delay checked below includes the sender's own start-up.
        const int64_t firstSentNs = monotonicNowNs();
        sender.start(150);  // 3 s of 20 ms frames
        ASSERT_TRUE(waitUntil([&] { return receiver.streamCount() > 0; }, 10s)) << "nothing came out of " << to.id;
        sender.join();
        // All frames are sent by now, but the last may still be under way: a frame marking the end
        // shows that the stream came through to its finish.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::vector<RtpStreamReport> s = receiver.streams();
                return !s.empty() && s[0].endFrames > 0;
            },
            10s));
        receiver.stop();
        // Read again after stop(), so that the checks work on the final state. One tone must come
        // out as one stream, under another SSRC than it was sent with.
        std::vector<RtpStreamReport> streams = receiver.streams();
        ASSERT_EQ(streams.size(), 1u);
        const RtpStreamReport &stream = streams[0];
        EXPECT_LE(stream.firstArrivalNs - firstSentNs, 3000 * kMs) << "first packet too late";
        EXPECT_NE(stream.ssrc, ssrc);
        // Leaves out the first half second (8000 samples are 1 s here), so that the start of the
        // stream does not disturb the measurements. More than 4000 samples then remain for them.
        const size_t skip = 4000;
        ASSERT_GT(stream.audio.size(), skip + 4000) << "less than 1 s of audio came out";
        const double heard = peakFrequencyHz(stream.audio.data() + skip, stream.audio.size() - skip);
        const double level = levelDbfs(stream.audio.data() + skip, stream.audio.size() - skip);
        std::printf("%s -> %s: %.1f Hz, %.2f dBFS, first packet after %.0f ms\n", from.id, to.id, heard, level,
                    double(stream.firstArrivalNs - firstSentNs) / kMs);
        // A 1000 Hz tone passes from 990 to 1010 Hz and a 700 Hz tone from 690 to 710 Hz, so one
        // direction's tone cannot pass for the other's. The level may lie between -15 and -9 dBFS.
        EXPECT_NEAR(heard, frequency, 10.0);
        EXPECT_NEAR(level, -12.0, 3.0);
    }

    // Declared before daemons_ and so destroyed after them.
    NetNamespace ns_;
    std::vector<std::unique_ptr<DaemonProcess>> daemons_;

    // Offers UDP streaming to each daemon's link on its own relay UDP end,
    // switches each link once its streamer is live, and has the stand-in
    // forward media between the UDP ends. Returns the ends.
    std::vector<std::unique_ptr<SharedKeyUdpRelay>> switchToUdp(RelayStandIn &relay) {
        std::vector<std::unique_ptr<SharedKeyUdpRelay>> ends;
        std::vector<int> links;
        // The op 1 frames tell which connections belong to the daemons. They have to be read here,
        // before clearFrames() below drops them.
        for (const RelayStandIn::Frame &frame : relay.framesWithOp(1)) links.push_back(frame.connection);
        EXPECT_EQ(links.size(), 2u);
        for (size_t i = 0; i < links.size(); ++i) {
            const int link = links[i];
            // Sessions 21 and 22. The number goes into the offer and into each datagram sent to
            // that link.
            const int session = 21 + static_cast<int>(i);
            ends.push_back(std::make_unique<SharedKeyUdpRelay>(1, kStreamingPassword, 0));
            // Refers to the heap object, so it stays valid while the vector grows. The relay's
            // sender below keeps this reference, so the caller must hold the returned ends for as
            // long as media flows.
            SharedKeyUdpRelay &end = *ends.back();
            end.setOnDatagram([&relay, link](const SharedKeyUdpRelay::Datagram &d) {
                // The link's frame header (10 bytes) is in host order on
                // this path; the stand-in takes token and data.
                if (d.type == 0 && d.payload.size() > 10) {
                    // The size check leaves at least one byte after the header: a payload of 180
                    // bytes hands over 170.
                    relay.takeUdpMedia(link, std::vector<uint8_t>(d.payload.begin() + 10, d.payload.end()));
                }
            });
            relay.setUdpMediaSender(link, [&end, session](const std::vector<uint8_t> &frame) {
                end.sendNext(0, static_cast<uint64_t>(session), frame);
            });
            // The offer goes out after both handlers are in place, so a daemon that answers at
            // once already finds them.
            relay.sendRawTo(link, RelayStandIn::pack(16, 0, udpOffer(end.port(), session)));
        }
        // Each link asks for the switch (op 17) once its streamer is live.
        for (int link : links) {
            // Searches all frames gathered so far, so the links may ask in either order.
            EXPECT_TRUE(waitUntil(
                [&] {
                    for (const RelayStandIn::Frame &frame : relay.framesWithOp(17)) {
                        if (frame.connection == link) return true;
                    }
                    return false;
                },
                10s))
                << "no streamer became live on link " << link;
            // Answers the link's request with the same op.
            relay.sendRawTo(link, RelayStandIn::pack(17, 0, ""));
        }
        for (const auto &daemon : daemons_) {
            EXPECT_TRUE(waitUntil([&] { return daemon->log().find("switched from TCP") != std::string::npos; }, 10s))
                << "a daemon never switched its upload to UDP";
        }
        // Forgets the frames from before the switch, so that a later check for op 9 frames sees
        // what came after it. Clearing before both daemons have logged their switch could leave
        // late TCP media in the count.
        relay.clearFrames();
        return ends;
    }

    // Two daemons bridge their multicast groups through one relay, over
    // plain TLS, over WebSocket, over shared-key UDP or over QUIC.
    void tonesCrossTheRelay(RelayPath path) {
        std::unique_ptr<RelayStandIn> carrier =
            path == RelayPath::quic
                ? std::make_unique<RelayStandIn>(RelayTestCertificates::get().server, QuicListenerOptions())
                : std::make_unique<RelayStandIn>(RelayTestCertificates::get().server);
        RelayStandIn &relay = *carrier;
        // Set before the daemons start, so that their first connection already gets the WebSocket
        // answer.
        if (path == RelayPath::webSocket) relay.setWebSocket(RelayStandIn::WebSocketAnswer::accept);
        // A folder for each daemon, as both write a file of the same name, bridging.json.
        ScopedTempDir first;
        ScopedTempDir second;
        DaemonProcess &one = startDaemon(first, kM1, relay.port(), path);
        DaemonProcess &two = startDaemon(second, kM2, relay.port(), path);
        ASSERT_TRUE(waitUntil([&] { return running(one, kM1.id) && running(two, kM2.id); }, 60s))
            << "the groups never all reached state 1";
        // switchToUdp() takes its links from these frames, so both must have arrived before it is
        // called.
        ASSERT_TRUE(waitUntil([&] { return relay.framesWithOp(1).size() >= 2; }, 10s));
        std::vector<std::unique_ptr<SharedKeyUdpRelay>> udpEnds;
        if (path == RelayPath::udp) {
            udpEnds = switchToUdp(relay);
            // switchToUdp() reports failures without stopping the test, so this ends it before
            // tones are sent over a half-made switch.
            ASSERT_FALSE(HasFailure());
        }

        // A fatal failure inside checkTone() ends that call alone, so the second direction is
        // still tried.
        checkTone(kM1, kM2, 1000.0, 0x70A1E101u);
        checkTone(kM2, kM1, 700.0, 0x70A1E202u);
        if (path == RelayPath::udp) {
            // After the switch both daemons' media reached the relay only as datagrams.
            EXPECT_TRUE(relay.framesWithOp(9).empty());
            // Each tone lasts 3 s: at least a second of it at the daemon's
            // longest packet time (60 ms).
            for (const auto &end : udpEnds) EXPECT_GE(end->receivedOfType(0).size(), 17u);
        }

        // The tones must not have cost either daemon its relay link.
        EXPECT_EQ(reportState(one.report(), "groups", kRelayGroup), 1);
        EXPECT_EQ(reportState(two.report(), "groups", kRelayGroup), 1);

        // Both stop in order with their relay links up.
        for (DaemonProcess *daemon : {&one, &two}) {
            // The daemons stop one after the other, so the second is still running while the first
            // leaves.
            ASSERT_TRUE(daemon->signal(SIGTERM));
            std::optional<int> exitCode = daemon->waitExit(5s);
            ASSERT_TRUE(exitCode.has_value()) << "daemon still running 5 s after SIGTERM";
            EXPECT_EQ(*exitCode, 0);
            // Read after the exit, so that messages written during shutdown are searched too.
            const std::string log = daemon->log();
            EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos);
            EXPECT_EQ(log.find("runtime error:"), std::string::npos);
        }
    }
};

TEST_F(RelayEndToEnd, TonesCrossTheRelayBetweenTwoDaemonsBothWays) { tonesCrossTheRelay(RelayPath::tls); }

TEST_F(RelayEndToEnd, TonesCrossAWebSocketRelayBetweenTwoDaemonsBothWays) { tonesCrossTheRelay(RelayPath::webSocket); }

// Starts on TLS links like the first test and moves the media to UDP before the tones.
TEST_F(RelayEndToEnd, TonesCrossBetweenTwoDaemonsOverSharedKeyUdpStreaming) { tonesCrossTheRelay(RelayPath::udp); }

TEST_F(RelayEndToEnd, TonesCrossAQuicRelayBetweenTwoDaemonsBothWays) { tonesCrossTheRelay(RelayPath::quic); }

}  // namespace
