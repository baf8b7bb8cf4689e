/*
 * Exercises a single engine through its own calls: taking an identity and a policy, correcting
 * policy values, keeping the audio device registry, and starting, stopping and cleaning up. SetUp
 * initializes the engine but applies no policy, so a test first edits the policy's JSON and then
 * calls apply(). Results are read from the applied policy, the device list, return values and log
 * lines. Where no hardware is listed the built-in output takes device id 1 and application devices
 * follow from 2, which the expected ids in the registry tests depend on.
 */
#include "tavrix/engine/engine.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/cert_store.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "tavrix/codecs/rtp_payload_manager.h"

namespace {

// Expected as both the name and the hardware id of the built-in output device.
constexpr char kBuiltInOutput[] = "76964560-4910-4523-9F06-0CA9ADCB7490";

// Checks nothing, so that the refusal test can also build descriptors with rate 44100, no channels
// or direction 3.
std::string descriptor(int rate, int channels, int direction) {
    nlohmann::json json = {{"samplingRate", rate}, {"channels", channels}, {"direction", direction}, {"name", "app"}};
    return json.dump();
}

// Registration takes a control callback. No test here looks at calls to it, so it just answers 0.
int32_t controlFunction(uint16_t, uint16_t, int32_t, intptr_t) { return 0; }

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        policy.json["dataDirectory"] = dir.path();
        // No operating system listing: only what the policy names.
        policy.json["audio"] = {{"hardwareEnabled", false}};
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
    }

    // The null check serves tests that reset the engine themselves. Other tests have already
    // stopped it, or never started it, so both calls have to work in those states as well.
    void TearDown() override {
        if (engine != nullptr) {
            engine->stop();
            engine->performCleanup();
        }
    }

    // The identity goes first because taking the policy uses the node id, for example to resolve
    // ${node_id} in the data directory.
    bool apply() {
        engine->setUserIdentity(policy.identityText().c_str());
        return engine->setPolicy(policy.text().c_str());
    }

    // Members are destroyed in reverse order, so the engine goes before the policy, the logger and
    // the directory it works with.
    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineTest, PolicyWithoutRtpMapGetsTheBuiltInCodecTable) {
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->policy().rtpMap.size(), 35u);
    ASSERT_NE(engine->payloadManager(), nullptr);
    EXPECT_EQ(engine->payloadManager()->codecs().size(), 35u);
}

// The policy's table is not merged with the built-in one: a single entry replaces all 35.
TEST_F(EngineTest, PolicyWithOneRtpMapEntryKeepsItAlone) {
    policy.json["rtpMap"] = nlohmann::json::array({{{"tavrixType", 1}, {"rtpPayloadType", 0}, {"name", "ctG711ulaw"}}});
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->payloadManager()->codecs().size(), 1u);
}

// The bound itself is reported too: 20 stays 20 but logs the line, 5 is raised to 20 with the
// line, and 21 passes silently.
TEST_F(EngineTest, LatePacketTimestampRangeIsBoundedAt20) {
    const char *line = "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20";
    struct Case {
        int value;
        int expected;
        size_t lines;
    };
    for (const Case &c : {Case{20, 20, 1}, Case{5, 20, 1}, Case{21, 21, 0}}) {
        // All the cases run on one engine, so lines from an earlier policy must be cleared before
        // counting.
        logger.clear();
        policy.json["networking"]["rtpProfile"] = {{"latePacketTimestampRangeMs", c.value}};
        ASSERT_TRUE(apply());
        EXPECT_EQ(engine->policy().networking.rtpProfile.latePacketTimestampRangeMs, c.expected) << c.value;
        EXPECT_EQ(logger.count(line), c.lines) << c.value;
    }
}

// Both values are replaced together, 44100 by 16000 and 0 channels by 2, and the correction is
// logged once.
TEST_F(EngineTest, UnsupportedAudioFormatBecomes16KhzStereo) {
    policy.json["audio"]["internalRate"] = 44100;
    policy.json["audio"]["internalChannels"] = 0;
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->engineRate(), 16000);
    EXPECT_EQ(engine->engineChannels(), 2);
    EXPECT_EQ(logger.count("all audio set to rate of 16Khz stereo"), 1u);
}

