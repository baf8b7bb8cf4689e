/*
 * Runs a real BridgeServer on a fake engine and checks which engine calls, entries and log lines a
 * bridging document, an engine event or a setting leads to. A test builds JSON text with
 * document(), hands it over with apply(), which drains the server's main queue, and then reads the
 * recorded calls through topology() or argumentsOf(). Events travel the other way: raise() invokes
 * the callbacks the server registered with the engine. Settings, including the relay override,
 * must be in place before startServer(), which copies them into the server and sets the `engine`
 * pointer that the helpers use. The start tests further down mostly look at how settings are
 * adjusted and at what happens when a step of start() fails.
 */
#include "bridge/bridge_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_engine_api.h"
#include "foundation/utils_files.h"
#include "platform/named_semaphore.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using ConfigurationObjects::BridgingServerConfiguration;
using Json = nlohmann::json;

constexpr const char *kTag = "BridgeServer";

// A document of bridges (id → group ids) and groups (ids; all with a
// multicast address unless listed in `bare`).
std::string document(const std::vector<std::pair<std::string, std::vector<std::string>>> &bridges,
                     const std::vector<std::string> &groups, const std::vector<std::string> &bare = {},
                     int groupType = 1) {
    Json doc;
    doc["bridges"] = Json::array();
    for (const auto &bridge : bridges) {
        // Names are derived from ids, "b1" giving "b1-name", so that a test can change a name
        // without touching the id the server matches records by.
        doc["bridges"].push_back({{"id", bridge.first}, {"name", bridge.first + "-name"}, {"groups", bridge.second}});
    }
    doc["groups"] = Json::array();
    for (const auto &id : groups) {
        Json group = {{"id", id}, {"name", id + "-name"}, {"type", groupType}};
        // A group listed in `bare` gets neither rx nor tx, which is what makes the server treat it
        // as having no networking.
        if (std::find(bare.begin(), bare.end(), id) == bare.end()) {
            group["rx"] = {{"address", "239.1.2.3"}, {"port", 5000}};
            group["tx"] = {{"address", "239.1.2.3"}, {"port", 5000}};
        }
        doc["groups"].push_back(group);
    }
    return doc.dump();
}

class BridgeServerTest : public ::testing::Test {
protected:
    // The signal name is cleared so that tests do not share a named semaphore, and the watchdog is
    // off so that its timing plays no part. Tests that need either one set it themselves before
    // the start.
    BridgeServerTest() {
        configuration.id = "test-node";
        configuration.configurationCheckSignalName.clear();
        configuration.internals.watchdog.enabled = false;
    }
    // The pointer is null in tests that build their own server or are skipped before starting one.
    ~BridgeServerTest() override {
        if (server != nullptr) server->stop();
    }

    // The server owns the fake engine, and `engine` only borrows it, so the pointer dangles once
    // the server is reset. The override is handed over before start(), and a failing start ends
    // the helper with a fatal test failure.
    void startServer() {
        auto api = std::make_unique<FakeEngineApi>();
        engine = api.get();
        prepare(*engine);
        server = std::make_unique<BridgeServer>(configuration, std::move(api));
        server->setZuvanpointOverride(zpOverride);
        ASSERT_TRUE(server->start());
    }
    virtual void prepare(FakeEngineApi &) {}

    // Hands the text to the server and waits for its reconciliation and the
    // housekeeping pass that follows it.
    void apply(const std::string &text) {
        // The length is passed along explicitly because a text may hold a NUL byte, as one of the
        // bad documents below does.
        server->processBridgingConfigurationContentChange(reinterpret_cast<const unsigned char *>(text.data()),
                                                          text.size());
        settle();
    }
    // The first flush waits for work already queued, the second for what that work queued in its
    // turn. With one flush a check could run before the housekeeping pass.
    void settle() {
        server->flushMainQueue();
        server->flushMainQueue();
    }
    // Raises an engine event for an id through the registered callbacks.
    void raise(TavrixIdExtraCallback TavrixEventCallbacks::*slot, const std::string &id) {
        (engine->callbacks().*slot)(id.c_str(), nullptr);
        // The flush makes sure that whatever the callback queued has run before the caller looks
        // at states or calls.
        server->flushMainQueue();
    }
    // Entries are looked up afresh on every call, so the answer is the state at that moment. An id
    // with no entry gives -100.
    int32_t groupState(const std::string &id) {
        for (const auto &entry : server->groupEntries()) {
            if (entry.id == id) return entry.state;
        }
        return -100;
    }
    // Turns the recorded calls into short strings in the order they were made. A creation carries
    // the whole JSON object, from which the id is taken, while a deletion carries just the id, so
    // the two read "createGroup:g1" and "deleteGroup:g1".
    std::vector<std::string> topology() {
        std::vector<std::string> out;
        for (const auto &call : engine->topologyCalls()) {
            std::string what = call.argument;
            if (call.name.rfind("create", 0) == 0) what = Json::parse(call.argument)["id"].get<std::string>();
            out.push_back(call.name + ":" + what);
        }
        return out;
    }

