#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_start.h"
#include "support/audio_source_double.h"
#include "support/call_journal.h"
#include "support/real_group_fixture.h"
#include "support/recording_logger.h"
#include "support/test_certificates.h"
#include "support/test_engine_policy.h"
#include "support/wait_until.h"
#include "tavrix/audio/abstracted_speaker.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/audio/null_speaker.h"
#include "tavrix/engine/audio_device_makers.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/i_engine_notifications.h"

namespace {

constexpr uint64_t k100Ms = 100000000;
constexpr uint64_t k10Ms = 10000000;

// A reference-counted registrant that writes every call to a shared journal
// ("A.Begin(100000000,1)"), notes the thread of its calls and deletes itself
// at the last release, so that a call after that is caught by the sanitizer.
class JournalRegistrant : public IHighResTimerNotification {
public:
    JournalRegistrant(std::string name, std::shared_ptr<CallJournal> journal)
        : name_(std::move(name)), journal_(std::move(journal)) {}

    // Runs inside every onTimerTick call, after it is journaled.
    std::function<void()> onTick;
    // Set before registering: false says begin and end do nothing.
    bool boundaries = true;

    bool hasTickBoundaries() const override { return boundaries; }

    void onTimerTickBegin(uint64_t interval, uint64_t tick) override { note("Begin", interval, tick); }
    void onTimerTick(uint64_t interval, uint64_t tick) override {
        note("Tick", interval, tick);
        ticks_.fetch_add(1);
        if (onTick) onTick();
    }
    void onTimerTickEnd(uint64_t interval, uint64_t tick) override { note("End", interval, tick); }
    void timerAddRef() override {
        refs_.fetch_add(1);
        addRefs_.fetch_add(1);
    }
    void timerRelease() override {
        releases_.fetch_add(1);
        if (refs_.fetch_sub(1) == 1 && selfDeleting_) delete this;
    }

    // From now on the last release deletes the object.
    void deleteAtLastRelease() { selfDeleting_ = true; }
    int refs() const { return refs_.load(); }
    int addRefs() const { return addRefs_.load(); }
    int releases() const { return releases_.load(); }
    int ticks() const { return ticks_.load(); }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    void note(const char *what, uint64_t interval, uint64_t tick) {
        journal_->add(name_ + "." + what + "(" + std::to_string(interval) + "," + std::to_string(tick) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }

    const std::string name_;
    std::shared_ptr<CallJournal> journal_;
    std::atomic<int> refs_{0};
    std::atomic<int> addRefs_{0};
    std::atomic<int> releases_{0};
    std::atomic<int> ticks_{0};
    std::atomic<bool> selfDeleting_{false};
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Keeps the texts of onEngineGroupByGroupPcmPowerLevels.
class PowerLevelRecorder : public IEngineNotifications {
public:
#define POWER_RECORDER_IGNORE(name, slot, kind) \
    void name(const char *) override {}
    POWER_RECORDER_IGNORE(onEngineStarted, 0, Json)
    POWER_RECORDER_IGNORE(onEngineStopped, 1, Json)
    POWER_RECORDER_IGNORE(onEngineAudioDevicesRefreshed, 62, Json)
    POWER_RECORDER_IGNORE(onEngineAudioDeviceEvent, 69, Json)
#undef POWER_RECORDER_IGNORE
    void onEngineGroupByGroupPcmPowerLevels(const char *json) override {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(json != nullptr ? json : "(null)");
    }
    std::vector<std::string> reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> reports_;
};

class EngineCoreTimersTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger.install();
        policy.useDirectoryWithManualHousekeeping(dir.path());
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
        engine->setUserIdentity(policy.identityText().c_str());
        ASSERT_TRUE(engine->setPolicy(policy.text().c_str()));
    }

    void TearDown() override {
        engine->stop();
        engine->performCleanup();
        engine.reset();
    }

    // Waits until every task queued on engineMainQ so far has run.
    void drainMainQueue() { ASSERT_TRUE(engine->engineMainQ().submitAndWait("drain", [] {})); }

