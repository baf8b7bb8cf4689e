// Every call of the C interface that takes a JSON text (include/tavrix.h,
// read once by hand: each parameter named ...Json, and the configuration of
// tavrixValidateConfiguration), given a text nested 100,000 levels deep in
// arrays and in objects: the call ends as for a text that is not JSON, with
// its documented result, one error line names the call and the argument, and
// the process goes on. A text nested 256 levels still works where the call
// takes it, the timeline's stored events included. Named so that it runs
// after the lifecycle tests, which need to be the first library users of
// their process.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/deep_json.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/notification_slots.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/engine/production_engine_factories.h"

namespace {

constexpr size_t kTooDeep = 100000;
constexpr size_t kDeepest = 256;
constexpr DeepJsonShape kShapes[] = {DeepJsonShape::arrays, DeepJsonShape::objects};
const uint8_t kBytes[4] = {1, 2, 3, 4};

// The texts (id, JSON or extra) of every event of the callback.
std::vector<std::vector<std::string>> textsOf(const std::string &callback) {
    std::vector<std::vector<std::string>> texts;
    for (const auto &event : HostCallbackRecorder::instance().eventsOfSlot(slotOf(callback))) {
        texts.push_back(event.texts);
    }
    return texts;
}

// `container` (an object or an array text) with one more member or element
// that makes the whole text nest `depth` levels.
std::string nestedTo(const std::string &container, size_t depth, DeepJsonShape shape) {
    if (container.front() == '{') return withDeepMember(container, depth, shape);
    const std::string inner = deepJson(depth - 1, shape);
    return container == "[]" ? "[" + inner + "]" : container.substr(0, container.size() - 1) + "," + inner + "]";
}

int32_t audioControl(uint16_t, uint16_t, int32_t, intptr_t) { return 0; }
int32_t networkControl(uint16_t, int32_t, const char *, uint8_t *, int32_t, int32_t, int64_t, int64_t) { return 0; }

// A registered device's id as 0, so that the table compares results alone;
// the device is unregistered again.
int32_t registered(int32_t id, int32_t (*unregister)(int32_t)) {
    if (id < 1) return id;
    unregister(id);
    return 0;
}

std::string groupJson(const std::string &id, int32_t type) {
    return nlohmann::json({{"id", id},
                           {"type", type},
                           {"interfaceName", "lo"},
                           {"rx", {{"address", "239.7.3.3"}, {"port", 47334}}},
                           {"tx", {{"address", "239.7.3.3"}, {"port", 47334}}},
                           {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                           {"audio", {{"enabled", false}}},
                           {"timeline", {{"enabled", true}}}})
        .dump();
}

class CApiNestedJsonTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        setEngineFactoriesProvider(productionEngineFactories);
        policy_.useDirectoryWithManualHousekeeping(dir_.path());
        policy_.useUnsignedTimelinesInMemory();
    }

    void startWithGroups() {
        ASSERT_EQ(tavrixInitialize(policy_.text().c_str(), policy_.identityText().c_str(), nullptr), 0);
        ASSERT_EQ(tavrixStart(), 0);
        ASSERT_EQ(tavrixCreateGroup(groupJson("A", 1).c_str()), 0);
        ASSERT_EQ(tavrixCreateGroup(groupJson("R", 3).c_str()), 0);
        ASSERT_TRUE(waitUntil([] { return textsOf("onGroupCreated").size() == 2; }));
    }

    // Group A's stats report, asked after everything queued before: once it
    // is in, the engine has run every request before it.
    static bool engineCaughtUp() {
        const size_t before = textsOf("onGroupStatsReport").size();
        return tavrixQueryGroupStats("A") == 0 &&
               waitUntil([before] { return textsOf("onGroupStatsReport").size() > before; });
    }

    // Events of the callback whose detail holds the status.
    static size_t withStatus(const std::string &callback, int32_t status) {
        size_t count = 0;
        for (const auto &texts : textsOf(callback)) {
            count += texts.size() > 1 && texts[1].find("\"status\":" + std::to_string(status) + "}") != std::string::npos;
        }
        return count;
    }

    static size_t depthLines(const std::string &call, const std::string &argument) {
        return HostLogLines::containing(call + ": " + argument + " nests deeper than 256 levels");
    }

