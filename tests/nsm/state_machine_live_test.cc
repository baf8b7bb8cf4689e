// One machine on a real transport, steered by operator commands, next to
// plain sockets that listen to it or feed it bad datagrams.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nsm/cot_envelope.h"
#include "media/referenced_buffer.h"
#include "nsm/election_fixture.h"
#include "nsm/election_inbox.h"
#include "nsm/wire_message.h"
#include "platform/platform.h"
#include "platform/thread_start.h"
#include "support/heap_bytes.h"
#include "support/multicast_socket.h"
#include "support/net_namespace.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace {

using nsm::State;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::atomic<int32_t> endedWithStatus{-100};
void recordProcessEnd() { endedWithStatus.store(platformEndingExitStatus()); }

// Decoded messages heard on the group, with their arrival times.
class Listener {
public:
    Listener(const char *group, int32_t port) : socket_(group, port, true) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::vector<uint8_t> bytes = socket_.receive(100);
                if (bytes.empty()) continue;
                std::string json = nsm::unwrapCotEvent(bytes.data(), bytes.size());
                std::lock_guard<std::mutex> lock(mutex_);
                heard_.push_back({json.empty() ? nlohmann::json() : nlohmann::json::parse(json),
                                  std::chrono::steady_clock::now()});
            }
        });
    }
    ~Listener() {
        stop_.store(true);
        thread_.join();
    }
    std::vector<std::pair<nlohmann::json, std::chrono::steady_clock::time_point>> heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    bool heardDeparture(const std::string &id) {
        for (const auto &message : heard()) {
            if (message.first.is_object() && message.first.contains("m") && message.first["r"][0]["r"] == id) {
                return true;
            }
        }
        return false;
    }

private:
    MulticastSocket socket_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<nlohmann::json, std::chrono::steady_clock::time_point>> heard_;
    std::thread thread_;
};

class StateMachineLiveTest : public ElectionFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.enter()) << ns_.error();
        useLoopbackWire(node, config, "n1", kGroup, kPort);
    }
    static constexpr const char *kGroup = "239.8.3.1";
    static constexpr int32_t kPort = 45831;
    NetNamespace ns_;
};

TEST_F(StateMachineLiveTest, GateAnswerOneParticipates) {
    node.electionGate.enabled = true;
    node.electionGate.runCmd = "printf ' 1\\r\\n'";
    make();
    machine->registerResource("R", 0);
    State offWire;
    ASSERT_TRUE(machine->getResourceState("R", offWire));
    ASSERT_TRUE(machine->start());
    EXPECT_EQ(machine->healthStatusText(), "Down");
    ASSERT_TRUE(waitUntil([&] { return machine->isParticipating(); }));
    // The node is seen participating a moment before it logs so.
    EXPECT_TRUE(waitUntil([&] { return log.has(kLogInfo, "nsm", "election gate: participating on election wire"); }));
    EXPECT_TRUE(log.has(kLogDebug, "nsm", "election gate: runCmd outcome participate (stdout \"1\")"));
}

// A node whose tick, announcement or periodic command cannot get its thread
// does not start, and says so; once threads can be had it starts.
TEST_F(StateMachineLiveTest, ATimerWithoutAThreadFailsTheStart) {
    ConfigurationObjects::NsmNodePeriodic periodic;
    periodic.id = "periodicP";
    periodic.command = "true";
    periodic.intervalSecs = 3600;
    node.periodics.push_back(periodic);
    for (const char *thread : {"NsmSmTick", "NsmTx", "periodicP"}) {
        make();
        refuseThreadStartsNamedForTesting(thread);
        const bool started = machine->start();
        refuseThreadStartsNamedForTesting(nullptr);
        EXPECT_FALSE(started) << thread;
        EXPECT_TRUE(log.has(kLogError, "nsm", "cannot start the election's threads")) << thread;
        EXPECT_TRUE(machine->start()) << thread;
        machine->stop();
    }
}