    std::thread::id mainQueueThread() {
        std::thread::id id;
        engine->engineMainQ().submitAndWait("threadId", [&id] { id = std::this_thread::get_id(); });
        return id;
    }

    JournalRegistrant *makeRegistrant(const std::string &name) {
        owned.push_back(std::make_unique<JournalRegistrant>(name, journal));
        return owned.back().get();
    }

    ScopedTempDir dir;
    RecordingLogger logger;
    TestEnginePolicy policy;
    std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>();
    std::vector<std::unique_ptr<JournalRegistrant>> owned;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineCoreTimersTest, TwoRegistrantsShareOneTimerAndAreCalledBeginTickEndAcrossThemOnTheMainQueue) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    JournalRegistrant *b = makeRegistrant("B");
    engine->registerForHighResolutionTimer(a, k100Ms);
    engine->registerForHighResolutionTimer(b, k100Ms);
    ASSERT_TRUE(waitUntil([&] { return b->ticks() >= 2; }));
    drainMainQueue();

    EXPECT_EQ(logger.count("starting core timer for 100000000 nanos"), 1u);
    const std::vector<std::string> tick = {"A.Begin(100000000,1)", "B.Begin(100000000,1)", "A.Tick(100000000,0)",
                                           "B.Tick(100000000,0)",  "A.End(100000000,1)",   "B.End(100000000,1)"};
    // B registered after A's timer may have ticked once for A alone; from
    // B's first call on, every tick is the same six calls.
    std::vector<std::string> calls = journal->calls();
    size_t first = 0;
    while (first < calls.size() && calls[first].rfind("B.", 0) != 0) ++first;
    ASSERT_GT(first, 0u);
    first -= 1;  // A.Begin comes right before B.Begin
    ASSERT_GE(calls.size() - first, 12u);
    for (size_t i = first; i + tick.size() <= calls.size(); i += tick.size()) {
        EXPECT_EQ(std::vector<std::string>(calls.begin() + i, calls.begin() + i + tick.size()), tick) << i;
    }
    const std::thread::id mainQ = mainQueueThread();
    for (JournalRegistrant *r : {a, b}) {
        for (std::thread::id id : r->threads()) EXPECT_EQ(id, mainQ);
    }

    engine->unregisterFromHighResolutionTimer(a, k100Ms);
    EXPECT_EQ(logger.count("stopping core timer for 100000000 nanos"), 0u);
    const int bTicks = b->ticks();
    ASSERT_TRUE(waitUntil([&] { return b->ticks() > bTicks; }));

    engine->unregisterFromHighResolutionTimer(b, k100Ms);
    EXPECT_EQ(logger.count("stopping core timer for 100000000 nanos"), 1u);
    drainMainQueue();
    const size_t callsAfterStop = journal->calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    drainMainQueue();
    EXPECT_EQ(journal->calls().size(), callsAfterStop);
    for (JournalRegistrant *r : {a, b}) {
        EXPECT_EQ(r->refs(), 0);
        EXPECT_EQ(r->addRefs(), r->releases());
    }
}

TEST_F(EngineCoreTimersTest, RegistrantsWithoutTickBoundariesGetOnlyTheTickInTheirPlace) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    JournalRegistrant *b = makeRegistrant("B");
    JournalRegistrant *c = makeRegistrant("C");
    b->boundaries = false;
    // Registered while the engine's queue is held, so that the first tick
    // sees all three.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    engine->engineMainQ().submit("hold", [released] { released.wait(); });
    for (JournalRegistrant *r : {a, b, c}) engine->registerForHighResolutionTimer(r, k100Ms);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return c->ticks() >= 2; }));
    for (JournalRegistrant *r : {a, b, c}) engine->unregisterFromHighResolutionTimer(r, k100Ms);
    drainMainQueue();

    const std::vector<std::string> tick = {"A.Begin(100000000,1)", "C.Begin(100000000,1)", "A.Tick(100000000,0)",
                                           "B.Tick(100000000,0)",  "C.Tick(100000000,0)",  "A.End(100000000,1)",
                                           "C.End(100000000,1)"};
    const std::vector<std::string> calls = journal->calls();
    ASSERT_GE(calls.size(), 2 * tick.size());
    ASSERT_EQ(calls.size() % tick.size(), 0u);
    for (size_t i = 0; i < calls.size(); i += tick.size()) {
        EXPECT_EQ(std::vector<std::string>(calls.begin() + i, calls.begin() + i + tick.size()), tick) << i;
    }
}

