/*
 * Runs listeners on real named semaphores and checks how raises become callbacks, and how start,
 * stop and a change of name behave within time limits. Each test starts a listener with the
 * callback of a local Signals and raises through a separate handle on the same name. The callback
 * appends its context under a mutex, and the test waits on the count: up to 2 s where a callback
 * is due, 300 ms of silence where none may come. Signals is declared before the listeners, so it
 * outlives them.
 */
#include "foundation/signal_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/stopwatch.h"
#include "platform/named_semaphore.h"
#include "support/recording_logger.h"

namespace {

using namespace std::chrono_literals;

// Records, for each callback, which listener (context) it came from.
class Signals {
public:
    Sys::SignalListener::Callback callback() {
        return [this](void *context) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The pointer is stored and compared but not dereferenced, so a null context counts as
            // a callback too.
            seen_.push_back(static_cast<int *>(context));
            changed_.notify_all();
        };
    }
    // Here n is the total since construction, not the number since the last wait. A call expected
    // to fail spends its whole limit.
    bool waitFor(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    }
    std::vector<int *> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int *> seen_;
};

class SignalListenerTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id separates test programs running side by side, the counter the tests
        // within one.
        static int counter = 0;
        name_ = "tavrix-test-sig-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        logger_.install();
    }
    void TearDown() override { NamedSemaphore::unlink(name_); }

    // Raises the signal the way another process does.
    void raise(const std::string &name) {
        NamedSemaphore s;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(s.openForPost(name), 0);
        ASSERT_EQ(s.post(), 0);
    }

    std::string name_;
    RecordingLogger logger_;
};

TEST_F(SignalListenerTest, EachReleaseGivesOneCallbackInOrder) {
    Signals signals;
    int context = 7;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name_.c_str(), signals.callback(), &context));
    EXPECT_EQ(listener.getName(), name_);
    raise(name_);
    ASSERT_TRUE(signals.waitFor(1, 2000ms));
    raise(name_);
    ASSERT_TRUE(signals.waitFor(2, 2000ms));
    EXPECT_FALSE(signals.waitFor(3, 300ms));
    EXPECT_EQ(signals.seen(), (std::vector<int *>{&context, &context}));
    EXPECT_EQ(logger_.count("semaphore '" + name_ + "' signalled"), 2u);

    Utils::Stopwatch watch;
    listener.stop();
    EXPECT_LT(watch.elapsedMs(), 600.0);
    EXPECT_EQ(signals.seen().size(), 2u);
}

// However many units wait together, they ask for one re-read: here they are
// raised while another listener that never waits holds the semaphore.
TEST_F(SignalListenerTest, ReleasesBeforeStartAreKeptAsOneSignal) {
    // TearDown unlinks only name_, so this test removes its longer name itself.
    std::string name = name_ + "/sub";
    NamedSemaphore holder;
    ASSERT_EQ(holder.open(name), 0);
    for (int i = 0; i < 5; ++i) {
        raise(name);
    }
    Signals signals;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name.c_str(), signals.callback(), nullptr));
    ASSERT_TRUE(signals.waitFor(1, 2000ms));
    EXPECT_FALSE(signals.waitFor(2, 300ms));
    listener.stop();
    holder.close();
    NamedSemaphore::unlink(name);
}

TEST_F(SignalListenerTest, PlantedSemaphoreIsReplacedAndSaidSo) {
    // With a usual mask of 022 the mode 0666 would become 0644; clearing it plants the semaphore
    // open to all.
    mode_t mask = umask(0);
    sem_t *planted = sem_open(NamedSemaphore::systemName(name_).c_str(), O_CREAT | O_EXCL, 0666, 0);
    umask(mask);
    ASSERT_NE(planted, SEM_FAILED);
    Signals signals;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name_.c_str(), signals.callback(), nullptr));
    EXPECT_EQ(logger_.linesContaining("semaphore '" + name_ + "' was not this user's own").size(), 1u);
    // This handle still refers to the replaced semaphore, so its unit must not reach the listener,
    // while a raise by name must.
    sem_post(planted);
    EXPECT_FALSE(signals.waitFor(1, 300ms));
    raise(name_);
    EXPECT_TRUE(signals.waitFor(1, 2000ms));
    listener.stop();
    sem_close(planted);
}

TEST_F(SignalListenerTest, StopIsPromptAndLeavesNoUnitBehind) {
    Signals signals;
    Sys::SignalListener listener;
    listener.stop();  // not started
    ASSERT_TRUE(listener.start(name_.c_str(), signals.callback(), nullptr));
    std::this_thread::sleep_for(50ms);
    Utils::Stopwatch watch;
    listener.stop();
    EXPECT_LT(watch.elapsedMs(), 600.0);
    EXPECT_FALSE(listener.isRunning());
    listener.stop();
    EXPECT_TRUE(signals.seen().empty());

    NamedSemaphore probe;
    ASSERT_EQ(probe.open(name_), 0);
    // A unit left under the name would end this zero wait at once, and would give the next
    // listener a false signal.
    EXPECT_EQ(probe.waitFor(0), ETIMEDOUT);
}

TEST_F(SignalListenerTest, TwoListenersShareOneSemaphore) {
    Signals signals;
    int first = 1;
    int second = 2;
    Sys::SignalListener a;
    Sys::SignalListener b;
    ASSERT_TRUE(a.start(name_.c_str(), signals.callback(), &first));
    ASSERT_TRUE(b.start(name_.c_str(), signals.callback(), &second));
    for (size_t i = 1; i <= 4; ++i) {
        raise(name_);
        // Each raise is awaited before the next, since units that wait together may merge into one
        // callback. Either listener may take it; a fifth callback would mean that one raise woke
        // both.
        ASSERT_TRUE(signals.waitFor(i, 2000ms));
    }
    EXPECT_FALSE(signals.waitFor(5, 300ms));

    // Stopping one leaves the other listening, without a false signal.
    Utils::Stopwatch watch;
    a.stop();
    EXPECT_LT(watch.elapsedMs(), 600.0);
    EXPECT_FALSE(signals.waitFor(5, 300ms));
    raise(name_);
    ASSERT_TRUE(signals.waitFor(5, 2000ms));
    EXPECT_EQ(signals.seen().back(), &second);
    watch.restart();
    b.stop();
    EXPECT_LT(watch.elapsedMs(), 600.0);
}

TEST_F(SignalListenerTest, RestartOnAnotherNameAndBadName) {
    Signals signals;
    Sys::SignalListener listener;
    ASSERT_TRUE(listener.start(name_.c_str(), signals.callback(), nullptr));
    std::string other = name_ + "-other";
    // Starting a running listener again moves it to the new name, with no stop in between.
    ASSERT_TRUE(listener.start(other.c_str(), signals.callback(), nullptr));
    raise(other);
    ASSERT_TRUE(signals.waitFor(1, 2000ms));
    NamedSemaphore::unlink(other);

    // A Linux file name holds at most 255 bytes, so 300 cannot be opened. The listener was still
    // running on the other name, and the failed start must leave it stopped.
    std::string tooLong(300, 'n');
    EXPECT_FALSE(listener.start(tooLong.c_str(), signals.callback(), nullptr));
    EXPECT_TRUE(logger_.contains(kLogError, "Sys", "CreateSemaphoreA failed with errno=" + std::to_string(EINVAL)));
    EXPECT_FALSE(listener.isRunning());
    listener.stop();
}

}  // namespace