// A node that announces at a slower rate while idle changes its announcement
// timer when it claims; a timer that gets no thread then is tried again at
// each tick, so the node is heard again as soon as a thread can be had
// (rather than going silent until its watchdog ends the process).
TEST_F(StateMachineLiveTest, AnAnnouncementTimerRefusedAtAPeriodChangeIsTriedAgainAtTheNextTick) {
    node.cot.useCot = true;
    node.cot.announceWhenIdle = true;
    // Idle, the node is not heard while the test runs.
    node.cot.idleIntervalSecs = 3600;
    make();
    Listener listener(kGroup, kPort);
    machine->registerResource("R", 0);
    ASSERT_TRUE(machine->start());
    tickAtMs(0);
    refuseThreadStartsNamedForTesting("NsmTx");
    const int64_t claimedAt = tickUntil("R", State::GOING_ACTIVE, 1000, 5000);
    const bool refused = waitUntil(
        [&] { return log.has(kLogError, "nsm", "cannot start the election's announcement timer; the next tick tries again"); });
    const bool runningWhileRefused = log.has(kLogInfo, "nsm", "the election's announcement timer runs again");
    refuseThreadStartsNamedForTesting(nullptr);
    ASSERT_EQ(claimedAt, 3000);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(runningWhileRefused);

    tickAtMs(4000);
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "the election's announcement timer runs again"));
    EXPECT_TRUE(waitUntil([&] {
        for (const auto &message : listener.heard()) {
            if (message.first.is_object() && message.first.contains("r") && !message.first.contains("m")) return true;
        }
        return false;
    })) << "no state message heard";
}

TEST_F(StateMachineLiveTest, FailingGateTakesAnOwnerOffTheWire) {
    ScopedTempDir dir;
    ASSERT_TRUE(writeTextFile(dir.file("gate"), "1\n"));
    node.electionGate.enabled = true;
    node.electionGate.intervalSecs = 1;
    node.electionGate.runCmd = "cat " + dir.file("gate");
    make();
    Listener listener(kGroup, kPort);
    machine->registerResource("R", 0);
    ASSERT_TRUE(machine->start());
    ASSERT_TRUE(waitUntil([&] { return machine->isParticipating(); }));
    tickAtMs(0);
    ASSERT_EQ(tickUntil("R", State::ACTIVE, 1000, 8000), 6000);
    ASSERT_TRUE(writeTextFile(dir.file("gate"), "10\n"));
    ASSERT_TRUE(waitUntil([&] { return !machine->isParticipating(); }));
    EXPECT_EQ(state("R"), State::NONE);
    EXPECT_EQ(machine->healthStatusText(), "Down");
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "election gate: command failed or returned unexpected output; treating as idle"));
    EXPECT_TRUE(waitUntil([&] { return listener.heardDeparture("R"); }));
    // Off the wire ticks change nothing.
    tickAtMs(20000);
    EXPECT_EQ(state("R"), State::NONE);
    EXPECT_EQ(changes.back().to, State::NONE);
}

TEST_F(StateMachineLiveTest, UnhealthyOwnerReleasesAndCoolsDown) {
    node.activeHealthCheck.runCmd = "echo 0; :";  // polled by hand below
    make();
    Listener listener(kGroup, kPort);
    machine->registerResource("R", 0);
    ASSERT_TRUE(machine->start());
    tickAtMs(0);
    ASSERT_EQ(tickUntil("R", State::ACTIVE, 1000, 8000), 6000);
    machine->runActiveHealthPass();
    EXPECT_TRUE(log.has(kLogWarning, "nsm", "resource \"R\" active health check failed; grace 5000 ms started"));
    tickAtMs(10000);
    machine->runActiveHealthPass();  // still within the grace
    EXPECT_EQ(state("R"), State::ACTIVE);
    tickAtMs(11500);
    machine->runActiveHealthPass();
    EXPECT_EQ(state("R"), State::IDLE);
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "resource \"R\" released due to active health failure; cooldown 30 sec(s)"));
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "sent departure announcement (1 copy/copies)"));
    EXPECT_TRUE(waitUntil([&] { return listener.heardDeparture("R"); }));
    // No claim before the cooldown is over.
    EXPECT_GE(tickUntil("R", State::GOING_ACTIVE, 12000, 60000), 41500);
    EXPECT_TRUE(log.has(kLogInfo, "nsm", "resource \"R\" active health release cooldown elapsed; rejoining election"));
}