TEST_F(EngineCoreTimersTest, RegisteringTwiceTakesOneReferenceAndGivesOneSetOfCalls) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    engine->registerForHighResolutionTimer(a, k10Ms);
    engine->registerForHighResolutionTimer(a, k10Ms);
    EXPECT_EQ(a->refs(), 1);
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 3; }));
    engine->unregisterFromHighResolutionTimer(a, k10Ms);
    drainMainQueue();
    EXPECT_EQ(journal->count("A.Begin(10000000,1)"), static_cast<size_t>(a->ticks()));
    EXPECT_EQ(a->refs(), 0);
}

TEST_F(EngineCoreTimersTest, IdleRegistrantsAreSkippedAndCalledInRegistrationOrderOnceAwake) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    JournalRegistrant *b = makeRegistrant("B");
    JournalRegistrant *c = makeRegistrant("C");
    for (JournalRegistrant *r : {a, b, c}) engine->registerForHighResolutionTimer(r, k10Ms);
    // A registrant that is not registered (or under another period) is left alone.
    engine->setHighResolutionTimerIdle(makeRegistrant("D"), k10Ms, true);
    engine->setHighResolutionTimerIdle(c, k100Ms, true);

    engine->setHighResolutionTimerIdle(a, k10Ms, true);
    engine->setHighResolutionTimerIdle(c, k10Ms, true);
    // Cleared between two ticks, on the queue they run on.
    engine->engineMainQ().submitAndWait("clear", [this] { journal->clear(); });
    const int aTicks = a->ticks();
    ASSERT_TRUE(waitUntil([&] { return b->ticks() >= 3; }));
    drainMainQueue();
    EXPECT_EQ(a->ticks(), aTicks);
    EXPECT_EQ(journal->count("C.Tick(10000000,0)"), 0u);
    EXPECT_EQ(a->refs(), 1);
    EXPECT_EQ(c->refs(), 1);

    // Awake again, in registration order, not in the order they woke.
    engine->setHighResolutionTimerIdle(c, k10Ms, false);
    engine->setHighResolutionTimerIdle(a, k10Ms, false);
    engine->setHighResolutionTimerIdle(a, k10Ms, false);
    engine->engineMainQ().submitAndWait("clear", [this] { journal->clear(); });
    ASSERT_TRUE(waitUntil([&] { return journal->count("C.End(10000000,1)") >= 2; }));
    drainMainQueue();
    std::vector<std::string> calls = journal->calls();
    ASSERT_GE(calls.size(), 9u);
    const std::vector<std::string> tick = {"A.Begin(10000000,1)", "B.Begin(10000000,1)", "C.Begin(10000000,1)",
                                           "A.Tick(10000000,0)",  "B.Tick(10000000,0)",  "C.Tick(10000000,0)",
                                           "A.End(10000000,1)",   "B.End(10000000,1)",   "C.End(10000000,1)"};
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 9), tick);

    // An idle registrant unregisters like any other; the timer runs on meanwhile.
    engine->setHighResolutionTimerIdle(b, k10Ms, true);
    engine->unregisterFromHighResolutionTimer(b, k10Ms);
    // A tick under way on the engine's queue keeps it until its walk ends.
    drainMainQueue();
    EXPECT_EQ(b->refs(), 0);
    EXPECT_EQ(logger.count("stopping core timer for 10000000 nanos"), 0u);
    for (JournalRegistrant *r : {a, c}) engine->unregisterFromHighResolutionTimer(r, k10Ms);
    EXPECT_EQ(logger.count("stopping core timer for 10000000 nanos"), 1u);
}

