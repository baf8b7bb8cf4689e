// Named so that it runs after the lifecycle tests, which need to be the
// first library users of their process.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/i_logger.h"
#include "support/call_journal.h"
#include "support/group_double.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/engine/engine.h"

namespace {

// These tests drive the C interface's platform calls: device listings and registration, service
// discovery notices, presence descriptors and the mission id. Each runs against the real library
// with group doubles in place of real groups. Accepted work is often finished later on another
// thread, so a return code shows only whether a call was taken. Its effect is then polled for in
// the host's log lines, the recorded callbacks or the double's state. A test moves from
// uninitialised through initialize() to start(), and the expected codes depend on how far it has
// gone. The two control functions only supply valid pointers for registration.
int32_t audioControl(uint16_t, uint16_t, int32_t, intptr_t) { return 0; }
int32_t networkControl(uint16_t, int32_t, const char *, uint8_t *, int32_t, int32_t, int64_t, int64_t) { return 0; }

class CApiPlatformTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // Only the built-in output would be listed; this way the first
        // application device takes id 1.
        policy.json["audio"] = {{"enabled", false}};
        // Installed before any test calls initialize(), so the engine gets the doubles' maker. The
        // lambda holds this, so it must not be called once the fixture is gone.
        setEngineFactoriesProvider([this] {
            EngineFactories factories;
            factories.makeGroup = groups.maker();
            return factories;
        });
    }
    void TearDown() override {
        LibraryFixture::TearDown();
    }
    // A failed ASSERT in this helper leaves only the helper, not the calling test. The two strings
    // are named so that their c_str() pointers stay valid for the whole call.
    void initialize() {
        const std::string policyText = policy.text();
        const std::string identityText = policy.identityText();
        ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    }
    // Needs initialize() first. Waiting for the started event also means a test that later counts
    // events must clear the recorder, as this one is already in it.
    void start() {
        ASSERT_EQ(tavrixStart(), 0);
        ASSERT_TRUE(HostCallbackRecorder::instance().waitForEvents(1));  // onEngineStarted
        // The start may have applied the policy's level; the debug lines are wanted.
        ASSERT_EQ(tavrixSetLogLevel(4), 0);
    }
    // The loaded pointer is dereferenced unchecked, so tests use this only after initialize().
    Engine &engine() { return *LibraryFrame::instance().engine.load(); }
    // Reads the id on the engine's own queue, behind work submitted there earlier. Capturing the
    // local by reference is sound because submitAndWait blocks until the task has run.
    std::string missionId() {
        std::string id;
        engine().engineMainQ().submitAndWait("test", [&] { id = engine().missionId(); });
        return id;
    }
    // Copies the flags under the double's lock, since the test thread polls while updates may
    // still be arriving. An unknown group gives an empty list, so a polling caller simply tries
    // again.
    std::vector<bool> sendNowFlagsOf(const std::string &id) {
        std::vector<bool> flags;
        PresenceGroupDouble *group = groups.find(id);
        if (group == nullptr) return flags;
        std::lock_guard<std::mutex> lock(group->presenceMutex);
        for (const auto &entry : group->descriptors) flags.push_back(entry.second);
        return flags;
    }

    TestEnginePolicy policy;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    // Built from journal, so it must stay declared after it: members are initialised in
    // declaration order.
    PresenceGroupDoubleFactory groups{journal};
};