    ScopedTempDir dir_;
    TestEnginePolicy policy_;
};

struct JsonCall {
    const char *name;
    const char *argument;  // as include/tavrix.h names it
    std::string container;  // a text the call takes
    std::function<int32_t(const char *)> call;
    int32_t refused;   // the documented result for a text that is not JSON
    int32_t accepted;  // its result for the container nested 256 levels
};

TEST_F(CApiNestedJsonTest, InitializeRefusesAPolicyOrIdentityNestedTooDeep) {
    const std::string policy = policy_.text();
    const std::string identity = policy_.identityText();
    for (DeepJsonShape shape : kShapes) {
        SCOPED_TRACE(shapeName(shape));
        EXPECT_EQ(tavrixInitialize(nestedTo(policy, kTooDeep, shape).c_str(), identity.c_str(), nullptr), -1);
        EXPECT_EQ(tavrixInitialize(policy.c_str(), nestedTo(identity, kTooDeep, shape).c_str(), nullptr), -1);
    }
    ASSERT_EQ(tavrixInitialize(nestedTo(policy, kDeepest, DeepJsonShape::objects).c_str(),
                               nestedTo(identity, kDeepest, DeepJsonShape::arrays).c_str(), nullptr),
              0);
    // Lines logged before the library is initialised reach the host then.
    EXPECT_TRUE(waitUntil([] {
        return depthLines("tavrixInitialize", "enginePolicyJson") == 2 &&
               depthLines("tavrixInitialize", "userIdentityJson") == 2;
    }));
    EXPECT_EQ(tavrixStart(), 0);
}