// A period whose registrants all sleep queues no tick task, so the engine's
// queue is not woken for nothing; the first registrant to wake is ticked again.
TEST_F(EngineCoreTimersTest, PeriodWithEveryRegistrantIdleQueuesNoTicks) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    engine->registerForHighResolutionTimer(a, k10Ms);
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 2; }));
    engine->setHighResolutionTimerIdle(a, k10Ms, true);
    drainMainQueue();
    const uint64_t before = engine->engineMainQ().getStatistics().count;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t tasks = engine->engineMainQ().getStatistics().count - before;
    // Thirty periods: a tick task each before; now at most the one already
    // on its way and the engine's own occasional work.
    EXPECT_LT(tasks, 5u);
    const int ticks = a->ticks();
    engine->setHighResolutionTimerIdle(a, k10Ms, false);
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= ticks + 2; }));
    engine->unregisterFromHighResolutionTimer(a, k10Ms);
    drainMainQueue();
}

TEST_F(EngineCoreTimersTest, RegistrationWhileTheEngineIsStoppedIsIgnored) {
    JournalRegistrant *a = makeRegistrant("A");
    engine->registerForHighResolutionTimer(a, k10Ms);
    engine->unregisterFromHighResolutionTimer(a, k10Ms);
    EXPECT_EQ(a->addRefs(), 0);
    EXPECT_EQ(a->releases(), 0);
    EXPECT_EQ(logger.count("starting core timer for 10000000 nanos"), 0u);
    EXPECT_EQ(logger.count("stopping core timer for 10000000 nanos"), 0u);
}

TEST_F(EngineCoreTimersTest, RegistrantsMayUnregisterAndRegisterFromInsideTheirTick) {
    ASSERT_TRUE(engine->start());
    // Only the timer keeps "Gone" alive; it leaves in its first tick, so
    // the rest of that tick must reach it through the walk's own reference.
    auto *gone = new JournalRegistrant("Gone", journal);
    gone->deleteAtLastRelease();
    JournalRegistrant *stay = makeRegistrant("Stay");
    JournalRegistrant *late = makeRegistrant("Late");
    gone->onTick = [this, gone] { engine->unregisterFromHighResolutionTimer(gone, k10Ms); };
    std::atomic<bool> added{false};
    stay->onTick = [&] {
        if (!added.exchange(true)) engine->registerForHighResolutionTimer(late, k10Ms);
    };
    engine->registerForHighResolutionTimer(stay, k10Ms);
    engine->registerForHighResolutionTimer(gone, k10Ms);
    // "Gone" may be registered only after "Late" has ticked twice (a test
    // thread held up between the two registrations), so wait for its tick too.
    ASSERT_TRUE(waitUntil(
        [&] { return late->ticks() >= 2 && journal->count("Gone.End(10000000,1)") >= 1; }));
    drainMainQueue();
    EXPECT_EQ(journal->count("Gone.Begin(10000000,1)"), 1u);
    EXPECT_EQ(journal->count("Gone.End(10000000,1)"), 1u);
    // "Late" joined during a tick: its first calls come with the next one.
    const std::vector<std::string> calls = journal->calls();
    size_t firstLate = 0;
    while (firstLate < calls.size() && calls[firstLate].rfind("Late.", 0) != 0) ++firstLate;
    ASSERT_LT(firstLate, calls.size());
    EXPECT_EQ(calls[firstLate], "Late.Begin(10000000,1)");
    engine->unregisterFromHighResolutionTimer(stay, k10Ms);
    engine->unregisterFromHighResolutionTimer(late, k10Ms);
}

