// Named so that it runs after the lifecycle tests, which need to be the
// first library users of their process.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/call_journal.h"
#include "support/group_double.h"
#include "support/host_callback_recorder.h"
#include "support/host_log_lines.h"
#include "support/library_fixture.h"
#include "support/scoped_env.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/api_lifecycle.h"
#include "tavrix/group/notification_events.h"

namespace {

// Callback slot of every event name.
const std::map<std::string, size_t> &slots() {
    // Each entry of TAVRIX_ALL_NOTIFICATIONS expands to a {name, slot} pair and its kind is
    // dropped. The table is a function-local static, so it is built once, on the first call.
    static const std::map<std::string, size_t> table = {
#define TAVRIX_SLOT_ENTRY(name, slot, kind) {#name, slot},
        TAVRIX_ALL_NOTIFICATIONS(TAVRIX_SLOT_ENTRY)
#undef TAVRIX_SLOT_ENTRY
    };
    return table;
}

// Searches the table backwards, from slot to name. An unknown slot gives "?", which then shows up
// in a failed comparison of names.
std::string nameOfSlot(size_t slot) {
    for (const auto &entry : slots()) {
        if (entry.second == slot) return entry.first;
    }
    return "?";
}

// Runs the topology exports against an engine whose groups come from GroupDoubleFactory. The
// provider reads withGroups when it is called, not when it is set, so a test can still clear the
// flag between SetUp and start().
class CApiTopologyTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        setEngineFactoriesProvider([this] {
            EngineFactories factories;
            if (withGroups) factories.makeGroup = groups.maker();
            return factories;
        });
    }
    void TearDown() override {
        LibraryFixture::TearDown();
    }
    // Waits for onEngineStarted and then clears the recorder, so that the event lists compared
    // later begin with the test's own first request. Changes to policy must be made before this
    // call, since the text is taken from it here.
    void start() {
        const std::string policyText = policy.text();
        const std::string identityText = policy.identityText();
        ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
        ASSERT_EQ(tavrixStart(), 0);
        ASSERT_TRUE(recorder().waitForEvents(1));  // onEngineStarted
        recorder().clear();
    }
    HostCallbackRecorder &recorder() { return HostCallbackRecorder::instance(); }
    // "name id" of every recorded event.
    std::vector<std::string> names() {
        // The first text of an event is taken as the id, so creating group A reads "onGroupCreated
        // A". An event without texts would make at(0) throw.
        std::vector<std::string> out;
        for (const auto &e : recorder().events()) out.push_back(nameOfSlot(e.slot) + " " + e.texts.at(0));
        return out;
    }

    TestEnginePolicy policy;
    // Must stay declared before groups, whose initialiser uses it: members are initialised in the
    // order of declaration.
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    GroupDoubleFactory groups{journal};
    bool withGroups = true;
};

// Each export answers -2 before tavrixInitialize and -5 between tavrixInitialize and tavrixStart;
// the ids need not name anything that exists.
TEST_F(CApiTopologyTest, GuardsComeFirst) {
    EXPECT_EQ(tavrixCreateGroup("{}"), -2);
    EXPECT_EQ(tavrixDeleteGroup("A"), -2);
    EXPECT_EQ(tavrixJoinGroup("A"), -2);
    EXPECT_EQ(tavrixLeaveGroup("A"), -2);
    EXPECT_EQ(tavrixCreateBridge("{}"), -2);
    EXPECT_EQ(tavrixDeleteBridge("B"), -2);
    const std::string policyText = policy.text();
    const std::string identityText = policy.identityText();
    ASSERT_EQ(tavrixInitialize(policyText.c_str(), identityText.c_str(), nullptr), 0);
    EXPECT_EQ(tavrixCreateGroup("{}"), -5);
    EXPECT_EQ(tavrixDeleteGroup("A"), -5);
    EXPECT_EQ(tavrixJoinGroup("A"), -5);
    EXPECT_EQ(tavrixLeaveGroup("A"), -5);
    EXPECT_EQ(tavrixCreateBridge("{}"), -5);
    EXPECT_EQ(tavrixDeleteBridge("B"), -5);
    // The refusal also leaves a log line, which is waited for because it can reach the host after
    // the call has returned.
    EXPECT_TRUE(waitUntil([] { return HostLogLines::containing("not started in tavrixJoinGroup") == 1; }));
}

