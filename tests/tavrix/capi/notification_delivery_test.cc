/*
 * Calls the notification adapters directly and checks what the host's callbacks receive. A report
 * becomes a task on the frame's notification queue; the task takes the callback from the record
 * registered at that moment, and HostCallbackRecorder keeps what it was called with. Several tests
 * therefore drain the queue, or hold it with a blocked task, to decide what a pending report will
 * meet. The record, the gate and the log output outlive a single test, so the fixture resets them
 * around each one.
 */
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/task_executor.h"
#include "foundation/tavrix_semaphore.h"
#include "support/host_callback_recorder.h"
#include "support/wait_until.h"
#include "tavrix.h"
#include "tavrix/capi/library_frame.h"
#include "tavrix/capi/notification_adapters.h"

namespace {

// Slots of the record members these tests look at.
constexpr size_t kEngineStarted = 0;
// The values are positions in the callback record, counted from 0, so they must follow any member
// moved or inserted there.
constexpr size_t kRoundtrip = 6;
constexpr size_t kGroupCreated = 7;
constexpr size_t kGroupConnected = 10;
constexpr size_t kGroupJoined = 13;
constexpr size_t kMembership = 16;
constexpr size_t kBlobReceived = 40;
constexpr size_t kRtpReceived = 43;
constexpr size_t kRawReceived = 46;
constexpr size_t kVolume = 60;
constexpr size_t kBridgeDeleted = 57;

// Written by hostLog on whichever thread logs and polled by sawLine from the test's thread, hence
// the mutex.
std::vector<std::string> lines;
std::mutex linesMutex;
void hostLog(int32_t, const char *, const char *line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.emplace_back(line);
}
bool sawLine(const std::string &text) {
    std::lock_guard<std::mutex> lock(linesMutex);
    for (const std::string &line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Runs the adapters against the frame's own notification queue, without an
// engine: what the engine's tasks would do when they report.
class NotificationDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(frame().ensureSetUp());
        // The fixture makes the notification queue itself, so no queues may remain from a library
        // that an earlier test left initialised.
        ASSERT_FALSE(frame().hasApiQueues());
        queue_ = frame().createApiNotificationQ();
        ASSERT_NE(queue_, nullptr);
        HostCallbackRecorder::instance().install();
        tavrixEnableNotifications(1);
    }
    void TearDown() override {
        tavrixEnableNotifications(1);
        // Drops the fixture's own reference before the frame destroys its queues, so that the
        // queue is not kept alive from here.
        queue_.reset();
        frame().destroyApiQueues();
        tavrixRegisterEventCallbacks(nullptr);
        tavrixSetLoggingOutputOverride(nullptr);
    }
    // Waits until every task queued so far has run.
    void drain() {
        ASSERT_TRUE(queue_->submitAndWait("drain", [] {}));
    }
    static LibraryFrame &frame() { return LibraryFrame::instance(); }
    HostCallbackRecorder &recorder() { return HostCallbackRecorder::instance(); }

    std::shared_ptr<TaskExecutor> queue_;
};

// Reports from four adapter objects go through one queue, so their order holds across the objects
// as well. A null detail text reaches the callback as an empty string.
TEST_F(NotificationDeliveryTest, EventsReachTheRecordOnTheNotificationThreadInOrderWithEveryTextSet) {
    myGroupNotifications.onGroupCreated("g1", nullptr);
    myGroupNotifications.onGroupConnected("g1", "{\"x\":1}");
    myGroupNotifications.onGroupMembershipCountChanged("g1", 7, nullptr);
    myZuvanpointNotifications.onZpLeafRoundtripReport("leaf", 42, 3, nullptr);
    myBridgeNotifications.onBridgeDeleted("b1", nullptr);
    myEngineNotifications.onEngineStarted(nullptr);
    ASSERT_TRUE(recorder().waitForEvents(6));

    std::vector<HostCallbackRecorder::Event> events = recorder().events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].slot, kGroupCreated);
    EXPECT_EQ(events[0].texts, (std::vector<std::string>{"g1", ""}));
    EXPECT_EQ(events[1].slot, kGroupConnected);
    EXPECT_EQ(events[1].texts, (std::vector<std::string>{"g1", "{\"x\":1}"}));
    EXPECT_EQ(events[2].slot, kMembership);
    EXPECT_EQ(events[2].count, 7u);
    EXPECT_EQ(events[3].slot, kRoundtrip);
    EXPECT_EQ(events[3].first, 42);
    EXPECT_EQ(events[3].second, 3);
    EXPECT_EQ(events[4].slot, kBridgeDeleted);
    EXPECT_EQ(events[5].slot, kEngineStarted);
    EXPECT_EQ(events[5].texts, (std::vector<std::string>{""}));
    for (const HostCallbackRecorder::Event &event : events) {
        // The callbacks run on one thread for all six events, and it is not the thread that made
        // the reports.
        EXPECT_NE(event.thread, std::this_thread::get_id());
        EXPECT_EQ(event.thread, events[0].thread);
    }
}