TEST_F(EngineCoreTimersTest, ABusyMainQueueHoldsAtMostOneTickTaskPerPeriod) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    engine->registerForHighResolutionTimer(a, k10Ms);
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 1; }));
    int ticksBefore = 0;
    std::atomic<int> ticksAtMarker{-1};
    ASSERT_TRUE(engine->engineMainQ().submitAndWait("busy", [&] {
        ticksBefore = a->ticks();
        // Twenty periods pass while the queue is busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        engine->engineMainQ().submit("marker", [&] { ticksAtMarker = a->ticks(); });
    }));
    ASSERT_TRUE(waitUntil([&] { return ticksAtMarker.load() >= 0; }));
    EXPECT_LE(ticksAtMarker.load() - ticksBefore, 1);
    engine->unregisterFromHighResolutionTimer(a, k10Ms);
}

TEST_F(EngineCoreTimersTest, LateTicksAreMadeUpOneTaskAtATimeAndCounted) {
    struct Case {
        int busyMs;
        bool dropsSome;  // more than half a second behind: the oldest ticks are dropped
    };
    ASSERT_TRUE(engine->start());
    for (const Case c : {Case{200, false}, Case{900, true}}) {
        JournalRegistrant *a = makeRegistrant("A");
        engine->registerForHighResolutionTimer(a, k10Ms);
        ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 1; }));
        int ticksBefore = 0;
        uint64_t lateBefore = 0;
        uint64_t droppedBefore = 0;
        ASSERT_TRUE(engine->engineMainQ().submitAndWait("busy", [&] {
            ticksBefore = a->ticks();
            lateBefore = engine->coreTimerTicksLate();
            droppedBefore = engine->coreTimerTicksDropped();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.busyMs));
            // No tick is counted from here on; those already due still run.
            engine->stopCoreTimer(k10Ms);
        }));
        const uint64_t late = engine->coreTimerTicksLate() - lateBefore;
        // Made-up ticks queue behind each other; wait until the last has run.
        ASSERT_TRUE(waitUntil([&] {
            drainMainQueue();
            const uint64_t dropped = engine->coreTimerTicksDropped() - droppedBefore;
            return static_cast<uint64_t>(a->ticks() - ticksBefore) + dropped == late + 1;
        })) << c.busyMs << " ms: ticks " << a->ticks() - ticksBefore << ", late " << late;
        EXPECT_GE(late, static_cast<uint64_t>(c.busyMs / 10 / 2)) << c.busyMs;
        EXPECT_EQ(engine->coreTimerTicksDropped() > droppedBefore, c.dropsSome) << c.busyMs;
        engine->unregisterFromHighResolutionTimer(a, k10Ms);
    }
}

TEST_F(EngineCoreTimersTest, UnregisteringTheLastRegistrantDoesNotWaitForItsSleepingTimer) {
    constexpr uint64_t kHour = 3600ull * 1000000000ull;
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    engine->registerForHighResolutionTimer(a, kHour);
    // The first tick comes at once; the timer thread then sleeps for an hour.
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 1; }));
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        engine->engineMainQ().submitAndWait("unregister", [&] { engine->unregisterFromHighResolutionTimer(a, kHour); });
        returned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
    caller.join();
    EXPECT_EQ(logger.count("stopping core timer for 3600000000000 nanos"), 1u);
    EXPECT_EQ(a->refs(), 0);
    // A new registration for the period starts a new timer at once.
    engine->registerForHighResolutionTimer(a, kHour);
    EXPECT_TRUE(waitUntil([&] { return a->ticks() >= 2; }));
    EXPECT_EQ(a->addRefs(), 2);
}