TEST_F(CApiNestedJsonTest, EveryJsonArgumentNestedTooDeepFailsAsTextThatIsNotJson) {
    startWithGroups();
    const std::string pem = policy_.certificate().certificatePem();
    const nlohmann::json signer = {{"certificate", pem}, {"key", policy_.certificate().privateKeyPem()}};
    const std::string signature = tavrixGenerateSignature(kBytes, sizeof kBytes, signer.dump().c_str());
    ASSERT_NE(signature, "");
    const std::string recording = nlohmann::json({{"id", "r"}, {"fileName", dir_.file("r.wav")}, {"maxMs", 10}}).dump();

    const std::vector<JsonCall> calls = {
        {"tavrixValidateConfiguration", "configuration", "{}",
         [](const char *text) { return tavrixValidateConfiguration(text, 0); }, -1, -1},
        {"tavrixCreateGroup", "groupConfigurationJson", groupJson("N", 1), &tavrixCreateGroup, 0, 0},
        {"tavrixCreateBridge", "bridgeConfigurationJson", R"({"id":"AR","groups":["A","R"]})", &tavrixCreateBridge,
         0, 0},
        {"tavrixBeginGroupTxAdvanced", "advancedTxParamsJson", R"({"alias":"x"})",
         [](const char *text) { return tavrixBeginGroupTxAdvanced("A", text); }, -4, 0},
        {"tavrixSetGroupRules", "rulesJson", R"({"rxAudio":[]})",
         [](const char *text) { return tavrixSetGroupRules("A", text); }, 0, 0},
        {"tavrixReconfigureGroup", "groupConfigurationJson",
         R"({"id":"A","type":1,"audio":{"inputId":-1,"outputId":-1}})",
         [](const char *text) { return tavrixReconfigureGroup("A", text); }, 0, 0},
        {"tavrixQueryGroupTimeline", "timelineQueryJson", R"({"maxCount":5})",
         [](const char *text) { return tavrixQueryGroupTimeline("A", text); }, 0, 0},
        {"tavrixSendGroupBlob", "blobInfoJson", "{}",
         [](const char *text) { return tavrixSendGroupBlob("A", kBytes, sizeof kBytes, text); }, 0, 0},
        {"tavrixSendGroupRaw", "rawInfoJson", "{}",
         [](const char *text) { return tavrixSendGroupRaw("R", kBytes, sizeof kBytes, text); }, 0, 0},
        {"tavrixSendGroupRtp", "rtpHeaderJson", R"({"pt":96})",
         [](const char *text) { return tavrixSendGroupRtp("A", kBytes, sizeof kBytes, text); }, 0, 0},
        {"tavrixAddGroupTimelineEvent", "timelineEventJson", R"({"note":"x"})",
         [](const char *text) { return tavrixAddGroupTimelineEvent("A", text, kBytes, sizeof kBytes); }, 0, 0},
        {"tavrixUpdateGroupTimelineEvent", "timelineEventJson", "{}",
         [](const char *text) { return tavrixUpdateGroupTimelineEvent("A", text, nullptr, 0); }, 0, 0},
        {"tavrixSetFipsCrypto", "settingsJson", R"({"enabled":false})", &tavrixSetFipsCrypto, -1, 0},
        {"tavrixGenerateSignature", "certificateJson", signer.dump(),
         [](const char *text) { return *tavrixGenerateSignature(kBytes, sizeof kBytes, text) != '\0' ? 0 : -1; }, -1,
         0},
        {"tavrixVerifySignature", "signatureJson", signature,
         [](const char *text) { return tavrixVerifySignature(kBytes, sizeof kBytes, text); }, -1, 0},
        {"tavrixBeginFileRecording", "requestJson", recording, &tavrixBeginFileRecording, 0, 0},
        {"tavrixAudioDeviceRegister", "audioDeviceDescriptorJson",
         R"({"samplingRate":16000,"channels":1,"direction":1,"name":"mic"})",
         [](const char *text) {
             return registered(tavrixAudioDeviceRegister(text, &audioControl), &tavrixAudioDeviceUnregister);
         },
         -2, 0},
        {"tavrixNetworkDeviceRegister", "networkDeviceDescriptorJson", R"({"name":"radio"})",
         [](const char *text) {
             return registered(tavrixNetworkDeviceRegister(text, &networkControl), &tavrixNetworkDeviceUnregister);
         },
         -2, 0},
        {"tavrixPlatformNotifyChanges", "changesJson", "[]", &tavrixPlatformNotifyChanges, 0, 0},
        {"tavrixPlatformServiceDiscovered", "serviceJson", "{}",
         [](const char *text) { return tavrixPlatformServiceDiscovered("s", text); }, 0, 0},
        {"tavrixPlatformServiceRediscovered", "serviceJson", "{}",
         [](const char *text) { return tavrixPlatformServiceRediscovered("s", text); }, 0, 0},
        {"tavrixUpdatePresenceDescriptor", "presenceDescriptorJson", "{}",
         [](const char *text) { return tavrixUpdatePresenceDescriptor("", text, 0); }, 0, 0},
    };
    for (const JsonCall &c : calls) {
        for (DeepJsonShape shape : kShapes) {
            SCOPED_TRACE(std::string(c.name) + ", " + shapeName(shape));
            EXPECT_EQ(c.call(nestedTo(c.container, kTooDeep, shape).c_str()), c.refused);
            EXPECT_EQ(c.call(nestedTo(c.container, kDeepest, shape).c_str()), c.accepted);
        }
    }
    // Alive, and every request answered.
    ASSERT_TRUE(engineCaughtUp());
    for (const JsonCall &c : calls) {
        EXPECT_TRUE(waitUntil([&c] { return depthLines(c.name, c.argument) >= 2; })) << c.name;
        EXPECT_EQ(depthLines(c.name, c.argument), 2u) << c.name;  // none for 256 levels
    }
    // The engine's own outcomes: each too deep text is one that cannot be
    // read; each of 256 levels is read.
    EXPECT_EQ(withStatus("onGroupCreateFailed", -5), 2u);
    EXPECT_EQ(textsOf("onGroupCreated").size(), 3u);  // A, R and N
    EXPECT_EQ(withStatus("onBridgeCreateFailed", -5), 2u);
    EXPECT_TRUE(waitUntil([] { return textsOf("onBridgeCreated").size() == 1; }));
    EXPECT_EQ(withStatus("onGroupReconfigurationFailed", -3), 2u);
    EXPECT_TRUE(waitUntil([] { return textsOf("onGroupReconfigured").size() == 2; }));
}