TEST_F(NotificationDeliveryTest, ClosedGateLogsAndCallsNothingAndNeverReplays) {
    ASSERT_EQ(tavrixSetLoggingOutputOverride(&hostLog), 0);
    tavrixEnableNotifications(0);
    myGroupNotifications.onGroupJoined("g1", nullptr);
    // Lets the report run its course while the gate is still closed, so that the result does not
    // depend on timing.
    drain();
    tavrixEnableNotifications(1);
    myGroupNotifications.onGroupLeft("g1", nullptr);
    ASSERT_TRUE(recorder().waitForEvents(1));
    // Gives a wrongly replayed join the time to show up; without it the single event might be
    // counted too soon.
    drain();
    std::vector<HostCallbackRecorder::Event> events = recorder().events();
    ASSERT_EQ(events.size(), 1u);
    // Slot 15 is onGroupLeft, reported after reopening: the join was dropped, not postponed.
    EXPECT_EQ(events[0].slot, 15u);
    EXPECT_TRUE(waitUntil([] { return sawLine("abort notifyConsumer(onGroupJoined)"); }));
}

// Covers both ways of having no callback: a record whose member for the event is null, and no
// record at all. The one event counted is onGroupLeft, which shows that the queue carries on after
// a report with nowhere to go.
TEST_F(NotificationDeliveryTest, NullMembersAndANullRecordCallNothing) {
    TavrixEventCallbacks partial = {};
    partial.onGroupLeft = HostCallbackRecorder::callbacks().onGroupLeft;
    tavrixRegisterEventCallbacks(&partial);
    myGroupNotifications.onGroupJoined("g1", nullptr);
    myGroupNotifications.onGroupLeft("g1", nullptr);
    drain();
    EXPECT_EQ(recorder().events().size(), 1u);

    tavrixRegisterEventCallbacks(nullptr);
    myGroupNotifications.onGroupLeft("g1", nullptr);
    drain();
    EXPECT_EQ(recorder().events().size(), 1u);
}

TEST_F(NotificationDeliveryTest, PayloadsAreCopiedSoTheReporterMayReuseItsBuffer) {
    std::vector<uint8_t> buffer = {1, 2, 3, 4};
    myGroupNotifications.onGroupBlobReceived("g1", "{\"blob\":1}", buffer.data(), buffer.size(), nullptr);
    // Had only the pointer been kept, the first event would show 0xEE instead of 1, 2, 3, 4. The
    // second report takes two of the overwritten bytes, and its copy must in turn survive the
    // zeros written below.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    myGroupNotifications.onGroupRtpReceived("g1", "{}", buffer.data(), 2, "x");
    // A null pointer with size 0 is still delivered, as an event with an empty payload.
    myGroupNotifications.onGroupRawReceived("g1", nullptr, 0, nullptr);
    buffer.assign(buffer.size(), 0);
    ASSERT_TRUE(recorder().waitForEvents(3));
    std::vector<HostCallbackRecorder::Event> events = recorder().events();
    EXPECT_EQ(events[0].slot, kBlobReceived);
    EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(events[0].texts, (std::vector<std::string>{"g1", "{\"blob\":1}", ""}));
    EXPECT_EQ(events[1].slot, kRtpReceived);
    EXPECT_EQ(events[1].bytes, (std::vector<uint8_t>{0xEE, 0xEE}));
    EXPECT_EQ(events[2].slot, kRawReceived);
    EXPECT_EQ(events[2].size, 0u);
}