TEST_F(StateMachineLiveTest, BadDatagramsCountAsErrorsAndChangeNothing) {
    make();
    machine->registerResource("R", 0);
    ASSERT_TRUE(machine->start());
    MulticastSocket feeder(kGroup, kPort, false);
    std::vector<std::vector<uint8_t>> garbage = {
        {'Z', 'V', 'N', 'S', 1, 1, 0, 0, 5, 'n'},                       // truncated
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},                                // garbage
        {'<', 'e', 'v', 'e', 'n', 't', '>', '_', '_', 'z', 'v', 't', 'n', 's', 'm'},  // no data attribute
        {'Z', 'V', 'N', 'S', 1, 1, 0, 0, 2, 0xC0, 0x80, 0},            // invalid UTF-8
    };
    for (const auto &datagram : garbage) feeder.send(datagram);
    ASSERT_TRUE(waitUntil([&] { return machine->errorsRx() == garbage.size(); }));
    // This node's own id in a peer's message changes nothing either.
    std::string own;
    nsm::WireMessageWriter writer(own, nsm::kWireTypeState, "n1", 1);
    writer.addStateEntry("R", 3, 0x7F000000);
    writer.setCount(1);
    feeder.send(std::vector<uint8_t>(own.begin(), own.end()));
    ASSERT_TRUE(waitUntil([&] { return machine->bytesRx() > 0 && state("R") == State::IDLE; }));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(owner("R"), "");
    EXPECT_EQ(machine->errorsRx(), garbage.size());
}

// Sets the interface's IFF_UP flag in the calling thread's namespace.
bool setInterfaceUp(const char *name, bool up) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    close(s);
    return ok;
}

// With its interface down the socket refuses every election datagram: each
// copy counts in "errorsTx", and the warning comes at most once a window.
TEST_F(StateMachineLiveTest, RefusedAnnouncementsCountAsErrorsWithOneLineAWindow) {
    config.networking.txOversend = 2;
    // An idle resource is announced too, so every announcement sends.
    node.cot.useCot = true;
    node.cot.announceWhenIdle = true;
    make();
    machine->registerResource("R", 0);
    ASSERT_TRUE(machine->start());
    machine->sendState();
    EXPECT_GT(machine->bytesTx(), 0u);
    EXPECT_EQ(machine->errorsTx(), 0u);
    ASSERT_TRUE(setInterfaceUp("lo", false));
    const auto began = std::chrono::steady_clock::now();
    constexpr int kAnnouncements = 3;
    for (int i = 0; i < kAnnouncements; ++i) machine->sendState();
    const auto tookMs =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count();
    // The timer's own announcements may fail meanwhile too.
    EXPECT_GE(machine->errorsTx(), uint64_t{3 * kAnnouncements});
    nlohmann::json report;
    ASSERT_TRUE(machine->buildStatusReport(report));
    EXPECT_GE(report["traffic"]["errorsTx"].get<uint64_t>(), uint64_t{3 * kAnnouncements});
    const std::string line = std::string("multicast send failed (") + std::strerror(ENETUNREACH) + ")";
    size_t lines = 0;
    for (const RecordingLogger::Line &written : log.lines()) lines += written.text.rfind(line, 0) == 0 ? 1 : 0;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(1 + tookMs / 5000));
    ASSERT_TRUE(setInterfaceUp("lo", true));
    machine->stop();
}

TEST_F(StateMachineLiveTest, SlowHooksNeitherSilenceTheNodeNorStallIt) {
    // Only B's hooks are slow; the id is the hook's last argument.
    const std::string slowForB = "sh -c '[ \"$1\" = B ] && sleep 4; exit 0' hook";
    node.scripts.beforeGoingActive = slowForB;
    node.scripts.onGoingActive = slowForB;
    PlatformAbortHook previous = platformSetAbortHook(&recordProcessEnd);
    endedWithStatus.store(-100);
    machine = std::make_unique<nsm::StateMachine>();
    machine->setup(node, nullptr, "", "", nullptr);
    machine->configure(&config);
    Listener listener(kGroup, kPort);
    machine->registerResource("A", 0);
    ASSERT_TRUE(machine->start());
    ASSERT_TRUE(waitUntil([&] { return state("A") == State::ACTIVE; }));
    machine->registerResource("B", 0);
    auto watchedFrom = std::chrono::steady_clock::now();
    auto slowest = milliseconds(0);
    while (std::chrono::steady_clock::now() - watchedFrom < seconds(12)) {
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(state("A"), State::ACTIVE);
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked));
        std::this_thread::sleep_for(milliseconds(50));
    }
    // A query that waited for B's hook would take the hook's 4 s; a loaded
    // machine (two cores, sanitizers, the other suites beside) can hold a
    // query a few hundred milliseconds without anything being stalled.
    EXPECT_LT(slowest, milliseconds(1000));
    EXPECT_TRUE(log.has(kLogDebug, "nsm", "running hook: " + slowForB + " 'B'"));
    std::chrono::steady_clock::time_point last = watchedFrom;
    for (const auto &message : listener.heard()) {
        if (message.second < watchedFrom || !message.first.is_object()) continue;
        EXPECT_LE(message.second - last, seconds(2));
        last = message.second;
    }
    EXPECT_LE(std::chrono::steady_clock::now() - last, seconds(2));
    EXPECT_EQ(endedWithStatus.load(), -100);

    // A transmit timer held past its limit ends the process with status 1.
    machine->holdTxTimerForTest(6500);
    EXPECT_TRUE(waitUntil([&] { return endedWithStatus.load() == 1; }));
    machine.reset();
    platformSetAbortHook(previous);
}