// Some values are raised to a lower bound, such as multicastRejoinSecs from 1 to 5. Others fall
// back to a default: the keepalive goes from 2 to 10, the ttl from 0 to 64 and maxEvents from 0 to
// 1000.
TEST_F(EngineTest, OutOfRangeValuesAreCorrected) {
    policy.json["internals"]["tuning"] = {{"maxPooledRtpObjects", 100}};
    policy.json["timelines"] = {{"enabled", false}, {"maxEvents", 0}};
    policy.json["networking"]["multicastRejoinSecs"] = 1;
    policy.json["networking"]["zpUdpStreaming"] = {{"enabled", true}, {"keepaliveIntervalSecs", 2}, {"ttl", 0}};
    ASSERT_TRUE(apply());
    const auto &p = engine->policy();
    // The count of 100 does not survive: it comes out as 0, with the pool's size given as 4 in
    // maxPooledRtpMb.
    EXPECT_EQ(p.internals.tuning.maxPooledRtpObjects, 0u);
    EXPECT_EQ(p.internals.tuning.maxPooledRtpMb, 4u);
    EXPECT_EQ(p.internals.tuning.maxActiveBlobObjects, ConfigurationObjects::TuningSettings::kDefaultMaxActiveObjects);
    // Corrected even though timelines are disabled in this policy.
    EXPECT_EQ(p.timelines.maxEvents, 1000);
    EXPECT_EQ(p.networking.multicastRejoinSecs, 5);
    EXPECT_EQ(p.networking.zpUdpStreaming.keepaliveIntervalSecs, 10);
    EXPECT_EQ(p.networking.zpUdpStreaming.ttl, 64);
    EXPECT_EQ(logger.count("invalid kepalive time for UDP streaming, defaulted to 10"), 1u);
    EXPECT_EQ(logger.count("multicastRejoinSecs cannot be less than 5"), 1u);
}

// A TLS setting whose name promises a check the HTTP client never makes is
// named, once per key set, when the engine takes the policy; one at its
// default is not.
TEST_F(EngineTest, ProtectionsThatNothingGivesAreNamedWhenThePolicyIsTaken) {
    // Four keys are written, but subjectRestrictions is an empty object and so equals its default.
    // Three warnings are expected.
    policy.json["discovery"]["vennoril"]["tls"] = {{"crlSerials", {"0A"}},
                                                   {"issuerRestrictions", {{"elements", {"CN=x"}}}},
                                                   {"subjectRestrictions", nlohmann::json::object()},
                                                   {"useOsTrustStore", false}};
    ASSERT_TRUE(apply());
    const std::string prefix = "engine policy: key \"discovery.vennoril.tls.";
    EXPECT_TRUE(logger.contains(kLogWarning, "Engine",
                                prefix + "issuerRestrictions\" is set but has no effect: no server certificate's "
                                         "issuer is checked against it"));
    EXPECT_TRUE(logger.contains(kLogWarning, "Engine",
                                prefix + "crlSerials\" is set but has no effect: no server certificate is checked "
                                         "against these serial numbers"));
    EXPECT_TRUE(logger.contains(kLogWarning, "Engine",
                                prefix + "useOsTrustStore\" is set but has no effect: the system's roots are trusted "
                                         "as the engine policy's \"security\".\"useOsTrustStore\" says"));
    // Counts the lines that begin with the prefix, because the three checks above would not notice
    // a fourth warning.
    size_t named = 0;
    for (const RecordingLogger::Line &line : logger.lines()) {
        named += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(named, 3u) << "an empty restriction is not named";
}

TEST_F(EngineTest, DataDirectoryResolvesTheNodeId) {
    policy.json["dataDirectory"] = dir.path() + "/${node_id}/x";
    ASSERT_TRUE(apply());
    // A find result of 0 means that the resolved path starts with the expected text; anything
    // after it is left open.
    EXPECT_EQ(engine->policy().dataDirectory.find(dir.path() + "/" + policy.nodeId() + "/x"), 0u)
        << engine->policy().dataDirectory;
}

// With no certificate in the policy, the engine takes the store's identity tagged
// "-enginedefault". Certificate and key both become the same @certstore reference, since the entry
// holds the two together.
TEST_F(EngineTest, CertStoreIdentityTaggedEngineDefaultIsUsed) {
    CertStore store;
    ASSERT_TRUE(store.create(dir.file("engine.certstore").c_str(), "0123456789ABCDEF"));
    const TestCertificate &cert = policy.certificate();
    ASSERT_TRUE(store.setCertificatePem("node-cert", cert.certificatePem().c_str(), cert.privateKeyPem().c_str(),
                                        "-enginedefault"));
    // Must come before apply(), which looks for the default identity.
    engine->setCertStore(&store);
    policy.removeCertificate();
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->policy().security.certificate.certificate, "@certstore://node-cert");
    EXPECT_EQ(engine->policy().security.certificate.key, "@certstore://node-cert");
    // The store is local and is gone before TearDown() stops and cleans up the engine, so the
    // engine's pointer to it is withdrawn here.
    engine->setCertStore(nullptr);
}

