// Timelines end to end through the C interface: two groups on one multicast
// address in a network namespace of the test's own, one transmitting a tone
// file, both recording signed timelines into a file database.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/riff_reader_install.h"
#include "tavrix/engine/production_engine_factories.h"
#include "timelines/riff_utils.h"

namespace {

// Slot numbers select which host callbacks to look at in HostCallbackRecorder; they must match the
// slots under which the recorder files its events.
constexpr size_t kSlotTimelineEventStarted = 47;
constexpr size_t kSlotTimelineEventEnded = 49;
constexpr size_t kSlotTimelineReport = 50;
constexpr int kPort = 47330;  // inside the test's own namespace

// Energy of the 1 kHz component relative to the whole signal (Goertzel).
double toneShare(const std::vector<int16_t> &samples) {
    const double coefficient = 2 * std::cos(2 * M_PI * 1000.0 / 8000.0);
    double previous = 0;
    double beforePrevious = 0;
    double total = 0;
    for (int16_t sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
        total += static_cast<double>(sample) * sample;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // An empty or silent recording has zero energy, so it returns 0.0 instead of dividing by zero.
    return total > 0 ? power / (total * samples.size() / 2.0) : 0.0;
}

// SetUp prepares the surroundings and the policy but does not start the library; a test does that
// itself with policy_.text(), so it can still change policy_.json first.
class CApiTimelineTest : public LibraryFixture {
protected:
    void SetUp() override {
        // On Linux a network namespace belongs to a thread and is inherited by the threads it
        // starts, so it is entered before the base fixture and the library do any work.
        ASSERT_TRUE(ns_.enter()) << "cannot make a network namespace: " << ns_.error();
        LibraryFixture::SetUp();
        setEngineFactoriesProvider(productionEngineFactories);
        // Other tests of this program may have taken the file reader away.
        installRiffReader();
        policy_.json["dataDirectory"] = dir_.path();
        // The internal rate equals the rate of the tone file and the one assumed by toneShare, so
        // these three must change together.
        policy_.json["audio"] = {{"enabled", true}, {"hardwareEnabled", false}, {"internalRate", 8000},
                                 {"internalChannels", 1}};
        policy_.json["database"] = {{"type", 2}};
        policy_.json["timelines"] = {{"enabled", true},
                                     {"security",
                                      {{"certificate", policy_.certificate().certificatePem()},
                                       {"key", policy_.certificate().privateKeyPem()}}}};
    }
    void TearDown() override {
        LibraryFixture::TearDown();
    }

    // Groups differ only in their id. Receiving and transmitting on the same address and port is
    // what lets one group hear the other.
    static std::string groupJson(const std::string &id) {
        nlohmann::json json = {{"id", id},
                               {"type", 1},
                               {"interfaceName", "lo"},
                               {"rx", {{"address", "239.7.3.1"}, {"port", kPort}}},
                               {"tx", {{"address", "239.7.3.1"}, {"port", kPort}}},
                               {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                               {"audio", {{"enabled", true}, {"outputId", 1}, {"inputId", -1}}},
                               {"rangerPackets", {{"hangTimerSecs", 0}, {"count", 0}}}};
        return json.dump();
    }

    // The texts (id, JSON) of every event of the slot.
    static std::vector<std::vector<std::string>> textsOf(size_t slot) {
        std::vector<std::vector<std::string>> texts;
        for (const auto &event : HostCallbackRecorder::instance().eventsOfSlot(slot)) texts.push_back(event.texts);
        return texts;
    }
    static bool hasEventFor(size_t slot, const std::string &groupId) {
        for (const auto &texts : textsOf(slot)) {
            // The emptiness check must come first, since an event without texts has no element 0.
            if (!texts.empty() && texts[0] == groupId) return true;
        }
        return false;
    }

    NetNamespace ns_;
    ScopedTempDir dir_;
    TestEnginePolicy policy_;
};

TEST_F(CApiTimelineTest, TransmittedToneIsRecordedOnBothGroupsAndQueried) {
    // Two seconds of a 1 kHz tone at 8000 Hz.
    std::vector<int16_t> tone(16000);
    // One period is 8 samples: i = 0 gives 0 and i = 1 gives 8000 * sin(45°), cut to 5656.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    const std::string toneFile = dir_.file("tone.wav");
    ASSERT_TRUE(RiffUtils::write(toneFile.c_str(), 1, 8000, tone.data(), tone.size(), nullptr, nullptr));

    ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
    ASSERT_EQ(tavrixStart(), 0);
    for (const char *id : {"A", "B"}) {
        ASSERT_EQ(tavrixCreateGroup(groupJson(id).c_str()), 0);
        ASSERT_EQ(tavrixJoinGroup(id), 0);
    }
    // Transmission waits for two events in this slot after both joins. Only the number is checked,
    // not which group each came from.
    ASSERT_TRUE(waitUntil([] { return HostCallbackRecorder::instance().eventsOfSlot(10).size() >= 2; }));

    const nlohmann::json tx = {{"alias", "ALICE"}, {"priority", 3}, {"audioUri", {{"uri", toneFile}}}};
    ASSERT_EQ(tavrixBeginGroupTxAdvanced("A", tx.dump().c_str()), 0);
    // Waiting for the end on both sides means the start events can be checked below without
    // another wait.
    ASSERT_TRUE(waitUntil([] {
        return hasEventFor(kSlotTimelineEventEnded, "A") && hasEventFor(kSlotTimelineEventEnded, "B");
    }, std::chrono::seconds(30)));
    EXPECT_TRUE(hasEventFor(kSlotTimelineEventStarted, "A"));
    EXPECT_TRUE(hasEventFor(kSlotTimelineEventStarted, "B"));

    ASSERT_EQ(tavrixQueryGroupTimeline("B", ""), 0);
    ASSERT_EQ(tavrixQueryGroupTimeline("A", ""), 0);
    ASSERT_TRUE(waitUntil([] { return textsOf(kSlotTimelineReport).size() >= 2; }));
    nlohmann::json reportA;
    nlohmann::json reportB;
    // Reports are matched by group id, so they may arrive in either order.
    for (const auto &texts : textsOf(kSlotTimelineReport)) {
        (texts[0] == "A" ? reportA : reportB) = nlohmann::json::parse(texts[1]);
    }
    ASSERT_TRUE(reportB.at("success").get<bool>()) << reportB.dump();
    ASSERT_EQ(reportB.at("count"), 1) << reportB.dump() << HostLogLines::all();
    const nlohmann::json &received = reportB.at("events")[0];
    EXPECT_EQ(received.at("type"), 1);
    EXPECT_EQ(received.at("direction"), 1);
    EXPECT_EQ(received.at("alias"), "ALICE");
    EXPECT_EQ(received.at("rxTxPriority"), 3);
    // 16000 samples at 8000 Hz last 2000 ms; anything from 1800 to 2200 is accepted.
    EXPECT_NEAR(received.at("audio").at("ms").get<double>(), 2000.0, 200.0);
    // A shares the address it sends to, yet must hold just its own transmission (direction 2), not
    // a second event for hearing itself.
    ASSERT_EQ(reportA.at("count"), 1) << reportA.dump();
    EXPECT_EQ(reportA.at("events")[0].at("direction"), 2);

    const std::string path = received.at("uri").get<std::string>().substr(7);
    EXPECT_EQ(tavrixVerifyRiff(path.c_str()), 0);
    int16_t *samples = nullptr;
    uint64_t count = 0;
    ASSERT_TRUE(RiffUtils::read(path.c_str(), nullptr, nullptr, &samples, &count, nullptr, nullptr, false, nullptr,
                                nullptr));
    // The caller owns the array from read, so it is copied and freed before the next assertion can
    // leave the test early.
    std::vector<int16_t> recorded(samples, samples + count);
    delete[] samples;
    ASSERT_GT(recorded.size(), 8000u);
    // The middle second of what B heard is the tone.
    EXPECT_GT(toneShare(std::vector<int16_t>(recorded.begin() + 4000, recorded.begin() + 12000)), 0.8);

    // An application event whose JSON cannot be read keeps only its bytes.
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF};
    ASSERT_EQ(tavrixAddGroupTimelineEvent("B", "{not json", bytes, sizeof bytes), 0);
    // Two end events came from the tone, one per group, so the third belongs to this application
    // event.
    ASSERT_TRUE(waitUntil([] { return textsOf(kSlotTimelineEventEnded).size() >= 3; }));
    // B now holds the received audio as well; the filter must leave it out for the count to be 1.
    ASSERT_EQ(tavrixQueryGroupTimeline("B", R"({"onlyType":3})"), 0);
    ASSERT_TRUE(waitUntil([] { return textsOf(kSlotTimelineReport).size() >= 3; }));
    // Index 2 is the third report, after the two unfiltered queries above.
    const nlohmann::json application = nlohmann::json::parse(textsOf(kSlotTimelineReport)[2][1]);
    ASSERT_EQ(application.at("count"), 1) << application.dump();
    const nlohmann::json &event = application.at("events")[0];
    EXPECT_EQ(event.at("blobAttachment"), "010203040506070809FF");
    EXPECT_FALSE(event.contains("jsonAttachment"));
    EXPECT_EQ(event.at("uri").get<std::string>().substr(event.at("uri").get<std::string>().size() - 5), ".json");
}

}  // namespace