    // Declared first, so that it outlives the server, whose threads log into
    // it until the server has stopped.
    LogCapture capture;
    // Where a test's status report goes (the stop writes one last report).
    ScopedTempDir dir;
    // Copied into the server by startServer(), so a change made here after the start does not
    // reach it. The adjusted settings are read back with server->configuration().
    BridgingServerConfiguration configuration;
    // Empty means no override, and each group keeps the relays of its document.
    std::optional<ConfigurationObjects::Zuvanpoint> zpOverride;
    FakeEngineApi *engine = nullptr;
    // Declared last and therefore destroyed first, before the capture and the temporary directory
    // it may still write to.
    std::unique_ptr<BridgeServer> server;
};

// g1 has addresses and g2 has none, so one document shows both what is forced on every group and
// the substitute transport for a group without networking. The expected order has the bridge ahead
// of the groups it refers to.
TEST_F(BridgeServerTest, NewDocumentCreatesBridgesBeforeGroupsWithForcedAudio) {
    startServer();
    EXPECT_EQ(server->nullSpeakerDeviceId(), 7);  // the output, not the input of the same name
    apply(document({{"b1", {"g1", "g2"}}}, {"g1", "g2"}, {"g2"}));
    EXPECT_EQ(topology(), (std::vector<std::string>{"createBridge:b1", "createGroup:g1", "createGroup:g2"}));

    const auto groups = engine->argumentsOf("createGroup");
    ASSERT_EQ(groups.size(), 2u);
    const Json g1 = Json::parse(groups[0]);
    EXPECT_EQ(g1["audio"]["inputId"], -1);
    EXPECT_EQ(g1["audio"]["outputId"], 7);
    EXPECT_EQ(g1["audio"]["enabled"], true);
    EXPECT_EQ(g1["type"], 3);  // mode 0 makes every group raw
    EXPECT_EQ(g1["timeline"]["enabled"], false);
    EXPECT_EQ(g1["disablePacketEvents"], true);
    const Json g2 = Json::parse(groups[1]);
    // g2 has neither addresses nor relays, so the server gives it the BLACKHOLE transport and
    // warns. g1 must not be warned about.
    EXPECT_EQ(g2["appTransport"]["id"], "BLACKHOLE");
    EXPECT_EQ(g2["appTransport"]["enabled"], true);
    EXPECT_TRUE(capture.has(kLogWarning, kTag, "group g2 does not have any networking"));
    EXPECT_FALSE(capture.has(kLogWarning, kTag, "group g1 does not have any networking"));

    // The records keep their configured audio settings.
    for (const auto &entry : server->groupEntries()) {
        // No onGroupCreated event has been raised, so the entries still wait in kCreating even
        // though the engine accepted the calls.
        EXPECT_EQ(entry.state, GroupEntry::kCreating);
        EXPECT_NE(entry.group.audio.inputId, -1);
    }
}

// The override applies whatever the document says: g1 lists two relays and g2 none, and both reach
// the engine with exactly one, relay.example.
TEST_F(BridgeServerTest, ARelayOverrideReplacesEveryGroupsRelays) {
    zpOverride.emplace();
    zpOverride->host.address = "relay.example";
    zpOverride->host.port = 7443;
    startServer();
    Json doc = Json::parse(document({{"b1", {"g1", "g2"}}}, {"g1", "g2"}, {"g2"}));
    doc["groups"][0]["zuvanpoints"] = Json::array({{{"host", {{"address", "a.example"}}}}, {{"host", {{"address", "b.example"}}}}});
    apply(doc.dump());
    const auto groups = engine->argumentsOf("createGroup");
    ASSERT_EQ(groups.size(), 2u);
    for (const std::string &text : groups) {
        const Json group = Json::parse(text);
        ASSERT_EQ(group["zuvanpoints"].size(), 1u) << text;
        EXPECT_EQ(group["zuvanpoints"][0]["host"]["address"], "relay.example");
        // A relay counts as networking, so g2, which has no addresses, no longer needs the
        // substitute transport.
        EXPECT_NE(group["appTransport"]["id"], "BLACKHOLE");
    }
}