TEST_F(CApiPlatformTest, ListingsWorkBeforeInitialisation) {
    // A shutdown earlier in this process switched the library's logger off
    // until the next initialisation; lines before it are wanted here.
    static_cast<ILogger *>(tavrixGetLoggerNative())->enable();
    const std::string text = tavrixGetNetworkInterfaceDevices();
    const auto json = nlohmann::json::parse(text);
    ASSERT_TRUE(json.at("list").is_array());
    bool loopbackV4 = false;
    for (const auto &device : json["list"]) {
        EXPECT_EQ(device.at("hardwareAddress"), "");
        // The listing uses 2 for IPv4 and 23 for IPv6, as the address checks below confirm.
        // Linux's own AF_INET6 is 10, so passing the system's value through unchanged would fail
        // here.
        const int family = device.at("family").get<int>();
        EXPECT_TRUE(family == 2 || family == 23) << device.dump();
        if (device["address"] == "127.0.0.1") {
            loopbackV4 = true;
            EXPECT_EQ(device["name"], "lo");
            EXPECT_EQ(family, 2);
            EXPECT_TRUE(device["isLoopback"].get<bool>());
        }
        if (device["address"] == "::1") {
            EXPECT_EQ(family, 23);  // where IPv6 is on
        }
    }
    // Only the IPv4 loopback is required; a machine without ::1 still passes.
    EXPECT_TRUE(loopbackV4) << text;

    const char *report = tavrixGetHardwareReport();
    EXPECT_STREQ(report, "");
    EXPECT_STREQ(tavrixGetAudioDevices(), "");
    PlatformRequestBeginServiceDiscovery("_cheetahs._tcp", 0);
    PlatformRequestEndServiceDiscovery(nullptr, 0);
    // Lines logged before initialisation reach the host once it initialises.
    initialize();
    EXPECT_TRUE(waitUntil([] { return HostLogLines::endingWith("not initialized") >= 1; }));
    EXPECT_TRUE(waitUntil([] {
        return HostLogLines::endingWith("PlatformRequestBeginServiceDiscovery not defined for this platform") == 1 &&
               HostLogLines::endingWith("PlatformRequestEndServiceDiscovery not defined for this platform") == 1;
    })) << HostLogLines::all();
}

// The same calls are made in two states: -2 means not initialised, -5 initialised but not started.
// Setting the mission id and notifying changes need only initialisation, so they give 0 in the
// second state.
TEST_F(CApiPlatformTest, GuardsBeforeInitialisationAndBeforeStart) {
    EXPECT_EQ(tavrixAudioDeviceRegister("{}", &audioControl), -2);
    EXPECT_EQ(tavrixAudioDeviceUnregister(1), -2);
    EXPECT_EQ(tavrixNetworkDeviceRegister("{}", &networkControl), -2);
    EXPECT_EQ(tavrixNetworkDeviceUnregister(1), -2);
    EXPECT_EQ(tavrixRefreshAudioDevices(), -2);
    EXPECT_EQ(tavrixPlatformNotifyChanges("[]"), -2);
    EXPECT_EQ(tavrixPlatformServiceDiscovered("s", "{}"), -2);
    EXPECT_EQ(tavrixPlatformServiceRediscovered("s", "{}"), -2);
    EXPECT_EQ(tavrixPlatformServiceUndiscovered("s"), -2);
    EXPECT_EQ(tavrixUpdatePresenceDescriptor("", "{}", 1), -2);
    EXPECT_EQ(tavrixSetMissionId("m"), -2);

    initialize();
    EXPECT_EQ(tavrixSetMissionId("m1"), 0);
    // An object instead of an array still returns 0, because the content is judged later; the
    // refusal shows only in the log line awaited below.
    EXPECT_EQ(tavrixPlatformNotifyChanges("{}"), 0);
    EXPECT_EQ(tavrixPlatformServiceDiscovered("s", "{}"), -5);
    EXPECT_EQ(tavrixPlatformServiceRediscovered("s", "{}"), -5);
    EXPECT_EQ(tavrixPlatformServiceUndiscovered("s"), -5);
    EXPECT_EQ(tavrixRefreshAudioDevices(), -5);
    EXPECT_EQ(tavrixUpdatePresenceDescriptor("", "{}", 1), -5);
    EXPECT_TRUE(waitUntil([] { return HostLogLines::endingWith("not started in tavrixPlatformServiceDiscovered") == 1; }));
    // The notice of a stopped engine is still applied.
    EXPECT_TRUE(waitUntil([] { return HostLogLines::endingWith("platformNotifyChanges was not passed an array '{}'") == 1; }));
    EXPECT_TRUE(waitUntil([this] { return missionId() == "m1"; }));
    // A null mission id from the host is the empty text.
    EXPECT_EQ(tavrixSetMissionId(nullptr), 0);
    EXPECT_TRUE(waitUntil([this] { return missionId().empty(); }));
}