// A 0 from these exports means that the request was accepted, not that it succeeded. The outcome
// comes later as an event, so the test waits for events between its steps.
TEST_F(CApiTopologyTest, AGroupsLifeReachesTheHostAndConfigurationsAreNeverLogged) {
    start();
    const std::string config = R"({"id":"A","type":1,"txAudio":{"encoder":1},"cryptoPassword":"5EC2E7"})";
    EXPECT_EQ(tavrixCreateGroup(config.c_str()), 0);
    EXPECT_EQ(tavrixJoinGroup("A"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onGroupJoined")).size() == 1; }));
    // A null id is accepted like an empty one and fails later: it ends as onGroupJoinFailed with
    // two empty texts.
    EXPECT_EQ(tavrixJoinGroup(nullptr), 0);
    EXPECT_EQ(tavrixLeaveGroup("A"), 0);
    EXPECT_EQ(tavrixDeleteGroup("A"), 0);
    EXPECT_EQ(tavrixCreateBridge(R"({"id":"B1","groups":["A","C"]})"), 0);
    EXPECT_EQ(tavrixDeleteBridge("B1"), 0);
    // The deletion is requested after the failed join and the leave, so once its event is there
    // the earlier ones can be counted without waiting again.
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onGroupDeleted")).size() == 1; }));
    EXPECT_EQ(names()[0], "onGroupCreated A");
    EXPECT_EQ(recorder().events()[0].texts.at(1), R"({"groupCreationDetail":{"id":"A","status":1}})");
    auto joinFailed = recorder().eventsOfSlot(slots().at("onGroupJoinFailed"));
    ASSERT_EQ(joinFailed.size(), 1u);
    EXPECT_EQ(joinFailed[0].texts, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(recorder().eventsOfSlot(slots().at("onGroupJoined")).size(), 1u);
    EXPECT_EQ(recorder().eventsOfSlot(slots().at("onGroupLeft")).size(), 1u);

    // This is the last call made, so its line is awaited first and the lines of the earlier calls
    // are then expected to be there.
    ASSERT_TRUE(waitUntil([] { return HostLogLines::containing("tavrixDeleteBridge(B1)") == 1; }));
    EXPECT_EQ(HostLogLines::containing("tavrixCreateGroup(-cfg-)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixCreateBridge(-cfg-)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixJoinGroup(A)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixLeaveGroup(A)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixDeleteGroup(A)"), 1u);
    EXPECT_EQ(HostLogLines::containing("tavrixDeleteBridge(B1)"), 1u);
    EXPECT_EQ(HostLogLines::containing("5EC2E7"), 0u);
}

// With argument logging switched on for both classes the configurations are printed, but the
// password and the certificate key must be left out while harmless members such as the bridge's
// groups stay readable.
TEST_F(CApiTopologyTest, GroupAndBridgeArgumentLinesHideSecrets) {
    {
        ScopedEnv classes("TAVRIX_LOG_ARGS_CLASSES", "[GROUP][BRIDGE]");
        // The variable is read when the library is set up, so the library is taken down here and
        // set up again by the next calls while the variable still exists. The log level and the
        // log output are given anew after that.
        ASSERT_EQ(tavrixWin32LibraryDeinit(), 1);
        ASSERT_EQ(tavrixSetLogLevel(4), 0);
        ASSERT_EQ(tavrixSetLoggingOutputOverride(&HostLogLines::record), 0);
    }
    start();
    EXPECT_EQ(tavrixCreateGroup(R"({"id":"A","type":3,"cryptoPassword":"5EC2E7",)"
                                R"("zuvanpoints":[{"host":{"address":"h","port":1},"certificateKey":"PRIV"}]})"),
              0);
    EXPECT_EQ(tavrixCreateGroup("not json"), 0);
    EXPECT_EQ(tavrixCreateBridge(R"({"id":"B1","groups":["A","C"]})"), 0);
    ASSERT_TRUE(waitUntil([] { return HostLogLines::containing("cls[Bridge]") == 1; }));
    ASSERT_TRUE(waitUntil([] { return HostLogLines::containing("cls[Group]") == 2; }));
    // Checked only after the argument lines have arrived; before that, the absence of a secret
    // would prove nothing.
    EXPECT_EQ(HostLogLines::containing("5EC2E7"), 0u);
    EXPECT_EQ(HostLogLines::containing("PRIV"), 0u);
    // Text that is not JSON has no members to hide one by one, so only its length is shown: "not
    // json" has 8 characters.
    EXPECT_EQ(HostLogLines::containing("cfg[<8 characters>]"), 1u);
    EXPECT_EQ(HostLogLines::containing("\"groups\":[\"A\",\"C\"]"), 1u);
    EXPECT_EQ(tavrixDeleteBridge("B1"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onBridgeDeleted")).size() == 1; }));
    // No relay links in this build: the group was not made.
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onGroupCreateFailed")).size() == 2; }));
    tavrixShutdown();
    // Back to a set-up without the variable for the tests that follow.
    ASSERT_EQ(tavrixWin32LibraryDeinit(), 1);
}

// Creations and deletions share one paced lane and leave it in the order of the calls. The first
// goes through at once and the others follow 1000 ms apart, so the creations of A and B run at
// about 0 and 1000 ms and the deletion of A at about 2000 ms.
TEST_F(CApiTopologyTest, WhilePacedADeletionCannotOvertakeItsCreation) {
    policy.json["internals"]["apiCallPacing"]["topology"] = {{"intervalMs", 1000}};
    start();
    EXPECT_EQ(tavrixCreateGroup(R"({"id":"A","type":3})"), 0);
    EXPECT_EQ(tavrixCreateGroup(R"({"id":"B","type":3})"), 0);
    EXPECT_EQ(tavrixDeleteGroup("A"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onGroupDeleted")).size() == 1; }));
    // Deleting a group that was never joined still reports onGroupDisconnected before
    // onGroupDeleted.
    EXPECT_EQ(names(), (std::vector<std::string>{"onGroupCreated A", "onGroupCreated B", "onGroupDisconnected A",
                                                 "onGroupDeleted A"}));
    EXPECT_EQ(tavrixDeleteGroup("B"), 0);
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onGroupDeleted")).size() == 2; }));
}

// The interval of 600000 ms is ten minutes, far longer than the test, so after the first request
// nothing leaves the lane. With a depth of 1, a single waiting request keeps it full.
TEST_F(CApiTopologyTest, AFullTopologyLaneRefusesWith4) {
    withGroups = false;
    policy.json["internals"]["apiCallPacing"]["topology"] = {{"intervalMs", 600000}, {"maxQueueDepth", 1}};
    start();
    // The first request goes through at once; the next waits its turn and
    // fills the lane.
    EXPECT_EQ(tavrixCreateGroup(R"({"id":"A","type":3})"), 0);
    // The failure event, caused by the absent group maker, shows that the first request has left
    // the lane. Without this wait it could still hold the only place and the next call would get
    // -4 too early.
    ASSERT_TRUE(waitUntil([&] { return recorder().eventsOfSlot(slots().at("onGroupCreateFailed")).size() == 1; }));
    EXPECT_EQ(tavrixCreateGroup(R"({"id":"A","type":3})"), 0);
    // All six topology exports share the lane, so each is refused while the second creation waits,
    // whichever group or bridge it names.
    EXPECT_EQ(tavrixCreateGroup(R"({"id":"A","type":3})"), -4);
    EXPECT_EQ(tavrixJoinGroup("A"), -4);
    EXPECT_EQ(tavrixLeaveGroup("A"), -4);
    EXPECT_EQ(tavrixCreateBridge("{}"), -4);
    EXPECT_EQ(tavrixDeleteGroup("A"), -4);
    EXPECT_EQ(tavrixDeleteBridge("B"), -4);
}

}  // namespace