// The second and third apply() must find nothing to do, although g1 has moved on to joining while
// g2 is still being created, and g2 was sent to the engine with a transport its document does not
// have. Neither the state nor the forced settings may count as a change.
TEST_F(BridgeServerTest, UnchangedDocumentMakesNoEngineCall) {
    startServer();
    const std::string text = document({{"b1", {"g1", "g2"}}}, {"g1", "g2"}, {"g2"});
    apply(text);
    raise(&TavrixEventCallbacks::onGroupCreated, "g1");
    // Cleared only after the event, so that just the calls of the two repeated documents are
    // looked at.
    engine->clearCalls();
    apply(text);
    apply(text);
    EXPECT_TRUE(topology().empty());
}

// The cases share one server and build on each other: each document is compared with what the case
// before left running, so their order cannot be changed without changing the expected calls.
TEST_F(BridgeServerTest, ChangedRecordsAreRecreatedAndRemovedOnesDeleted) {
    startServer();
    apply(document({{"b1", {"g1", "shared"}}, {"b2", {"g2", "shared"}}}, {"g1", "g2", "shared"}));

    struct Case {
        const char *what;
        std::string next;
        std::vector<std::string> calls;
    };
    std::vector<Case> cases;
    {
        Json renamed = Json::parse(document({{"b1", {"g1", "shared"}}, {"b2", {"g2", "shared"}}}, {"g1", "g2", "shared"}));
        // Index 1 is g2. Only that group is deleted and created again, while b2, which uses it, is
        // left alone.
        renamed["groups"][1]["name"] = "other name";
        cases.push_back({"renaming a group recreates only it", renamed.dump(),
                         {"deleteGroup:g2", "createGroup:g2"}});
        // The document still lists g2, but with b2 gone no bridge uses it, so it is deleted.
        // "shared" stays because b1 still needs it.
        cases.push_back({"removing a bridge deletes it and the groups only it used",
                         document({{"b1", {"g1", "shared"}}}, {"g1", "g2", "shared"}),
                         {"deleteBridge:b2", "deleteGroup:g2"}});
        // What runs by now is b1 with g1 and "shared". Disabling b1 leaves both groups without a
        // user, so all three go, the bridge first.
        Json disabled = Json::parse(document({{"b1", {"g1", "shared"}}}, {"g1", "shared"}));
        disabled["bridges"][0]["enabled"] = false;
        cases.push_back({"a disabled bridge is deleted with its groups", disabled.dump(),
                         {"deleteBridge:b1", "deleteGroup:g1", "deleteGroup:shared"}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        engine->clearCalls();
        apply(c.next);
        EXPECT_EQ(topology(), c.calls);
    }
}

TEST_F(BridgeServerTest, DisabledBridgeIsLoggedInactive) {
    startServer();
    Json doc = Json::parse(document({{"b1", {"g1"}}}, {"g1"}));
    doc["bridges"][0]["enabled"] = false;
    apply(doc.dump());
    EXPECT_TRUE(capture.has(kLogDebug, kTag,
                            "processBridgingConfiguration bridge b1 is inactive (enabled=0, active=0, nsmDomainId='', "
                            "resource='')"));
    // Nothing is created; the group no active bridge uses is dropped at once.
    EXPECT_EQ(topology(), std::vector<std::string>{"deleteGroup:g1"});
    // No record is kept either, so enabling the bridge later would be handled like a new one.
    EXPECT_TRUE(server->bridgeEntries().empty());
    EXPECT_TRUE(server->groupEntries().empty());
}

// The server sets the flag itself: the document says false, yet the engine is sent true, because a
// bridge without an nsmResource has no election to wait for.
TEST_F(BridgeServerTest, AnUnboundBridgeRunsWhateverItsDocumentSaysAboutActive) {
    startServer();
    Json doc = Json::parse(document({{"b1", {"g1"}}}, {"g1"}));
    doc["bridges"][0]["active"] = false;
    apply(doc.dump());
    const auto bridges = engine->argumentsOf("createBridge");
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(Json::parse(bridges[0])["active"], true);
}

// The first document shows that audio mode accepts a type 1 group and passes the mode on to the
// engine. The second, with a type 3 group, is refused as a whole, so b2 is not created and b1 is
// not deleted.
TEST_F(BridgeServerTest, AudioModeRejectsANonAudioGroupAndChangesNothing) {
    configuration.mode = BridgingServerConfiguration::modeMultistream;
    startServer();
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    ASSERT_EQ(topology(), (std::vector<std::string>{"createBridge:b1", "createGroup:g1"}));
    EXPECT_EQ(Json::parse(engine->argumentsOf("createGroup")[0])["bridgeTargetOutputDetail"]["mode"], 1);
    engine->clearCalls();

    // The empty list means that no group is bare; it is there only to reach the last parameter,
    // the group type.
    apply(document({{"b2", {"g3"}}}, {"g3"}, {}, 3));
    EXPECT_TRUE(capture.has(kLogFatal, kTag, "system mode is audio but group 'g3' is not of type 1 (gtAudio)"));
    EXPECT_TRUE(topology().empty());
    ASSERT_EQ(server->bridgeEntries().size(), 1u);
    EXPECT_EQ(server->bridgeEntries()[0].id, "b1");
}

TEST_F(BridgeServerTest, BadDocumentsChangeNothing) {
    startServer();
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    engine->clearCalls();
    apply("this is not json");
    EXPECT_TRUE(capture.has(kLogError, kTag, "loadBridgingConfigurationFromJson cannot deserialize json"));
    apply("0 nothing new");
    // The length is given because the literal alone would be read up to its NUL and yield an empty
    // string instead of one zero byte.
    apply(std::string("\0", 1));
    EXPECT_TRUE(topology().empty());
    // b1 is still there after all three texts, so none of them was taken for a document without
    // bridges.
    EXPECT_EQ(server->bridgeEntries().size(), 1u);
}

// A document whose top level has the wrong shape is refused, naming its
// source, and the running bridges and groups stay.
TEST_F(BridgeServerTest, WrongShapedDocumentsAreRefusedAndChangeNothing) {
    startServer();
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    engine->clearCalls();
    // Each text is valid JSON, so it gets past the parser and is refused for its shape alone.
    // `reason` is the end of the expected log line.
    struct Case {
        const char *text;
        const char *reason;
    };
    const Case cases[] = {
        {R"({"bridges":"oops"})", "\"bridges\" is not an array"},
        {R"({"bridges":[],"groups":{}})", "\"groups\" is not an array"},
        {R"([{"bridges":[]}])", "the top level is not an object"},
        {"42", "the top level is not an object"},
        {R"("text")", "the top level is not an object"},
        {"null", "the top level is not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        apply(c.text);
        // Content handed over directly is reported as coming from the configured command, which is
        // not set here, hence the empty quotes.
        EXPECT_TRUE(capture.has(kLogError, kTag,
                                std::string("bridging configuration from command '' refused: ") + c.reason));
        EXPECT_TRUE(topology().empty());
        EXPECT_EQ(server->bridgeEntries().size(), 1u);
        EXPECT_EQ(server->groupEntries().size(), 1u);
    }
    // An empty object is a document without bridges, as before.
    apply("{}");
    // Both arrays may be missing, but an array with the wrong type may not: `{}` is applied and
    // removes b1, while `null` above was refused.
    EXPECT_TRUE(server->bridgeEntries().empty());
}

// A file past the size limit is refused before it is read: here a sparse
// file whose text, cut at its first zero byte, would empty the configuration.
TEST_F(BridgeServerTest, OversizedFileIsRefusedUnread) {
    startServer();
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    engine->clearCalls();
    // mkstemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/bridging-size-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // On its own this is a valid document that would delete everything, so b1 surviving shows that
    // the text was not applied.
    const std::string empty = R"({"bridges":[],"groups":[]})";
    ASSERT_EQ(::write(fd, empty.data(), empty.size()), static_cast<ssize_t>(empty.size()));
    // One byte past the limit is the smallest size that must be refused. ftruncate() extends the
    // file to it with zero bytes that need no disk space.
    const uint64_t size = BridgingDocumentLoader::kMaxDocumentBytes + 1;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    server->processBridgingConfigurationFileChange(pattern);
    // The file is unlinked only after settling, so it still exists for as long as the server may
    // want to open it.
    settle();
    ::unlink(pattern);
    EXPECT_TRUE(capture.has(kLogError, kTag,
                            "bridging configuration from file '" + std::string(pattern) + "' refused: it holds " +
                                std::to_string(size) + " bytes, more than the limit of " +
                                std::to_string(BridgingDocumentLoader::kMaxDocumentBytes)));
    EXPECT_TRUE(topology().empty());
    EXPECT_EQ(server->bridgeEntries().size(), 1u);
}

// Every byte of the file is read: a valid document followed by a NUL and more
// is refused where the NUL stands, not applied as if the file ended there.
TEST_F(BridgeServerTest, AFileWithANulAfterItsDocumentIsRefusedAtTheNul) {
    startServer();
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    engine->clearCalls();
    char pattern[] = "/tmp/bridging-nul-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // The NUL is appended as a character, since inside a literal it would end the text. What
    // stands before it is a complete document that would remove b1, and what follows is more JSON.
    const std::string text = std::string("{\"bridges\":[],\n\"groups\":[]}") + '\0' + R"({"junk":1})";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    server->processBridgingConfigurationFileChange(pattern);
    settle();
    ::unlink(pattern);
    EXPECT_TRUE(capture.has(kLogError, kTag,
                            "bridging configuration from file '" + std::string(pattern) +
                                "' refused: it is not JSON at line 2 column 13"));
    EXPECT_TRUE(topology().empty());
    EXPECT_EQ(server->bridgeEntries().size(), 1u);
}

// An engine whose group creation lasts until the watchdog of the server's
// queue has either found a hang or found itself paused.
class WatchdogWaitingEngineApi : public FakeEngineApi {
public:
    // Keeps a reference, so the capture has to outlive the engine. The fixture's order of members
    // sees to that.
    explicit WatchdogWaitingEngineApi(LogCapture &capture) : capture_(capture) {}
    // Holds up the reconciliation that called it until the watchdog has logged something, for at
    // most 30 seconds, and only then records the call. The result of the wait is dropped because
    // the test asks watchdogSpoke() again itself.
    int32_t createGroup(const std::string &json) override {
        waitUntil([this] { return watchdogSpoke(); }, std::chrono::seconds(30));
        return FakeEngineApi::createGroup(json);
    }
    // Either message ends the wait, the good one and the bad one, so a detected hang fails the
    // test at once instead of after the time limit. The hang line is matched by its beginning
    // only, as more text may follow.
    bool watchdogSpoke() {
        for (const auto &line : capture_.lines()) {
            if (line.text == "watchdog('bridgeSrvMainQ') is currently disabled" ||
                line.text.rfind("watchdog('bridgeSrvMainQ') detected hang", 0) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    LogCapture &capture_;
};

// Applying a document may take longer than the queue's hang detection; that
// is no hang.
TEST_F(BridgeServerTest, ALongReconciliationDoesNotTripTheWatchdog) {
    auto &watchdog = configuration.internals.watchdog;
    watchdog.enabled = true;
    // Creation is held until the watchdog reports, so these times decide how long the test takes.
    // With abortOnHang off, a hang shows up as a log line the test can check and does not end the
    // process.
    watchdog.hangDetectionMs = 2000;
    watchdog.intervalMs = 4001;
    watchdog.abortOnHang = false;
    // startServer() always makes a plain FakeEngineApi, so the same steps are written out here.
    // `slow` and `engine` point to the same object, `slow` with the type that has watchdogSpoke().
    auto api = std::make_unique<WatchdogWaitingEngineApi>(capture);
    WatchdogWaitingEngineApi *slow = api.get();
    engine = api.get();
    server = std::make_unique<BridgeServer>(configuration, std::move(api));
    ASSERT_TRUE(server->start());
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    // Without this the test could pass because the 30 seconds ran out with the watchdog silent,
    // which would prove nothing.
    EXPECT_TRUE(slow->watchdogSpoke());
    for (const auto &line : capture.lines()) {
        EXPECT_EQ(line.text.find("detected hang"), std::string::npos) << line.text;
    }
    EXPECT_EQ(engine->argumentsOf("createGroup").size(), 1u);
}

TEST_F(BridgeServerTest, EngineEventsMoveGroupStates) {
    startServer();
    apply(document({{"b1", {"g1", "g2"}}}, {"g1", "g2"}));

    // The created event makes the server ask for the join itself, so the state goes straight to
    // joining.
    raise(&TavrixEventCallbacks::onGroupCreated, "g1");
    EXPECT_EQ(groupState("g1"), GroupEntry::kJoining);
    EXPECT_EQ(engine->argumentsOf("joinGroup"), std::vector<std::string>{"g1"});

    // Pairs a callback, given as a pointer to a member of the callback table, with the state it
    // must lead to.
    struct Step {
        TavrixIdExtraCallback TavrixEventCallbacks::*slot;
        int32_t state;
    };
    // The steps run one after another on g1. Joined leads to kDisconnected because joining alone
    // is no connection; only the connected event gives kOk. After the deleted event the entry is
    // still there to be read.
    const Step steps[] = {
        {&TavrixEventCallbacks::onGroupJoined, GroupEntry::kDisconnected},
        {&TavrixEventCallbacks::onGroupConnected, GroupEntry::kOk},
        {&TavrixEventCallbacks::onGroupDisconnected, GroupEntry::kDisconnected},
        {&TavrixEventCallbacks::onGroupLeft, GroupEntry::kLeft},
        {&TavrixEventCallbacks::onGroupConnectFailed, GroupEntry::kError},
        {&TavrixEventCallbacks::onGroupDeleted, GroupEntry::kDeleted},
    };
    for (const Step &step : steps) {
        raise(step.slot, "g1");
        EXPECT_EQ(groupState("g1"), step.state);
    }

    // A refused join leaves the group in error, with no retry.
    engine->joinResult = -4;
    raise(&TavrixEventCallbacks::onGroupCreated, "g2");
    EXPECT_EQ(groupState("g2"), GroupEntry::kError);
    EXPECT_TRUE(capture.has(kLogError, kTag, "tavrixJoinGroup faled for : 'g2' with code -4"));
    settle();
    // One join for g1 and one for g2. The settle before it gives a housekeeping pass the chance to
    // retry, and none may.
    EXPECT_EQ(engine->argumentsOf("joinGroup").size(), 2u);

    // An id the server does not keep changes nothing and logs nothing.
    const auto before = capture.lines().size();
    engine->clearCalls();
    raise(&TavrixEventCallbacks::onGroupCreated, "stranger");
    raise(&TavrixEventCallbacks::onBridgeCreated, "stranger");
    EXPECT_TRUE(engine->calls().empty());
    EXPECT_EQ(capture.lines().size(), before);

    raise(&TavrixEventCallbacks::onBridgeCreated, "b1");
    // A bridge has no join step: the created event alone makes it kOk.
    EXPECT_EQ(server->bridgeEntries()[0].state, BridgeEntry::kOk);
}

// The refused bridge and group stay on as entries in kError. Those entries are what keeps the
// housekeeping pass from treating them as still to be created.
TEST_F(BridgeServerTest, RefusedCreationsAreNotRetriedUntilChanged) {
    startServer();
    engine->createResult = -4;
    apply(document({{"b1", {"g1"}}}, {"g1"}));
    EXPECT_EQ(server->bridgeEntries()[0].state, BridgeEntry::kError);
    EXPECT_EQ(groupState("g1"), GroupEntry::kError);
    engine->clearCalls();
    // Called directly so that a pass surely happens after the calls were cleared, without waiting
    // for the periodic one.
    server->performHousekeeping();
    settle();
    EXPECT_TRUE(topology().empty());
}

// Adds nothing to the fixture. It gives the start tests a suite name of their own, which a test
// filter can select.
class BridgeServerStartTest : public BridgeServerTest {};

// The settings are chosen out of range on purpose: a report interval of 0 is raised to 1 second,
// and a check interval of -5 becomes 60.
TEST_F(BridgeServerStartTest, StartForcesTheEnginePolicyAndAdjustsSettings) {
    configuration.statusReport.enabled = true;
    configuration.statusReport.fileName = dir.file("status.json");
    configuration.statusReport.intervalSecs = 0;
    configuration.bridgingConfigurationFileCheckSecs = -5;
    configuration.bridgingConfigurationFileCommand = "true";
    startServer();
    // at() throws if the engine was never initialized, which fails the test instead of reading
    // past the end.
    const Json policy = Json::parse(engine->argumentsOf("initialize").at(0));
    EXPECT_EQ(policy["audio"]["internalRate"], 8000);
    EXPECT_EQ(policy["audio"]["internalChannels"], 1);
    EXPECT_EQ(policy["audio"]["hardwareEnabled"], false);
    EXPECT_EQ(policy["timelines"]["enabled"], false);
    EXPECT_EQ(server->configuration().statusReport.intervalSecs, 1);
    EXPECT_TRUE(capture.has(kLogWarning, kTag, "status reporting intervalSecs forced to 1 seconds"));
    EXPECT_EQ(server->configuration().bridgingConfigurationFileCheckSecs, 60);
    EXPECT_TRUE(capture.has(kLogInfo, kTag, "setting bridgingConfigurationFileCheckSecs to 60 seconds"));
    EXPECT_TRUE(capture.lines().size() > 0);
    // The warning about excessive I/O is judged on the adjusted value, 60, and not on the -5 that
    // was configured.
    for (const auto &line : capture.lines()) EXPECT_EQ(line.text.find("excessive I/O"), std::string::npos);
    EXPECT_FALSE(server->hasHealthResponder());
    EXPECT_TRUE(capture.has(kLogWarning, kTag,
                            "no configurationCheckSignalName provided - signalled change will not be supported"));
}

TEST_F(BridgeServerStartTest, StatusReportWithoutFileNameIsDisabled) {
    configuration.statusReport.enabled = true;
    // Unlike the negative value in the test before, 10 is kept as it is and only warned about.
    configuration.bridgingConfigurationFileCheckSecs = 10;
    configuration.bridgingConfigurationFileCommand = "true";
    startServer();
    EXPECT_FALSE(server->configuration().statusReport.enabled);
    EXPECT_TRUE(capture.has(kLogWarning, kTag, "status reporting disable due to no file name provided"));
    EXPECT_TRUE(capture.has(kLogWarning, kTag, "bridgingConfigurationFileCheckSecs of 10 seconds may cause excessive I/O"));
}

TEST_F(BridgeServerStartTest, FailuresStopStartAndStopStillShutsTheEngineDown) {
    struct Case {
        const char *what;
        // Changes the settings, the fake's result codes or both. A plain function pointer is
        // enough because the lambdas capture nothing.
        void (*arrange)(BridgingServerConfiguration &, FakeEngineApi &);
        const char *fatal;
    };
    const Case cases[] = {
        {"cert store", [](BridgingServerConfiguration &c, FakeEngineApi &e) {
             c.certStoreFileName = "/nonexistent/store";
             e.openCertStoreResult = -4;
         }, "tavrixOpenCertStore() failed with error code -4 for '/nonexistent/store': no such file"},
        {"initialize", [](BridgingServerConfiguration &, FakeEngineApi &e) { e.initializeResult = -1; },
         "tavrixInitialize() failed with error code -1"},
        {"engine start", [](BridgingServerConfiguration &, FakeEngineApi &e) { e.startResult = -6; },
         "tavrixStart() failed with error code -6"},
        {"fips", [](BridgingServerConfiguration &c, FakeEngineApi &) {
             c.fipsCrypto.enabled = true;
             c.fipsCrypto.path = "/nonexistent";
         }, "failed to set FIPS crypto"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Hides the fixture's capture, so each case sees only its own lines. It is declared before
        // `failing` and so outlives it.
        LogCapture capture;
        // Each case starts from a fresh copy, so the certificate store of the first does not make
        // the later ones fail for the wrong reason.
        BridgingServerConfiguration cfg = configuration;
        auto api = std::make_unique<FakeEngineApi>();
        FakeEngineApi *fake = api.get();
        c.arrange(cfg, *fake);
        BridgeServer failing(cfg, std::move(api));
        EXPECT_FALSE(failing.start());
        EXPECT_TRUE(capture.has(kLogFatal, kTag, c.fatal));
        failing.stop();
        // The engine never got as far as running in these cases, so it must not be stopped, even
        // where its own start was what failed.
        EXPECT_TRUE(fake->argumentsOf("stop").empty());
        // In the other cases the engine has to be shut down exactly once after the failure. For
        // FIPS the count is left open.
        if (std::string(c.what) != "fips") {
            EXPECT_EQ(fake->argumentsOf("shutdown").size(), 1u);
        }
    }
}

// Unlike after a failed start, nothing was begun here, so not even the engine's shutdown may be
// called.
TEST_F(BridgeServerStartTest, StopWithoutStartAndTwiceIsHarmless) {
    auto api = std::make_unique<FakeEngineApi>();
    FakeEngineApi *fake = api.get();
    BridgeServer idle(configuration, std::move(api));
    idle.stop();
    idle.stop();
    EXPECT_TRUE(fake->argumentsOf("shutdown").empty());
}

TEST_F(BridgeServerStartTest, HealthResponderRunsOnlyWithAPort) {
    configuration.externalHealthCheckResponder.listenPort = 0;
    startServer();
    EXPECT_FALSE(server->hasHealthResponder());
}

// The node has an id and a domain but no network settings, so it is skipped and no election runs.
// The two bridges then show the difference between a valid binding, which keeps b1 down, and one
// that matches no domain, which is dropped.
TEST_F(BridgeServerStartTest, NsmNodeThatCannotStartKeepsBoundBridgesDown) {
    configuration.nsm.nodes.resize(1);
    configuration.nsm.nodes[0].id = "node-1";
    configuration.nsm.nodes[0].domainId = "dom";
    startServer();
    Json doc = Json::parse(document({{"b1", {"g1"}}, {"b2", {"g2"}}}, {"g1", "g2"}));
    doc["bridges"][0]["nsmResource"] = {{"id", "res-1"}, {"domainId", "dom"}};
    // A binding that names no configured domain leaves its bridge running unbound.
    doc["bridges"][1]["nsmResource"] = {{"id", "res-2"}, {"domainId", "elsewhere"}};
    apply(doc.dump());
    // Applied twice on purpose: the second round must neither create b2 again nor start b1, which
    // the single createBridge call at the end confirms.
    apply(doc.dump());
    EXPECT_TRUE(capture.has(kLogWarning, kTag, "skipping NSM node 'node-1' because networking settings are incomplete"));
    EXPECT_TRUE(capture.has(kLogWarning, kTag, "NSM election disabled because no nsm.nodes could be started"));
    EXPECT_TRUE(capture.has(kLogError, kTag,
                            "bridge 'b2' nsmResource 'res-2' NSM binding failed (domainId 'elsewhere' does not match "
                            "any configured NSM node domainId) \xE2\x80\x94 ignoring resource gating"));
    // Without a running election the bound bridge never runs; the unbound one does, created once.
    const auto bridges = server->bridgeEntries();
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0].id, "b2");
    // An empty resource id shows that the binding itself was dropped from the record, so b2 is
    // handled like a bridge that never had one.
    EXPECT_EQ(bridges[0].nsmResourceId, "");
    EXPECT_FALSE(bridges[0].nsmOwned);
    EXPECT_EQ(engine->argumentsOf("createBridge").size(), 1u);
}

// A signal name that another user's semaphore holds cannot be replaced: the
// daemon runs without the signal and says both ways out, a name of its own
// or, for a leftover that nothing uses (root's, say), its removal by its
// owner or root.
TEST_F(BridgeServerStartTest, ASignalNameAnotherUserHoldsIsAdvisedBothWaysOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two users";
    }
    // The process id keeps test runs that go on at the same time from using the same name.
    const std::string name = "tavrix-test-bridge-foreign-" + std::to_string(getpid());
    NamedSemaphore rootsOwn;
    ASSERT_EQ(rootsOwn.open(name), 0);
    configuration.configurationCheckSignalName = name;
    // The child gives up root for good, so the second user has to be a process of its own. Its log
    // capture is a copy the parent cannot see, so the exit code carries the result back.
    const pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, because after setuid() the process no longer has the right
        // to do it. _exit() keeps the child from running the test framework's own ending a second
        // time.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        BridgeServer daemon(configuration, std::make_unique<FakeEngineApi>());
        // start() has to succeed: a signal name that cannot be had costs the daemon the signal,
        // not its run.
        if (!daemon.start()) _exit(11);
        const bool advised = capture.has(
            kLogError, kTag,
            "give configurationCheckSignalName a name of this user's own, or, when nothing uses the name any more, "
            "have its owner or root remove " + NamedSemaphore::filePath(name));
        daemon.stop();
        _exit(advised ? 0 : 12);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked apart from the code, since WEXITSTATUS means something only for a child that exited
    // by itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody, 11: did not start, 12: not advised";
    rootsOwn.close();
    NamedSemaphore::unlink(name);
}

TEST_F(BridgeServerStartTest, UploadSettingsThatExposeTheUploadWarnOnce) {
    const std::string unverified = "status upload TLS peer verification is disabled - this is a major security threat!";
    const std::string plainKey = "status upload sends its API key unencrypted (http)";
    // The two flags say which warnings a combination must give. The upper-case HTTP case shows
    // that the scheme is compared without regard to case, and the last one that without a URL
    // nothing is warned about, even with verification off.
    struct Case {
        const char *baseUrl;
        const char *apiKey;
        bool verifyPeers;
        bool warnsUnverified;
        bool warnsPlainKey;
    };
    const Case cases[] = {
        {"https://example.invalid/status", "k1", true, false, false},
        {"https://example.invalid/status", "", false, true, false},
        {"HTTP://example.invalid/status", "k1", true, false, true},
        {"http://example.invalid/status", "", true, false, false},
        {"", "k1", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baseUrl);
        LogCapture local;
        configuration.statusUpload.baseUrl = c.baseUrl;
        configuration.statusUpload.apiKey = c.apiKey;
        configuration.statusUpload.tls.verifyPeers = c.verifyPeers;
        startServer();
        // Lines are counted instead of looked up, because a warning given twice must fail as well.
        // Level and tag are compared too.
        size_t unverifiedLines = 0, plainKeyLines = 0;
        for (const auto &line : local.lines()) {
            unverifiedLines += line.level == kLogWarning && line.tag == kTag && line.text == unverified;
            plainKeyLines += line.level == kLogWarning && line.tag == kTag && line.text == plainKey;
            // Whatever else is logged, the API key itself must not appear in any line.
            EXPECT_EQ(line.text.find("k1"), std::string::npos) << line.text;
        }
        EXPECT_EQ(unverifiedLines, c.warnsUnverified ? 1u : 0u);
        EXPECT_EQ(plainKeyLines, c.warnsPlainKey ? 1u : 0u);
        // Ends this server before `local` goes out of scope, as its threads log until they are
        // stopped.
        server->stop();
        server.reset();
    }
}

}  // namespace