TEST_F(EngineCoreTimersTest, StopCoreTimerKeepsTheRecordAndDiscardReleasesEveryRegistrant) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    JournalRegistrant *b = makeRegistrant("B");
    engine->registerForHighResolutionTimer(a, k10Ms);
    engine->registerForHighResolutionTimer(b, k100Ms);
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 1 && b->ticks() >= 1; }));

    engine->stopCoreTimer(k10Ms);
    EXPECT_EQ(logger.count("stopping core timer for 10000000 nanos"), 1u);
    drainMainQueue();
    const int aTicks = a->ticks();
    EXPECT_EQ(a->refs(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainMainQueue();
    EXPECT_EQ(a->ticks(), aTicks);

    engine->discardAllCoreTimers();
    // A tick of the 100 ms timer may be walking its registrants on
    // engineMainQ just then: the references it walks over are given back
    // when that walk ends.
    drainMainQueue();
    EXPECT_EQ(logger.count("stopping core timer for 100000000 nanos"), 1u);
    // The stopped timer is not stopped twice.
    EXPECT_EQ(logger.count("stopping core timer for 10000000 nanos"), 1u);
    EXPECT_EQ(a->refs(), 0);
    EXPECT_EQ(b->refs(), 0);
    // Nothing is left to unregister from.
    engine->unregisterFromHighResolutionTimer(a, k10Ms);
    EXPECT_EQ(a->releases(), 1);
}

TEST_F(EngineCoreTimersTest, TheEnginesStopStopsEveryTimerAndDropsItsReferences) {
    ASSERT_TRUE(engine->start());
    JournalRegistrant *a = makeRegistrant("A");
    engine->registerForHighResolutionTimer(a, k10Ms);
    ASSERT_TRUE(waitUntil([&] { return a->ticks() >= 1; }));
    engine->stop();
    EXPECT_EQ(logger.count("stopping core timer for 10000000 nanos"), 1u);
    EXPECT_EQ(a->refs(), 0);
    // A later start begins with no registrants.
    ASSERT_TRUE(engine->start());
    const int ticks = a->ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drainMainQueue();
    EXPECT_EQ(a->ticks(), ticks);
}

TEST_F(EngineCoreTimersTest, TheEnginesOwnFaceReportsPcmPowerLevelsOnEveryTick) {
    PowerLevelRecorder recorder;
    ASSERT_TRUE(engine->setEngineNotificationSubscriber(&recorder));
    ASSERT_TRUE(engine->start());
    engine->registerForHighResolutionTimer(engine->pcmPowerTimerFace(), k100Ms);
    ASSERT_TRUE(waitUntil([&] { return recorder.reports().size() >= 2; }));
    engine->unregisterFromHighResolutionTimer(engine->pcmPowerTimerFace(), k100Ms);
    drainMainQueue();
    // No group tracks its power yet: every report is an empty array.
    for (const std::string &report : recorder.reports()) EXPECT_EQ(report, "[]");
    engine->setEngineNotificationSubscriber(nullptr);
    drainMainQueue();
}

// Real audio groups and the engine's built-in output at 8000 Hz mono: the
// engine's users of the 100 ms core timer, none of which runs it before a
// test asks.
class CoreTimerUsersTest : public RealGroupFixture {
protected:
    void beforeStart() override {
        policy.json["audio"]["internalRate"] = 8000;
        policy.json["audio"]["internalChannels"] = 1;
        extraFactories = [](EngineFactories &factories) { fillAudioDeviceMakers(factories); };
    }
    void TearDown() override {
        refuseThreadStartsNamedForTesting(nullptr);
        RealGroupFixture::TearDown();
    }

    // The built-in output, its first source added, as a group's receive
    // path makes it.
    void openOutput() {
        onMain([&] {
            output = engine->createAudioOutput(1);
            ASSERT_NE(output, nullptr);
            output->addSource(&source);
        });
    }
    void closeOutput() {
        onMain([&] {
            output->removeSource(&source);
            engine->releaseAudioOutput(output);
            output = nullptr;
        });
    }
    bool outputRunning() {
        bool running = false;
        onMain([&] {
            auto *front = dynamic_cast<AbstractedSpeaker *>(output);
            auto *device = front != nullptr ? dynamic_cast<NullSpeaker *>(front->underlyingOutput()) : nullptr;
            running = device != nullptr && front->isRunning() && device->isRunning();
        });
        return running;
    }
    bool tracksPcmPower(const std::string &id) {
        bool tracks = false;
        onMain([&] {
            const Group *group = engine->findGroup(id);
            tracks = group->hasPcmPowerTrackerIn() && group->hasPcmPowerTrackerOut();
        });
        return tracks;
    }
    bool bridged(const std::string &id) {
        bool peers = false;
        onMain([&] { peers = !engine->findGroup(id)->bridgePeers().empty(); });
        return peers;
    }

    AudioSourceDouble source{1, 100000};
    AudioOutput *output = nullptr;
};

// What needs the 100 ms timer fails when its thread cannot be had: nothing is
// left marked as started, an error line names what could not start, and
// the same request, made again once threads can be had, starts the timer.
TEST_F(CoreTimerUsersTest, EachUserFailsWhatAskedForATimerWithoutAThreadAndTheNextAskSucceeds) {
    struct TimerUser {
        const char *name;
        std::function<void()> ask;
        std::function<bool()> granted;
        std::function<void()> giveUp;
        // In the error line of each object that could not start.
        const char *errorLine;
    };
    create(audioGroupJson("A"));
    create(audioGroupJson("B"));
    const std::vector<TimerUser> users = {
        {"speaker", [&] { openOutput(); }, [&] { return outputRunning(); }, [&] { closeOutput(); },
         "cannot start the speaker timer"},
        {"pcm power", [&] { engine->beginGroupPcmPowerTracking("A"); settle(); },
         [&] { return tracksPcmPower("A"); },
         [&] { engine->endGroupPcmPowerTracking("A"); settle(); },
         "beginGroupPcmPowerTracking/cannot start timer - no pcm power tracking on group 'A'"},
        {"bridging", [&] { createBridge("b1", {"A", "B"}); }, [&] { return bridged("A") || bridged("B"); },
         [&] { engine->deleteBridge("b1"); settle(); },
         "cannot start the bridging timer - the group is not bridged"},
    };
    const std::string noThread = "cannot start core timer for 100000000 nanos";
    const std::string started = "starting core timer for 100000000 nanos";
    for (const TimerUser &user : users) {
        const size_t refusalsBefore = logger.count(noThread);
        refuseThreadStartsNamedForTesting("HRT");
        user.ask();
        refuseThreadStartsNamedForTesting(nullptr);
        EXPECT_GT(logger.count(noThread), refusalsBefore) << user.name;
        EXPECT_FALSE(user.granted()) << user.name;
        const size_t errorLines = logger.linesContaining(user.errorLine).size();
        EXPECT_GE(errorLines, 1u) << user.name;

        user.giveUp();
        const size_t startsBefore = logger.count(started);
        user.ask();
        EXPECT_TRUE(user.granted()) << user.name;
        EXPECT_EQ(logger.count(started), startsBefore + 1) << user.name;
        EXPECT_EQ(logger.linesContaining(user.errorLine).size(), errorLines) << user.name;
        // The timer retires with its last user, so the next one starts it.
        user.giveUp();
    }
}

// A refusal by a stopped engine is the stop's, which reports itself: the
// output does not start, and writes no fault of its own.
TEST_F(CoreTimerUsersTest, AnOutputStartedAfterTheStopFailsWithoutAnErrorLine) {
    AudioOutput *kept = nullptr;
    onMain([&] {
        kept = engine->createAudioOutput(1);
        ASSERT_NE(kept, nullptr);
        kept->addRef();
        engine->releaseAudioOutput(kept);
    });
    ASSERT_NE(kept, nullptr);
    engine->stop();
    EXPECT_FALSE(kept->startDevice());
    auto *front = dynamic_cast<AbstractedSpeaker *>(kept);
    ASSERT_NE(front, nullptr);
    EXPECT_FALSE(front->isRunning());
    EXPECT_TRUE(logger.linesContaining("cannot start the speaker timer").empty());
    kept->release();
}

}  // namespace
