/*
 * Drives one audio group through its traffic and failure accounting and compares what the
 * subscriber and the logger collected with exact counts and JSON text. Calls that change the group
 * run inside onMain, and settle() stands between them and the reading of the events. Arrival times
 * are passed in as plain numbers, so the thirty-second throttle is tested without waiting. The
 * subscriber keeps its events until it is cleared, so later steps index past the reports of
 * earlier ones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/group_connection_detail.h"
#include "config/group_health_report.h"
#include "support/real_group_fixture.h"

namespace {

class GroupReportsTest : public RealGroupFixture {
protected:
    // The base must come first, because create and probe work on what it sets up. A failed ASSERT
    // here keeps the test body from running, so the tests use group without a null check.
    void SetUp() override {
        RealGroupFixture::SetUp();
        create(audioGroupJson("g1"));
        group = probe("g1");
        ASSERT_NE(group, nullptr);
    }

    // Returns the inner objects of every health report collected for g1 since the last clear,
    // oldest first, not just the new ones.
    std::vector<nlohmann::json> healthReports() {
        std::vector<nlohmann::json> reports;
        for (const std::string &text : jsonOf("onGroupHealthReport", "g1")) {
            reports.push_back(nlohmann::json::parse(text)["groupHealthReport"]);
        }
        return reports;
    }

    GroupProbe *group = nullptr;
};

TEST_F(GroupReportsTest, StatsReportCarriesTheTrafficCountersAndJoinZeroesThem) {
    engine->joinGroup("g1");
    settle();
    onMain([&] {
        // Ten packets of 100 bytes give the 1000 bytes of the first report. Requesting a report
        // clears nothing: the second one still shows them.
        for (int i = 0; i < 10; ++i) group->countTxPacket(100);
        group->requestStatsReport();
    });
    settle();
    onMain([&] {
        group->countRxPacket(40);
        group->countRxError();
        group->noteTxEncryptionFailure();
        group->requestStatsReport();
    });
    engine->leaveGroup("g1");
    engine->joinGroup("g1");
    settle();
    onMain([&] { group->requestStatsReport(); });
    settle();

    EXPECT_EQ(jsonOf("onGroupStatsReport", "g1"),
              (std::vector<std::string>{
                  R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                  R"("txTraffic":{"bytes":1000,"errors":0,"packets":10}}})",
                  // Transmit encryption failures count as transmit errors.
                  R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":40,"errors":1,"packets":1},)"
                  R"("txTraffic":{"bytes":1000,"errors":1,"packets":10}}})",
                  R"({"groupStats":{"id":"g1","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
                  R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})",
              }));
}

TEST_F(GroupReportsTest, FailuresAreAllCountedButReportedAtMostOncePerThirtySeconds) {
    const uint64_t t0 = 1000000;
    onMain([&] {
        // The first failure is reported at once; the next two, 1 and 2 seconds later, only raise
        // the counter to 3.
        group->accountInboundResult(InboundPacketResult::decryptionFailed, 120, 0, t0);
        group->accountInboundResult(InboundPacketResult::decryptionFailed, 120, 0, t0 + 1000);
        group->accountInboundResult(InboundPacketResult::decryptionFailed, 120, 0, t0 + 2000);
    });
    settle();
    std::vector<nlohmann::json> reports = healthReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["decryptionErrors"], 1);
    // The report is built after the counter was raised but before the time was stored, so it
    // carries the time of the previous failure, here none.
    EXPECT_EQ(reports[0]["lastErrorTs"], 0);
    EXPECT_EQ(reports[0]["id"], "g1");
    EXPECT_EQ(logger.linesContaining("failed to decrypt inbound packet of 120 bytes").size(), 1u);

    // 29999 ms after the report: counted, not reported; 30000 ms: reported.
    onMain([&] {
        group->accountInboundResult(InboundPacketResult::notRtp, 10, 0, t0 + 29999);
        group->accountInboundResult(InboundPacketResult::notRtp, 10, 0, t0 + 30000);
    });
    settle();
    reports = healthReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1]["decryptionErrors"], 3);
    EXPECT_EQ(reports[1]["notRtpErrors"], 2);
    // Again the time of the failure before the reported one; the group's own record has by then
    // moved on to t0 + 30000.
    EXPECT_EQ(reports[1]["lastErrorTs"], t0 + 29999);
    onMain([&] { EXPECT_EQ(group->healthReport().lastErrorTs, t0 + 30000); });
}

TEST_F(GroupReportsTest, RequestedHealthReportGoesAtOnceAndLeavesTheThrottleAlone) {
    const uint64_t t0 = 500000;
    onMain([&] {
        group->accountInboundResult(InboundPacketResult::generalError, 10, 0, t0);
        // By now the failure at t0 is stored, so the requested report shows lastErrorTs as t0. The
        // window still runs from t0: the failure at exactly t0 + 30000 is reported, which makes
        // three reports.
        group->requestHealthReport();
        group->accountInboundResult(InboundPacketResult::generalError, 10, 0, t0 + 30000);
    });
    settle();
    std::vector<nlohmann::json> reports = healthReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1]["generalErrors"], 1);
    EXPECT_EQ(reports[1]["lastErrorTs"], t0);
    EXPECT_EQ(reports[2]["generalErrors"], 2);
}

TEST_F(GroupReportsTest, EachFailureFeedsItsOwnCounterAndLine) {
    struct Case {
        InboundPacketResult result;
        const char *counter;
        // Matched right after the "} " that ends the line's prefix, so this must be how the
        // message begins.
        const char *line;
    };
    const std::vector<Case> cases = {
        {InboundPacketResult::notRtp, "notRtpErrors", "not RTP"},
        {InboundPacketResult::decryptionFailed, "decryptionErrors", "failed to decrypt inbound packet of 77 bytes"},
        {InboundPacketResult::noDecoder, "unsupportDecoderErrors", "cannot locate decoder for payload type 99"},
        {InboundPacketResult::decodeFailed, "decoderFailures", "cannot decode payload"},
        {InboundPacketResult::rtpPacketAllocationFailed, "inboundRtpPacketAllocationFailures",
         "cannot allocate RTP packet"},
        {InboundPacketResult::rtpPacketLoadFailed, "inboundRtpPacketLoadFailures", "cannot load RTP packet"},
        {InboundPacketResult::decoderStartFailed, "decoderStartFailures", "cannot start decoder"},
        {InboundPacketResult::latePacketDiscarded, "latePacketsDiscarded", "late packet discarded"},
        {InboundPacketResult::jitterBufferInsertionFailed, "jitterBufferInsertionFailures",
         "jitter buffer insertion failure"},
        {InboundPacketResult::presenceUnreadable, "presenceDeserializationFailures",
         "failed to deserialize presence data"},
        {InboundPacketResult::generalError, "generalErrors", "general error"},
        {InboundPacketResult::processorAllocationFailed, "inboundRtpProcessorAllocationFailures",
         "cannot allocate RTP processor"},
    };
    uint64_t arrival = 100000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.counter);
        subscriber.clear();
        logger.clear();
        onMain([&] {
            group->accountInboundResult(c.result, 77, 99, arrival);
            group->requestHealthReport();
        });
        // Moves the next failure to the end of the throttle window; any less and it would not be
        // reported, leaving one report instead of two.
        arrival += 30000;
        settle();
        std::vector<nlohmann::json> reports = healthReports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1][c.counter], 1);
        // Adding up every counter shows that no other one moved along with the expected one.
        uint64_t total = 0;
        for (const auto &[key, value] : reports[1].items()) {
            if (key != "id" && key != "lastErrorTs") total += value.get<uint64_t>();
        }
        EXPECT_EQ(total, 1u);
        EXPECT_EQ(logger.linesContaining(std::string("} ") + c.line).size(), 1u);
        // Without the reset the next case would find this failure in its total and see 2.
        onMain([&] { group->resetReportCounters(); });
    }

    // Quiet outcomes count nowhere and report nothing.
    subscriber.clear();
    // Arrival is now 460000, 30000 after the last failure, so the throttle would not hide an
    // outcome that was counted.
    onMain([&] {
        for (InboundPacketResult quiet :
             {InboundPacketResult::accepted, InboundPacketResult::notProcessed, InboundPacketResult::otherSubchannel,
              InboundPacketResult::headerOnly, InboundPacketResult::ignoredSource}) {
            group->accountInboundResult(quiet, 10, 0, arrival);
        }
        EXPECT_EQ(group->healthReport().serialize(), ConfigurationObjects::GroupHealthReport().serialize());
    });
    settle();
    EXPECT_TRUE(healthReports().empty());
}

TEST_F(GroupReportsTest, ConnectionDetailsAreWrappedAndNameTheLossReason) {
    std::string direct;
    onMain([&] { direct = group->connectionDetailText(1, "239.1.1.1:41000/239.1.1.1:41000", false, ""); });
    EXPECT_EQ(direct, R"({"groupConnectionDetail":{"asFailover":false,"connectionType":1,"id":"g1",)"
                      R"("peer":"239.1.1.1:41000/239.1.1.1:41000","reason":""}})");

    // Codes 7 and -1 lie outside the named range and give an empty text.
    const std::vector<std::pair<int32_t, std::string>> reasons = {
        {0, "NoReason"}, {1, "NoLink"}, {2, "Unregistered"}, {3, "NotAllowed"},
        {4, "GeneralDenial"}, {7, ""}, {-1, ""},
    };
    for (const auto &[code, name] : reasons) EXPECT_EQ(Group::streamLossReasonName(code), name) << code;

    // A record that cannot be written travels as "{}".
    ConfigurationObjects::GroupConnectionDetail broken;
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the JSON library
    // refuses to write the text.
    broken.peer = "\xC3\x28";
    EXPECT_EQ(broken.serializeReport(), "{}");
    ConfigurationObjects::GroupHealthReport brokenHealth;
    brokenHealth.id = "\xFF";
    EXPECT_EQ(brokenHealth.serializeReport(), "{}");
}

TEST_F(GroupReportsTest, TimelineReportWithoutTimelineFails) {
    onMain([&] { group->requestTimelineReport(R"({"count":1})"); });
    settle();
    EXPECT_EQ(subscriber.count("onGroupTimelineReportFailed"), 1u);
    EXPECT_EQ(subscriber.count("onGroupTimelineReport"), 0u);
}

} // namespace