// Neither the policy nor a store offers an identity here, so the policy as a whole is refused.
TEST_F(EngineTest, MissingCertificateFailsThePolicy) {
    policy.removeCertificate();
    EXPECT_FALSE(apply());
    EXPECT_EQ(logger.count("no default identity certificate and/or key provided"), 1u);
}

TEST_F(EngineTest, UnreadablePolicyFails) {
    // Plain text, no text at all and an object cut off in the middle all end in the same failure
    // and the same line.
    for (const char *text : {"not json", "", "{\"audio\":"}) {
        logger.clear();
        EXPECT_FALSE(engine->setPolicy(text)) << text;
        EXPECT_EQ(logger.count("setPolicy failed to deserialize!"), 1u) << text;
    }
    // A null pointer must be refused as well; the test expects no particular line for it.
    EXPECT_FALSE(engine->setPolicy(nullptr));
}

// The engine has a node id of its own before any identity arrives. Empty text and an id that is
// not a GUID both leave it in place, and only a valid identity replaces it.
TEST_F(EngineTest, BadIdentityKeepsTheGeneratedNodeId) {
    const std::string generated = engine->nodeId();
    ASSERT_FALSE(generated.empty());
    engine->setUserIdentity("");
    EXPECT_EQ(engine->nodeId(), generated);
    EXPECT_EQ(logger.count("invalid user identity json configuration"), 1u);
    engine->setUserIdentity(R"({"nodeId":"abc"})");
    EXPECT_EQ(engine->nodeId(), generated);
    EXPECT_EQ(logger.count("invalid user identity nodeId - not a GUID - resetting to '" + generated + "'"), 1u);
    engine->setUserIdentity(policy.identityText().c_str());
    EXPECT_EQ(engine->nodeId(), policy.nodeId());
}

TEST_F(EngineTest, TwoEnginesGetDifferentNodeIds) {
    Engine other;
    ASSERT_TRUE(other.performInitialization());
    EXPECT_NE(other.nodeId(), engine->nodeId());
    // The fixture knows nothing of this second engine, so the test cleans it up itself.
    other.performCleanup();
}

TEST_F(EngineTest, BuiltInOutputIsFirstAndRegistrationFollows) {
    ASSERT_TRUE(apply());
    const auto list = nlohmann::json::parse(engine->getAudioDevicesJson())["list"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["deviceId"], 1);
    EXPECT_EQ(list[0]["name"], kBuiltInOutput);
    EXPECT_EQ(list[0]["hardwareId"], kBuiltInOutput);
    EXPECT_EQ(list[0]["direction"], 2);
    // The return value is the new device's id. Both directions draw from the same sequence: 2 for
    // the first device and 3 for the second.
    EXPECT_EQ(engine->audioDeviceRegister(descriptor(16000, 1, 1).c_str(), &controlFunction), 2);
    EXPECT_EQ(engine->audioDeviceRegister(descriptor(8000, 2, 2).c_str(), &controlFunction), 3);
}

TEST_F(EngineTest, AudioDisabledLeavesTheRegistryEmpty) {
    policy.json["audio"]["enabled"] = false;
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->getAudioDevicesJson(), R"({"list":[]})");
    // The 1 is an id, not a status: without the built-in output the first application device gets
    // it.
    EXPECT_EQ(engine->audioDeviceRegister(descriptor(16000, 1, 1).c_str(), &controlFunction), 1);
}

// Each descriptor breaks one thing only, so the logged line shows which check refused it. The -2
// cannot be mistaken for an id, as ids are positive.
TEST_F(EngineTest, RegistrationRefusesBadDescriptors) {
    ASSERT_TRUE(apply());
    struct Case {
        std::string json;
        const char *line;
    };
    const Case cases[] = {
        {"{", "cannot parse audio device descriptor JSON configuration"},
        {descriptor(44100, 1, 1), "audio device descriptor has an invalid sampling rate"},
        {descriptor(16000, 0, 1), "audio device descriptor has an invalid channel count"},
        {descriptor(16000, 1, 3), "audio device descriptor has an invalid direction"},
    };
    for (const Case &c : cases) {
        logger.clear();
        EXPECT_EQ(engine->audioDeviceRegister(c.json.c_str(), &controlFunction), -2) << c.json;
        EXPECT_EQ(logger.count(c.line), 1u) << c.json;
    }
    EXPECT_EQ(engine->audioDeviceRegister(nullptr, &controlFunction), -2);
}

