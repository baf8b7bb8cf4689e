// The scheduling class of each kind of thread the foundation starts, when
// the thread that starts it is a real-time one (a host's own, or one of the
// engine's): the class its starter chose (the road it serves), never the one
// it would inherit; the audio clock always runs real-time, and what serves
// bulk work runs in the normal class.

#include <netdb.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/async_address_resolver.h"
#include "foundation/delayed_task_scheduler.h"
#include "foundation/high_resolution_timer.h"
#include "foundation/periodic_timer.h"
#include "foundation/task_executor.h"
#include "foundation/timer_manager.h"
#include "support/real_time_thread.h"
#include "support/scoped_env.h"

namespace {

// An upper bound for a thread that never reports; a wait ends as soon as the policy arrives.
constexpr auto kGenerous = std::chrono::seconds(20);

// The policy a thread saw, handed from it to the test once.
class SeenPolicy {
public:
    void record() {
        // Only the first call sets the promise. A callback may run more than once, and a second
        // set_value would throw std::future_error.
        if (!recorded_.exchange(true)) promise_.set_value(currentSchedulingPolicy());
    }
    int wait() {
        // A promise gives out its future once, so wait() can be called only once per object.
        std::future<int> future = promise_.get_future();
        // On a timeout the result is -1, which equals neither SCHED_OTHER nor SCHED_FIFO, so a
        // thread that never ran its work fails the comparison instead of blocking the test.
        return future.wait_for(kGenerous) == std::future_status::ready ? future.get() : -1;
    }

private:
    std::atomic<bool> recorded_{false};
    std::promise<int> promise_;
};

// The lookup hook is a plain function without a context argument, so it finds the waiting
// SeenPolicy through this pointer. It is null when no case is waiting.
std::atomic<SeenPolicy *> lookupSeen{nullptr};

int recordingLookup(const char *, const char *, const addrinfo *, addrinfo **result) {
    if (SeenPolicy *seen = lookupSeen.load()) seen->record();
    *result = nullptr;
    // Ends the lookup as an unknown name without touching the network. No address list is
    // allocated, which is why the matching free function can be empty.
    return EAI_NONAME;
}

void freeNothing(addrinfo *) {}

// The policy a task ran in on a task queue started with `threadPriorityMode`.
int policyOnAQueue(const char *name, ThreadClass threadClass) {
    TaskExecutor queue;
    queue.setName(name);
    queue.start(threadClass);
    int policy = -1;
    // The wait lets the task write a local by reference and the caller read it afterwards without
    // a lock. If the task does not run, -1 remains.
    queue.submitAndWait("seePolicy", [&policy] { policy = currentSchedulingPolicy(); });
    queue.stop();
    return policy;
}

// One row of the test: a label for failure messages, the policy expected and the code that starts
// the thread.
struct Case {
    const char *thread;
    int expected;
    // Starts the thread from the calling (real-time) thread and returns the
    // policy it ran its work in.
    std::function<int()> policyOfAStartedThread;
};

// Every row is run from a real-time thread. A new thread inherits its creator's policy by default,
// so a row that expects SCHED_OTHER passes only if the class was set explicitly.
TEST(ThreadScheduling, EachThreadRunsInItsRoadsClassWhateverStartsIt) {
    ScopedEnv priority("TAVRIX_REALTIME_PRIORITY", nullptr);
    const Case cases[] = {
        {"a task queue", SCHED_OTHER, [] { return policyOnAQueue("testQ", ThreadClass::normal); }},
        {"a time-critical task queue", SCHED_FIFO,
         [] { return policyOnAQueue("testMainQ", ThreadClass::realTime); }},
        {"a delayed task scheduler", SCHED_OTHER,
         [] {
             // Declared before the scheduler, so it is destroyed after it; the callback holds a
             // reference to it.
             SeenPolicy seen;
             DelayedTaskScheduler scheduler("testDelays", ThreadClass::normal);
             scheduler.schedule(0, [&seen](bool) { seen.record(); });
             return seen.wait();
         }},
        {"a real-time queue's delayed task scheduler", SCHED_FIFO,
         [] {
             SeenPolicy seen;
             DelayedTaskScheduler scheduler("testRoadDelays", ThreadClass::realTime);
             scheduler.schedule(0, [&seen](bool) { seen.record(); });
             return seen.wait();
         }},
        {"the engine's timer manager, which posts to a real-time queue", SCHED_FIFO,
         [] {
             SeenPolicy seen;
             TimerManager timers;
             timers.start(ThreadClass::realTime);
             // The callback is a captureless lambda, since it is passed as a function with a
             // context pointer; the SeenPolicy travels as that pointer.
             timers.setTimer([](uint64_t, void *context) { static_cast<SeenPolicy *>(context)->record(); }, &seen, 1,
                             false);
             const int policy = seen.wait();
             timers.stop();
             return policy;
         }},
        {"the timer manager", SCHED_OTHER,
         [] {
             SeenPolicy seen;
             TimerManager timers;
             // Differs from the row above only in the class given to start(), so the two together
             // show that the timer thread follows its argument.
             timers.start(ThreadClass::normal);
             timers.setTimer([](uint64_t, void *context) { static_cast<SeenPolicy *>(context)->record(); }, &seen, 1,
                             false);
             const int policy = seen.wait();
             timers.stop();
             return policy;
         }},
        {"a periodic timer", SCHED_OTHER,
         [] {
             SeenPolicy seen;
             PeriodicTimer timer;
             timer.start(
                 "testPeriodic",
                 [](void *context) {
                     static_cast<SeenPolicy *>(context)->record();
                     return false;
                 },
                 &seen, 1);
             const int policy = seen.wait();
             timer.stop();
             return policy;
         }},
        {"an address lookup", SCHED_OTHER,
         [] {
             SeenPolicy seen;
             // Set before the resolver starts, as the lookup may run on another thread at once and
             // would record nothing if it found null.
             lookupSeen.store(&seen);
             AsyncAddressResolver::setLookupForTesting(&recordingLookup, &freeNothing);
             AsyncAddressResolver *resolver = AsyncAddressResolver::start("example.invalid", {});
             const int policy = seen.wait();
             resolver->release();
             const auto deadline = std::chrono::steady_clock::now() + kGenerous;
             // The hook may still be using the SeenPolicy on this stack after wait() has returned.
             // Waiting for the active lookups to reach zero comes before the hooks and the pointer
             // are reset; the deadline keeps a stuck lookup from hanging the test.
             while (AsyncAddressResolver::activeLookups() > 0 && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             AsyncAddressResolver::setLookupForTesting(nullptr, nullptr);
             lookupSeen.store(nullptr);
             return policy;
         }},
        {"the core timer (the audio clock)", SCHED_FIFO,
         [] {
             SeenPolicy seen;
             HighResolutionTimer timer;
             timer.start(
                 [](void *context, uint64_t) {
                     static_cast<SeenPolicy *>(context)->record();
                     return false;
                 },
                 1000000, &seen);
             const int policy = seen.wait();
             timer.stop();
             return policy;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thread);
        int policy = -1;
        // The row's function runs on the real-time thread and hands its result back through
        // policy. If that thread is refused, GTEST_SKIP returns from the test, so the remaining
        // rows are not tried either.
        if (!runOnRealTimeThread([&] { policy = c.policyOfAStartedThread(); })) {
            GTEST_SKIP() << "real-time scheduling refused here";
        }
        EXPECT_EQ(policy, c.expected);
    }
}

}  // namespace