// Strangers alternating a priority-255 claim and a departure of the node's
// resource, far faster than the worker (pausing before each claim) works:
// what waits stays within the inbox's bounds, the rest is dropped, counted
// and reported, and the node owns its resource again soon after.
TEST_F(StateMachineLiveTest, FloodOfClaimsAndDeparturesStaysBoundedAndTheOwnerReturns) {
    config.goingActiveRandomDelayMs = 500;
    machine = std::make_unique<nsm::StateMachine>();
    machine->setup(node, nullptr, "", "", nullptr);
    machine->configure(&config);
    machine->registerResource("R", 0);
    ASSERT_TRUE(machine->start());
    ASSERT_TRUE(waitUntil([&] { return state("R") == State::ACTIVE; }));

    // 500 strangers, each a claim and a departure in turn.
    std::vector<std::string> datagrams;
    for (int sender = 0; sender < 500; ++sender) {
        const std::string id = "stranger-" + std::to_string(sender);
        std::string claim;
        nsm::WireMessageWriter claimWriter(claim, nsm::kWireTypeState, id, 1);
        claimWriter.addStateEntry("R", 3, 0xFF000001);
        claimWriter.setCount(1);
        std::string departure;
        nsm::WireMessageWriter departureWriter(departure, nsm::kWireTypeDeparture, id, 1);
        departureWriter.addDepartureEntry("R");
        departureWriter.setCount(1);
        datagrams.push_back(claim);
        datagrams.push_back(departure);
    }
    constexpr int kDatagrams = 100000;
    const size_t heapBefore = heapBytesInUse();
    const auto floodBegan = std::chrono::steady_clock::now();
    size_t mostSenders = 0;
    size_t mostBytes = 0;
    size_t mostHeapGrowth = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        const std::string &bytes = datagrams[static_cast<size_t>(i) % datagrams.size()];
        ReferencedBuffer *buffer = machine->onPacketReceiverAllocateReferencedBuffer(
            0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        ASSERT_NE(buffer, nullptr);
        machine->onPacketReceived(0, buffer);
        if (i % 1000 == 999) {
            mostSenders = std::max(mostSenders, machine->waitingMessageSenders());
            mostBytes = std::max(mostBytes, machine->waitingMessageBytes());
            const size_t heap = heapBytesInUse();
            mostHeapGrowth = std::max(mostHeapGrowth, heap > heapBefore ? heap - heapBefore : 0);
        }
    }
    const auto floodEnded = std::chrono::steady_clock::now();
    EXPECT_LE(mostSenders, nsm::ElectionInbox::kMaxSenders);
    EXPECT_LE(mostBytes, nsm::ElectionInbox::kMaxBytes);
    // What waits is a few hundred kilobytes at most; 100,000 queued messages
    // took well over a hundred megabytes.
    EXPECT_LT(mostHeapGrowth, size_t{8} << 20);
    EXPECT_GT(machine->droppedRx(), 0u);
    // Written, and held back: one line per 5 s window at most.
    const auto floodMs = std::chrono::duration_cast<milliseconds>(floodEnded - floodBegan).count();
    size_t dropLines = 0;
    for (const RecordingLogger::Line &line : log.lines()) {
        dropLines += line.level == kLogWarning && line.text.find("election datagram dropped: messages of ") == 0;
    }
    EXPECT_GE(dropLines, 1u);
    EXPECT_LE(dropLines, 2 + static_cast<size_t>(floodMs / 5000)) << floodMs << " ms";

    // The last stranger's claim or departure is applied at once; then the
    // node claims again after its transition periods.
    EXPECT_TRUE(waitUntil([&] { return state("R") == State::ACTIVE; }, seconds(15)))
        << "still " << nsm::stateName(state("R")) << " after the flood";
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - floodEnded).count(), 15000);
    // Nothing of the flood was still waiting to take it away again.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(state("R"), State::ACTIVE);
    EXPECT_EQ(machine->waitingMessageSenders(), 0u);
    nlohmann::json report;
    machine->buildStatusReport(report);
    EXPECT_EQ(report["traffic"]["droppedRx"], machine->droppedRx());
}

}  // namespace