// The return value is 0 for the built-in device, for a registered one and for the unknown id 999
// alike. What really happened has to be read from the log and the device list.
TEST_F(EngineTest, UnregisterRemovesOnlyApplicationDevices) {
    ASSERT_TRUE(apply());
    EXPECT_EQ(engine->audioDeviceUnregister(1), 0);
    EXPECT_EQ(logger.count("audioDeviceUnregister attempted to unregister a non-adad device 1"), 1u);
    const int32_t id = engine->audioDeviceRegister(descriptor(16000, 1, 1).c_str(), &controlFunction);
    ASSERT_EQ(id, 2);
    EXPECT_EQ(engine->audioDeviceUnregister(static_cast<uint16_t>(id)), 0);
    EXPECT_EQ(engine->audioDeviceUnregister(999), 0);
    const auto list = nlohmann::json::parse(engine->getAudioDevicesJson())["list"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["deviceId"], 1);
    // Ids are not reused right away.
    EXPECT_EQ(engine->audioDeviceRegister(descriptor(16000, 1, 1).c_str(), &controlFunction), 3);
}

TEST_F(EngineTest, RefreshKeepsIdsAndApplicationDevicesPresent) {
    // The lambda below captures this vector by reference, so changing it later changes what the
    // next listing finds.
    std::vector<SystemAudioDeviceInfo> inputs = {{"hw:mic", "Mic", "Acme", "M1", "s1", true, "", ""}};
    EngineFactories factories;
    factories.enumerateAudioDevices = [&inputs](int32_t direction) {
        return direction == 1 ? inputs : std::vector<SystemAudioDeviceInfo>{};
    };
    // Factories are given to the constructor, so the fixture's engine is cleaned up and replaced
    // by one that has them.
    engine->performCleanup();
    engine = std::make_unique<Engine>(factories);
    ASSERT_TRUE(engine->performInitialization());
    policy.json["audio"]["hardwareEnabled"] = true;
    ASSERT_TRUE(apply());
    const int32_t app = engine->audioDeviceRegister(descriptor(16000, 1, 1).c_str(), &controlFunction);
    // The listed microphone and the built-in output have taken the first two ids, which leaves 3
    // for the application's device.
    ASSERT_EQ(app, 3);

    inputs.clear();
    engine->buildAudioDeviceList(false);
    auto list = nlohmann::json::parse(engine->getAudioDevicesJson())["list"];
    // A device missing from the new listing keeps its entry and is only marked as not present. The
    // application's device stays present although no listing names it.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Mic");
    EXPECT_EQ(list[0]["isPresent"], false);
    EXPECT_EQ(list[2]["isPresent"], true);

    inputs = {{"hw:mic", "Mic", "Acme", "M1", "s1", true, "", ""}};
    engine->buildAudioDeviceList(false);
    list = nlohmann::json::parse(engine->getAudioDevicesJson())["list"];
    ASSERT_EQ(list.size(), 3u);
    // The returning microphone is matched to its old entry: it has id 1 again, and the list does
    // not grow to four.
    EXPECT_EQ(list[0]["deviceId"], 1);
    EXPECT_EQ(list[0]["isPresent"], true);
}

TEST_F(EngineTest, StartAndStopRunTheFrameOnce) {
    ASSERT_TRUE(apply());
    std::atomic<int> stopped{0};
    engine->setEngineStoppedHandler([&stopped] { stopped.fetch_add(1); });
    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(engine->isRunning());
    // A second start on a running engine succeeds without starting anything again, so one stop is
    // enough to end it.
    EXPECT_TRUE(engine->start());
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(stopped.load(), 1);
    // Stopped queues drop work until the next start.
    std::atomic<bool> ran{false};
    engine->engineMainQ().submit("probe", [&ran] { ran = true; });
    // Stopping an engine that is already stopped must not call the handler a second time.
    engine->stop();
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_TRUE(engine->start());
    // Waiting for a new task gives a probe kept from before the restart the chance to run first.
    // If ran is still false afterwards, the probe was dropped.
    EXPECT_TRUE(engine->engineMainQ().submitAndWait("probe", [] {}));
    EXPECT_FALSE(ran.load());
    engine->stop();
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_EQ(TestEnginePolicy::abortCount(), 0);
}

TEST_F(EngineTest, WatchdogDisabledByPolicyIsReportedAtStart) {
    policy.json["internals"]["watchdog"]["enabled"] = false;
    ASSERT_TRUE(apply());
    engine->start();
    EXPECT_EQ(logger.count("watchdog has been disabled by policy"), 1u);
    EXPECT_FALSE(engine->engineMainQ().isWatchdogRunning());
    EXPECT_FALSE(engine->slowIo().isWatchdogRunning());
}