// Under ASan/LSan a payload copy freed twice or never shows up as a failure:
// these runs cover every way a delivery can end.
TEST_F(NotificationDeliveryTest, PayloadCopiesAreFreedWhetherCalledNullGatedOrDiscarded) {
    const uint8_t bytes[] = {9, 8, 7};
    myGroupNotifications.onGroupRawReceived("called", bytes, sizeof(bytes), nullptr);
    drain();
    tavrixRegisterEventCallbacks(nullptr);
    myGroupNotifications.onGroupBlobReceived("null member", "{}", bytes, sizeof(bytes), nullptr);
    drain();
    recorder().install();
    tavrixEnableNotifications(0);
    myGroupNotifications.onGroupRtpReceived("gated", "{}", bytes, sizeof(bytes), nullptr);
    drain();
    tavrixEnableNotifications(1);

    // Queued behind a blocked task, then discarded when the queue stops.
    TavrixSemaphore release;
    // Keeps the queue busy so that the two reports below are still waiting when stop() is called.
    queue_->submit("block", [&release] { release.wait(); });
    myGroupNotifications.onGroupRawReceived("discarded", bytes, sizeof(bytes), nullptr);
    myGroupNotifications.onGroupBlobReceived("discarded", "{}", bytes, sizeof(bytes), nullptr);
    // The test's own thread is in stop() while the blocked task still waits, so another thread has
    // to release it. The 20 ms give stop() time to begin first; released earlier, the queue could
    // run the two reports instead of discarding them.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.notify();
    });
    queue_->stop();
    // Must come before the end of the test: the thread uses the local semaphore, and destroying a
    // std::thread that is still joinable ends the process.
    releaser.join();
    std::vector<HostCallbackRecorder::Event> events = recorder().events();
    ASSERT_EQ(events.size(), 0u);  // install() cleared the first one
}

// Levels are limited to the range 0 to 65535, not cut to their low 16 bits: 70000 becomes 65535,
// where cutting would give 4464, and -5 becomes 0.
TEST_F(NotificationDeliveryTest, VolumeLevelsAreClampedTo16Bits) {
    myGroupNotifications.onGroupRxVolumeChanged("g1", 70000, -5, nullptr);
    myGroupNotifications.onGroupRxVolumeChanged("g1", 300, 65535, nullptr);
    ASSERT_TRUE(recorder().waitForEvents(2));
    std::vector<HostCallbackRecorder::Event> events = recorder().eventsOfSlot(kVolume);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 65535);
    EXPECT_EQ(events[0].second, 0);
    EXPECT_EQ(events[1].first, 300);
    EXPECT_EQ(events[1].second, 65535);
}

// The report is made while no record is registered, but the blocked task holds it back until
// install() has registered one, so it is delivered all the same.
TEST_F(NotificationDeliveryTest, ANewRegistrationServesEventsAlreadyQueued) {
    TavrixSemaphore release;
    queue_->submit("block", [&release] { release.wait(); });
    tavrixRegisterEventCallbacks(nullptr);
    myGroupNotifications.onGroupJoined("g1", nullptr);
    recorder().install();
    // Must follow install(); released earlier, the report could run with no record registered and
    // call nothing.
    release.notify();
    ASSERT_TRUE(recorder().waitForEvents(1));
    EXPECT_EQ(recorder().events()[0].slot, kGroupJoined);
}

}  // namespace