// The calls whose JSON travels on (into the events of the sends, into the
// timeline's files and rows and back out of them): too deep, it is dropped
// as text that is not JSON; at 256 levels it is kept whole, also when the
// stored event (two levels more) is read back.
TEST_F(CApiNestedJsonTest, SendsAndTimelineEventsKeepJsonOf256LevelsAndDropDeeper) {
    startWithGroups();
    struct Send {
        std::function<int32_t(const char *)> call;
        std::string container;
        const char *droppedCallback;  // where the text that is not JSON ends
        const char *keptCallback;
        std::vector<nlohmann::json> dropped = {};
        std::vector<nlohmann::json> kept = {};
    };
    // Without its info a blob has no payload type and fails, and an RTP send
    // without its header; a raw send needs none.
    std::vector<Send> sends = {
        {[](const char *text) { return tavrixSendGroupBlob("A", kBytes, sizeof kBytes, text); },
         R"({"rtpHeader":{"pt":96}})", "onGroupBlobSendFailed", "onGroupBlobSent"},
        {[](const char *text) { return tavrixSendGroupRtp("A", kBytes, sizeof kBytes, text); }, R"({"pt":96})",
         "onGroupRtpSendFailed", "onGroupRtpSent"},
        {[](const char *text) { return tavrixSendGroupRaw("R", kBytes, sizeof kBytes, text); }, "{}",
         "onGroupRawSent", "onGroupRawSent"},
    };
    const nlohmann::json withoutParams = {{"params", nlohmann::json::object()}};
    std::vector<nlohmann::json> attached;
    for (DeepJsonShape shape : kShapes) {
        SCOPED_TRACE(shapeName(shape));
        for (size_t depth : {kTooDeep, kDeepest}) {
            for (Send &send : sends) {
                const std::string info = nestedTo(send.container, depth, shape);
                ASSERT_EQ(send.call(info.c_str()), 0);
                if (depth == kDeepest) {
                    send.kept.push_back({{"params", nlohmann::json::parse(info)}});
                } else {
                    send.dropped.push_back(withoutParams);
                }
            }
            const std::string metadata = nestedTo(R"({"note":"x"})", depth, shape);
            ASSERT_EQ(tavrixAddGroupTimelineEvent("A", metadata.c_str(), nullptr, 0), 0);
            attached.push_back(depth == kDeepest ? nlohmann::json::parse(metadata) : nlohmann::json());
        }
    }
    ASSERT_TRUE(engineCaughtUp());
    for (const Send &send : sends) {
        std::vector<nlohmann::json> dropped;
        std::vector<nlohmann::json> kept;
        for (const auto &texts : textsOf(send.droppedCallback)) {
            nlohmann::json params = nlohmann::json::parse(texts.at(1));
            (params == withoutParams ? dropped : kept).push_back(std::move(params));
        }
        if (std::string(send.droppedCallback) != send.keptCallback) {
            for (const auto &texts : textsOf(send.keptCallback)) kept.push_back(nlohmann::json::parse(texts.at(1)));
        }
        EXPECT_TRUE(dropped == send.dropped) << send.droppedCallback;
        EXPECT_TRUE(kept == send.kept) << send.keptCallback;
    }
    ASSERT_TRUE(waitUntil([] { return textsOf("onGroupTimelineEventEnded").size() == 4; }));
    std::vector<nlohmann::json> attachments;
    for (const auto &texts : textsOf("onGroupTimelineEventEnded")) {
        attachments.push_back(nlohmann::json::parse(texts.at(1)).value("jsonAttachment", nlohmann::json()));
    }
    EXPECT_TRUE(attachments == attached);

    // Read back from the rows: the two kept attachments come back whole.
    ASSERT_EQ(tavrixQueryGroupTimeline("A", "{}"), 0);
    ASSERT_TRUE(waitUntil([] { return textsOf("onGroupTimelineReport").size() == 1; }));
    const nlohmann::json report = nlohmann::json::parse(textsOf("onGroupTimelineReport")[0].at(1));
    ASSERT_EQ(report.at("count"), 4);
    std::vector<nlohmann::json> stored;
    for (const nlohmann::json &event : report.at("events")) {
        if (event.contains("jsonAttachment")) stored.push_back(event.at("jsonAttachment"));
    }
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE((stored == std::vector<nlohmann::json>{attached[1], attached[3]}) ||
                (stored == std::vector<nlohmann::json>{attached[3], attached[1]}));
}

}  // namespace