TEST_F(CApiPlatformTest, DeviceIdsAreSixteenBit) {
    initialize();
    const char *descriptor = R"({"samplingRate":16000,"channels":1,"direction":1,"name":"mic"})";
    ASSERT_EQ(tavrixAudioDeviceRegister(descriptor, &audioControl), 1);
    // A refused descriptor gives -2, the same code as the missing initialisation above. The list
    // of one entry below shows that nothing was added.
    EXPECT_EQ(tavrixAudioDeviceRegister(R"({"samplingRate":44100,"channels":1,"direction":1})", &audioControl), -2);
    auto listed = nlohmann::json::parse(tavrixGetAudioDevices());
    ASSERT_EQ(listed.at("list").size(), 1u);
    EXPECT_EQ(listed["list"][0]["name"], "mic");
    // Only the low 16 bits count: 65537 is 65536 + 1, so device 1 is removed, and the log line
    // shows the reduced id.
    EXPECT_EQ(tavrixAudioDeviceUnregister(65537), 0);
    EXPECT_EQ(nlohmann::json::parse(tavrixGetAudioDevices()).at("list").size(), 0u);
    EXPECT_TRUE(waitUntil([] { return HostLogLines::endingWith("tavrixAudioDeviceUnregister(1)") == 1; }));

    const int32_t networkId = tavrixNetworkDeviceRegister(R"({"name":"radio"})", &networkControl);
    // Negative results are errors. The exact id is not assumed, so the expected log line is built
    // from the one returned.
    ASSERT_GE(networkId, 1);
    EXPECT_EQ(tavrixNetworkDeviceUnregister(65536 + networkId), 0);
    const std::string line = "tavrixNetworkDeviceUnregister(" + std::to_string(networkId) + ")";
    EXPECT_TRUE(waitUntil([&] { return HostLogLines::endingWith(line) == 1; }));
    EXPECT_EQ(tavrixNetworkDeviceRegister("not json", &networkControl), -2);
}

TEST_F(CApiPlatformTest, PresenceDescriptorFlagOnlyOneSendsNow) {
    initialize();
    start();
    ASSERT_EQ(tavrixCreateGroup(R"({"id":"P","type":2})"), 0);
    ASSERT_TRUE(waitUntil([this] { return groups.find("P") != nullptr; }));
    // Of the flags 2, 1 and -1 only the 1 is recorded as true, so a test for non-zero would fail.
    // An empty or null group id also reaches "P", the one group created here.
    ASSERT_EQ(tavrixUpdatePresenceDescriptor("", "{}", 2), 0);
    ASSERT_EQ(tavrixUpdatePresenceDescriptor(nullptr, "{}", 1), 0);
    ASSERT_EQ(tavrixUpdatePresenceDescriptor("P", "{}", -1), 0);
    EXPECT_TRUE(waitUntil([this] { return sendNowFlagsOf("P") == std::vector<bool>{false, true, false}; }));
    EXPECT_TRUE(waitUntil([] { return HostLogLines::endingWith("tavrixUpdatePresenceDescriptor()") == 3; })) << HostLogLines::all();
    ASSERT_EQ(tavrixDeleteGroup("P"), 0);
    // slot 9: onGroupDeleted
    EXPECT_TRUE(waitUntil([] { return HostCallbackRecorder::instance().eventsOfSlot(9).size() == 1; }));
}

TEST_F(CApiPlatformTest, StartedEngineTakesServiceNoticesAndRefreshes) {
    initialize();
    start();
    // Drops the started event, so that the wait and the count of one below see only what follows.
    HostCallbackRecorder::instance().clear();
    EXPECT_EQ(tavrixPlatformServiceDiscovered(nullptr, nullptr), 0);
    EXPECT_EQ(tavrixPlatformServiceRediscovered("s", "{}"), 0);
    EXPECT_EQ(tavrixPlatformServiceUndiscovered("s"), 0);
    EXPECT_EQ(tavrixRefreshAudioDevices(), 0);
    ASSERT_TRUE(HostCallbackRecorder::instance().waitForEvents(1));  // onEngineAudioDevicesRefreshed
    const auto events = HostCallbackRecorder::instance().events();
    // The three service notices return 0 but raise no host event; the single one comes from the
    // refresh.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].slot, 62u);
    // The list is empty because the policy turns built-in audio off and this test registers no
    // device.
    EXPECT_EQ(events[0].texts.at(0), R"({"list":[]})");
    // Null arguments are logged as empty texts, which leaves just the comma and space.
    EXPECT_TRUE(waitUntil([] { return HostLogLines::endingWith("tavrixPlatformServiceDiscovered(, )") == 1; }));
}

}  // namespace