// The two queues have different settings: a hang on the main queue does not abort, while one on
// slowIo does, after 60 seconds and with a check every 3 minutes.
TEST_F(EngineTest, WatchdogsRunWhileStarted) {
    ASSERT_TRUE(apply());
    engine->start();
    EXPECT_TRUE(engine->engineMainQ().isWatchdogRunning());
    EXPECT_FALSE(engine->engineMainQ().getWatchdogSettings().abortOnHang);
    const TaskExecutor::WatchdogSettings slow = engine->slowIo().getWatchdogSettings();
    EXPECT_EQ(slow.intervalMs, 180000);
    EXPECT_EQ(slow.hangDetectionMs, 60000);
    EXPECT_TRUE(slow.abortOnHang);
    engine->stop();
    EXPECT_FALSE(engine->engineMainQ().isWatchdogRunning());
    EXPECT_FALSE(engine->slowIo().isWatchdogRunning());
}

TEST_F(EngineTest, CleanupAfterStopStillClearsTheEngine) {
    ASSERT_TRUE(apply());
    engine->start();
    engine->stop();
    engine->performCleanup();
    // The accessors still have to answer after cleanup, with a null manager and an empty list.
    EXPECT_EQ(engine->payloadManager(), nullptr);
    EXPECT_EQ(engine->getAudioDevicesJson(), R"({"list":[]})");
    // Leaves a null pointer, so TearDown() does not stop and clean up this engine again.
    engine.reset();
}

} // namespace

namespace {

// The engine reads its policy with the configuration model's own reader: a
// section the engine does not correct comes out exactly as that reader
// gives it, whether keys are present, absent or of the wrong JSON type.
TEST_F(EngineTest, PolicySectionsMatchTheModelReader) {
    // In turn: valid numbers, no keys at all, and a string and a boolean where numbers belong.
    // None of them sets latePacketTimestampRangeMs, a key the engine corrects.
    const nlohmann::json variants[] = {
        {{"jitterMinMs", 150}, {"jitterMaxMs", 4000}, {"signalledInboundProcessorInactivityMs", 3000}},
        nlohmann::json::object(),
        {{"jitterMinMs", "wide"}, {"jitterMaxMs", true}},
    };
    for (const auto &rtpProfile : variants) {
        policy.json["networking"]["rtpProfile"] = rtpProfile;
        policy.json["logging"] = {{"maxLevel", "x"}, {"enableSyslog", true}};
        policy.json["discovery"] = {{"ssdp", {{"enabled", false}, {"ageTimeoutMs", 9000}}}};
        // Reads the same text as apply() does, but without the engine, and so gives the expected
        // values.
        ConfigurationObjects::EnginePolicy direct;
        ASSERT_TRUE(direct.deserialize(policy.text().c_str()));
        ASSERT_TRUE(apply());
        const auto &applied = engine->policy();
        // Both sides are compared as JSON, which covers every member the model writes out without
        // naming each one.
        EXPECT_EQ(nlohmann::json(applied.networking.rtpProfile), nlohmann::json(direct.networking.rtpProfile))
            << rtpProfile;
        EXPECT_EQ(nlohmann::json(applied.logging), nlohmann::json(direct.logging));
        EXPECT_EQ(nlohmann::json(applied.discovery), nlohmann::json(direct.discovery));
        EXPECT_EQ(nlohmann::json(applied.namedAudioDevices), nlohmann::json(direct.namedAudioDevices));
    }
}

} // namespace

namespace {

// Ids end at 32767, the largest signed 16-bit value. With 1 taken by the built-in output, 32766
// registrations fill the range.
TEST_F(EngineTest, DeviceIdsWrapAndAFullRegistryRefuses) {
    ASSERT_TRUE(apply());
    const std::string json = descriptor(16000, 1, 1);
    // Id 1 is the built-in output; the application takes every other id.
    for (int32_t expected = 2; expected <= 32767; ++expected) {
        ASSERT_EQ(engine->audioDeviceRegister(json.c_str(), &controlFunction), expected);
    }
    // With no id free the registration is refused with -2 instead of replacing a device.
    EXPECT_EQ(engine->audioDeviceRegister(json.c_str(), &controlFunction), -2);
    EXPECT_EQ(engine->audioDeviceUnregister(5), 0);
    // The search goes on past the end of the range to the start, skips the ids in use and finds
    // the one just freed. While higher ids are free, a released id is not handed out again at
    // once.
    EXPECT_EQ(engine->audioDeviceRegister(json.c_str(), &controlFunction), 5);
}

} // namespace
