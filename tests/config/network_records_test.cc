/*
 * Short JSON texts are read into the network-related configuration records, and the tests check
 * what each record then holds, writes back or refuses. Most checks compare the written form of a
 * record, which also shows the defaults used for keys the text left out. The port checks capture
 * the log as well, because a refused read has to leave one error line naming the key. Tables of
 * rows drive many of the tests, with the text of the row added to the failure message.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/engine_policy.h"
#include "config/engine_policy_networking.h"
#include "config/external_health_check_responder.h"
#include "config/group.h"
#include "config/json_binding.h"
#include "config/network_address.h"
#include "config/network_tx_options.h"
#include "config/nsm_configuration.h"
#include "config/rtp_profile.h"
#include "config/transport_impairment.h"
#include "config/zuvanpoint.h"
#include "foundation/i_logger.h"
#include "record_test_helpers.h"
#include "support/log_capture.h"

namespace ConfigurationObjects {
namespace {

// An absent key falls back to its default, an empty address or port 0, without disturbing the
// other key. A bare string is not taken as an address: that read yields a record of defaults.
// 65535 is the highest port and is kept as written.
TEST(NetworkAddress, ReadsEachKeyAlone) {
    EXPECT_EQ(serializeRecord(readText<NetworkAddress>(R"({"address":"127.0.0.1"})")),
              R"({"address":"127.0.0.1","port":0})");
    EXPECT_EQ(serializeRecord(readText<NetworkAddress>(R"({"port":5000})")), R"({"address":"","port":5000})");
    EXPECT_EQ(serializeRecord(readText<NetworkAddress>(R"("239.1.1.1")")), R"({"address":"","port":0})");
    EXPECT_EQ(expectStableRoundTrip<NetworkAddress>(R"({"address":"h","port":65535})"),
              R"({"address":"h","port":65535})");
}

// Gives every record type the same function signature, so that rows of different types fit in one
// table of function pointers. The record itself is dropped, since only the verdict of the read
// matters here.
template <class R> bool portRecordReads(const char *text) {
    R record;
    return deserializeRecord(text, record);
}

// A port outside 0..65535 would otherwise be cut to 16 bits (70000 binds
// 4464) or turn into "any port" (-5): the read is refused, however deeply the
// port is nested, and one error line names the key.
TEST(PortRange, OutOfRangePortsRefuseTheRecordAndNameTheKey) {
    struct Row {
        bool (*read)(const char *);
        const char *text;
        const char *key;  // null: the text is accepted
    };
    // The range has to be tested before the number is narrowed: 4294972296 cut to 32 bits would
    // pass as the ordinary port 5000. The later rows place the port inside other records, where
    // the refusal must reach the outermost read.
    const Row rows[] = {
        {portRecordReads<NetworkAddress>, R"({"port":70000})", "port"},
        {portRecordReads<NetworkAddress>, R"({"port":-5})", "port"},
        {portRecordReads<NetworkAddress>, R"({"port":65536})", "port"},
        {portRecordReads<NetworkAddress>, R"({"port":4294972296})", "port"},  // 2^32 + 5000
        {portRecordReads<NetworkAddress>, R"({"port":70000.5})", "port"},
        {portRecordReads<NetworkAddress>, R"({"port":0})", nullptr},
        {portRecordReads<NetworkAddress>, R"({"port":65535})", nullptr},
        {portRecordReads<NsmNetworking>, R"({"port":70000})", "port"},
        {portRecordReads<EngineNetworkingZpUdpStreaming>, R"({"enabled":true,"port":-1})", "port"},
        {portRecordReads<ExternalHealthCheckResponder>, R"({"listenPort":65536})", "listenPort"},
        {portRecordReads<ExternalHealthCheckResponder>, R"({"listenPort":8080})", nullptr},
        {portRecordReads<Group>, R"({"type":1,"id":"g","rx":{"address":"239.1.1.1","port":70000}})", "port"},
        {portRecordReads<Zuvanpoint>, R"({"host":{"address":"r","port":-5}})", "port"},
        {portRecordReads<EnginePolicy>, R"({"discovery":{"ssdp":{"address":{"port":-5}}}})", "port"},
        {portRecordReads<EnginePolicy>, R"({"networking":{"zpUdpStreaming":{"port":70000}}})", "port"},
    };
    for (const Row &row : rows) {
        // A new capture for each row keeps the lines of earlier rows out of the count.
        LogCapture capture;
        const bool read = row.read(row.text);
        int naming = 0;
        // Only error lines holding the key in quotes are counted. Exactly one is required, so a
        // record around the port must not report the same refusal again.
        for (const RecordingLogger::Line &line : capture.lines()) {
            if (line.level == kLogError && row.key != nullptr &&
                line.text.find("\"" + std::string(row.key) + "\"") != std::string::npos) {
                ++naming;
            }
        }
        if (row.key == nullptr) {
            // An accepted port logs nothing at all, at whatever level.
            EXPECT_TRUE(read) << row.text;
            EXPECT_TRUE(capture.lines().empty()) << row.text;
        } else {
            EXPECT_FALSE(read) << row.text;
            EXPECT_EQ(naming, 1) << row.text;
        }
    }
}

// The same record is read twice. If the refusal of port 70000 were remembered anywhere between
// reads, the valid port 7000 would be refused too.
TEST(PortRange, ARefusedReadDoesNotLeakIntoTheNext) {
    Group group;
    EXPECT_FALSE(deserializeRecord(R"({"type":1,"id":"g","rx":{"port":70000}})", group));
    EXPECT_TRUE(deserializeRecord(R"({"type":1,"id":"g","rx":{"port":7000}})", group));
    EXPECT_EQ(group.rx.port, 7000);
}

TEST(NetworkTxOptions, DefaultsDifferOnlyInTtl) {
    struct Row {
        const char *input;
        const char *udp;
        const char *tcp;
    };
    // Each text is read as both types. A value of the wrong type counts as absent, so priority
    // true gives 3 and ttl "2" gives the default of the type, 1 or -1. A number that is given
    // wins, even priority 0.
    const Row rows[] = {
        {"{}", R"({"priority":3,"ttl":1})", R"({"priority":3,"ttl":-1})"},
        {R"({"priority":true})", R"({"priority":3,"ttl":1})", R"({"priority":3,"ttl":-1})"},
        {R"({"priority":7,"ttl":"2"})", R"({"priority":7,"ttl":1})", R"({"priority":7,"ttl":-1})"},
        {R"({"priority":0,"ttl":64})", R"({"priority":0,"ttl":64})", R"({"priority":0,"ttl":64})"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(serializeRecord(readText<NetworkTxOptions>(row.input)), row.udp) << row.input;
        EXPECT_EQ(serializeRecord(readText<TcpNetworkTxOptions>(row.input)), row.tcp) << row.input;
    }
    EXPECT_EQ(TcpNetworkTxOptions().ttl, -1);
    // The TCP default must come back from clear() too, not only from construction and reading.
    TcpNetworkTxOptions tcp;
    tcp.ttl = 9;
    tcp.clear();
    EXPECT_EQ(tcp.ttl, -1);

    NetworkTxOptions options;
    options.fillExample();
    EXPECT_FALSE(options.isExample());
    // Copying into NetworkTxOptions keeps -1, because the value sits in the copied member and the
    // copy does not apply the default of 1 again.
    NetworkTxOptions sliced = tcp;
    EXPECT_EQ(sliced.ttl, -1);
}

// A constructed profile starts with jitterMinMs 100, while reading "{}" gives 20. Code that fills
// a profile by hand therefore starts from other values than code that reads one.
TEST(RtpProfile, ReadDefaultsDifferFromConstruction) {
    const RtpProfile constructed;
    EXPECT_EQ(constructed.jitterMinMs, 100);
    EXPECT_EQ(constructed.signalledInboundProcessorInactivityMs, 2000);

    struct Row {
        const char *input;
        int32_t jitterMinMs;
        int32_t signalled;
        RtpProfile::JitterMode mode;
    };
    // Without its own key the signalled value is four times inboundProcessorInactivityMs, kept to
    // 32 bits: 750 gives 3000, 600000000 gives 2400000000 - 4294967296 = -1894967296, and
    // -2147483648 gives 0. An explicit 10 wins over the derived 3000. The mode is read from a
    // number only, and 9 is stored although no name is used for it here.
    const Row rows[] = {
        {"{}", 20, 2000, RtpProfile::jmStandard},
        {"5", 20, 2000, RtpProfile::jmStandard},
        {R"({"inboundProcessorInactivityMs":750})", 20, 3000, RtpProfile::jmStandard},
        {R"({"inboundProcessorInactivityMs":750,"signalledInboundProcessorInactivityMs":10})", 20, 10,
         RtpProfile::jmStandard},
        {R"({"inboundProcessorInactivityMs":600000000})", 20, -1894967296, RtpProfile::jmStandard},
        {R"({"inboundProcessorInactivityMs":-2147483648})", 20, 0, RtpProfile::jmStandard},
        {R"({"jitterMinMs":55,"mode":2})", 55, 2000, RtpProfile::jmReleaseOnTxEnd},
        {R"({"mode":"jmLowLatency"})", 20, 2000, RtpProfile::jmStandard},
        {R"({"mode":9})", 20, 2000, static_cast<RtpProfile::JitterMode>(9)},
    };
    for (const Row &row : rows) {
        const auto read = readText<RtpProfile>(row.input);
        EXPECT_EQ(read.jitterMinMs, row.jitterMinMs) << row.input;
        EXPECT_EQ(read.signalledInboundProcessorInactivityMs, row.signalled) << row.input;
        EXPECT_EQ(read.mode, row.mode) << row.input;
    }
}

TEST(RtpProfile, WritesAllSeventeenKeysAndRoundTrips) {
    // The last key is given as 15 because it would otherwise be derived from 13 as 52. A key added
    // to the record changes the count checked below.
    const std::string text = expectStableRoundTrip<RtpProfile>(
        R"({"mode":1,"jitterMaxMs":1,"jitterMinMs":2,"jitterMaxFactor":3,"latePacketSequenceRange":4,)"
        R"("latePacketTimestampRangeMs":5,"jitterTrimPercentage":6,"jitterUnderrunReductionThresholdMs":7,)"
        R"("jitterUnderrunReductionAger":8,"jitterForceTrimAtMs":9,"jitterMaxTrimMs":10,)"
        R"("jitterMaxExceededClipPerc":11,"jitterMaxExceededClipHangMs":12,"inboundProcessorInactivityMs":13,)"
        R"("rtcpPresenceTimeoutMs":60000,"zombieLifetimeMs":14,"signalledInboundProcessorInactivityMs":15})");
    EXPECT_EQ(Json::parse(text).size(), 17u);
    EXPECT_NE(text.find("\"rtcpPresenceTimeoutMs\":60000"), std::string::npos) << text;
    EXPECT_EQ(readText<RtpProfile>(text.c_str()).rtcpPresenceTimeoutMs, 60000);
}

TEST(TransportImpairment, ReadsWithZeroDefaults) {
    // Here true is read as 1, unlike the priority of NetworkTxOptions, where a boolean counts as
    // absent.
    EXPECT_EQ(serializeRecord(readText<TransportImpairment>(R"({"lossPercentage":5,"jitterMs":true})")),
              R"({"errorPercentage":0,"jitterMs":1,"lossPercentage":5})");
    expectStableRoundTrip<TransportImpairment>(R"({"jitterMs":1,"lossPercentage":2,"errorPercentage":3})");
}

} // namespace
} // namespace ConfigurationObjects
