// The engine's core timers: one HighResolutionTimer per period, whose ticks
// become tasks on engineMainQ that call every registrant of that period, and
// the engine's own registrant, the PCM power report.

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/high_resolution_timer.h"
#include "foundation/i_monotonic_clock.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/group/group.h"

namespace {

struct Registration {
    IHighResTimerNotification *registrant;
    uint64_t tick;
    // Registration order; the ticks call the awake registrants in it.
    uint64_t order;
    // Its hasTickBoundaries(), asked when it registered.
    bool boundaries;
};

// A late tick is made up, one task at a time, for at most this much time
// behind; older ticks are dropped and counted.
constexpr uint64_t kCatchUpNanos = 500000000;

}  // namespace

// The tick bookkeeping of one period, shared by its timer thread and the tick
// tasks (which may outlive the record).
// The tick work of one period. While a tick task is queued (or running) it
// keeps itself alive, since the record may retire meanwhile; the task is only
// a pointer to it, so a tick costs no allocation. A task dropped unrun (a
// stopping queue) clears the pending mark, so that a lost task never
// silences the timer.
struct Engine::CoreTimerTicks final : IQueuedWork {
    CoreTimerTicks(Engine &owner, uint64_t period) : engine(owner), periodNanos(period) {}
    void runQueuedWork() override { engine.runQueuedCoreTimerTick(*this); }
    void dropQueuedWork() override {
        std::shared_ptr<CoreTimerTicks> self = std::move(queuedSelf);
        owed.store(0);
        pending.store(false);
    }

    Engine &engine;
    const uint64_t periodNanos;
    // A tick task of this period waits on engineMainQ; the timer thread
    // queues no other meanwhile.
    std::atomic<bool> pending{false};
    // Ticks due and not yet run, the queued one included.
    std::atomic<uint64_t> owed{0};
    // The ticks the timer's thread has fired since its start, counted or
    // not: a thread held off the core fires the ticks it missed at once
    // when it runs again, so the clock tells the ticks due that it has not
    // even counted yet.
    std::atomic<uint64_t> fired{0};
    // The record left the map; its thread may still fire once.
    std::atomic<bool> retired{false};
    // The registrants not idle (CoreTimer::awake's size, kept under the
    // core-timer mutex): a tick with none to call queues no task, so that a
    // period whose registrants all sleep wakes the engine's queue no more.
    std::atomic<size_t> awakeRegistrants{0};
    // Set by whoever queues the task (the one that set pending), cleared
    // when its run ends.
    std::shared_ptr<CoreTimerTicks> queuedSelf;
};

struct Engine::CoreTimer {
    CoreTimer(Engine &owner, uint64_t period) : engine(owner), periodNanos(period) {}

    Engine &engine;
    const uint64_t periodNanos;
    HighResolutionTimer timer;
    bool started = false;
    // In registration order, each registrant at most once; the index finds a
    // registrant's entry without walking the list.
    std::list<Registration> registrants;
    std::unordered_map<IHighResTimerNotification *, std::list<Registration>::iterator> index;
    // The registrants not idle, by registration order: the only ones a tick
    // walks.
    std::map<uint64_t, std::list<Registration>::iterator> awake;
    // The awake registrants as a tick walks them, made again only after a
    // registration, an unregistration or an idle change: a tick copies this
    // array instead of walking the map (hundreds of groups, 50 ticks a
    // second).
    std::vector<Registration> walk;
    bool walkStale = true;
    uint64_t nextOrder = 0;
    std::shared_ptr<CoreTimerTicks> ticks = std::make_shared<CoreTimerTicks>(engine, periodNanos);
};

void Engine::CoreTimerDeleter::operator()(CoreTimer *timer) const {
    // Joins the timer thread before the record it reads goes away.
    timer->timer.stop();
    delete timer;
}

bool Engine::registerForHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) {
    if (registrant == nullptr || !isRunning()) return false;
    std::vector<IHighResTimerNotification *> released;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
        if (startCoreTimerFor(registrant, periodNanos, released)) return true;
    }
    // Outside the lock, as an unregistration does.
    for (IHighResTimerNotification *r : released) r->timerRelease();
    return false;
}

bool Engine::startCoreTimerFor(IHighResTimerNotification *registrant, uint64_t periodNanos,
                               std::vector<IHighResTimerNotification *> &released) {
    reapRetiredCoreTimers();
    auto found = coreTimers_.find(periodNanos);
    if (found == coreTimers_.end()) {
        found = coreTimers_
                    .emplace(periodNanos, std::unique_ptr<CoreTimer, CoreTimerDeleter>(new CoreTimer(*this, periodNanos)))
                    .first;
    }
    CoreTimer &record = *found->second;
    if (record.index.count(registrant) != 0) return true;
    registrant->timerAddRef();
    const uint64_t order = record.nextOrder++;
    auto entry = record.registrants.insert(record.registrants.end(),
                                           {registrant, 0, order, registrant->hasTickBoundaries()});
    record.index.emplace(registrant, entry);
    record.awake.emplace(order, entry);
    record.walkStale = true;
    record.ticks->awakeRegistrants.store(record.awake.size());
    if (record.registrants.size() != 1) return true;
    if (!isRunning()) {
        EngineLog::debug("not starting core timer for %llu nanos - engine is not started",
                         static_cast<unsigned long long>(periodNanos));
        return true;
    }
    if (record.started) return true;
    for (Registration &entry : record.registrants) entry.tick = 0;
    record.walkStale = true;
    record.started = true;
    EngineLog::debug("starting core timer for %llu nanos", static_cast<unsigned long long>(periodNanos));
    record.ticks->fired.store(0);
    if (record.timer.start(&Engine::notifyHighResTimerRegistrants, periodNanos, &record)) return true;
    // No thread to be had: the registrant is the record's only one, and the
    // record goes (no thread to wait for), so no later registrant joins a
    // timer that never ticks; the caller fails what needed the ticks.
    EngineLog::error("cannot start core timer for %llu nanos", static_cast<unsigned long long>(periodNanos));
    dropTimerReference(registrant, released);
    coreTimers_.erase(found);
    return false;
}

void Engine::unregisterFromHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) {
    std::vector<IHighResTimerNotification *> released;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
        reapRetiredCoreTimers();
        auto found = coreTimers_.find(periodNanos);
        if (found == coreTimers_.end()) return;
        CoreTimer &record = *found->second;
        auto entry = record.index.find(registrant);
        if (entry != record.index.end()) {
            dropTimerReference(registrant, released);
            record.awake.erase(entry->second->order);
            record.walkStale = true;
            record.ticks->awakeRegistrants.store(record.awake.size());
            record.registrants.erase(entry->second);
            record.index.erase(entry);
        }
        if (record.registrants.empty()) retireCoreTimer(found->first);
    }
    // Outside the lock: the last release may destroy the registrant, and its
    // destructor may unregister elsewhere.
    for (IHighResTimerNotification *r : released) r->timerRelease();
}

void Engine::setHighResolutionTimerIdle(IHighResTimerNotification *registrant, uint64_t periodNanos, bool idle) {
    std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
    auto found = coreTimers_.find(periodNanos);
    if (found == coreTimers_.end()) return;
    CoreTimer &record = *found->second;
    auto entry = record.index.find(registrant);
    if (entry == record.index.end()) return;
    // Groups report their state on every change of their talkers: only a
    // real change makes the walk again.
    const bool changed = idle ? record.awake.erase(entry->second->order) != 0
                              : record.awake.emplace(entry->second->order, entry->second).second;
    if (changed) record.walkStale = true;
    record.ticks->awakeRegistrants.store(record.awake.size());
}

void Engine::retireCoreTimer(uint64_t periodNanos) {
    // The caller may be engineMainQ (a group leaving its last bridge): the
    // timer thread is told to end but not joined here, since it may sleep for
    // a whole period. The record waits among the retired ones until its
    // thread has left, and is freed by a later registration or the stop.
    auto found = coreTimers_.find(periodNanos);
    if (found == coreTimers_.end()) return;
    CoreTimer &record = *found->second;
    record.ticks->retired.store(true);
    if (record.started) {
        record.started = false;
        EngineLog::debug("stopping core timer for %llu nanos", static_cast<unsigned long long>(periodNanos));
        record.timer.requestStop();
    }
    retiredCoreTimers_.push_back(std::move(found->second));
    coreTimers_.erase(found);
}

void Engine::reapRetiredCoreTimers() {
    auto ended = [](const std::unique_ptr<CoreTimer, CoreTimerDeleter> &record) { return record->timer.hasEnded(); };
    retiredCoreTimers_.erase(std::remove_if(retiredCoreTimers_.begin(), retiredCoreTimers_.end(), ended),
                             retiredCoreTimers_.end());
}

void Engine::dropTimerReference(IHighResTimerNotification *registrant,
                                std::vector<IHighResTimerNotification *> &releaseNow) {
    if (coreTimerWalks_ > 0) {
        deferredTimerReleases_.push_back(registrant);
    } else {
        releaseNow.push_back(registrant);
    }
}

void Engine::stopCoreTimer(uint64_t periodNanos) {
    std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
    auto found = coreTimers_.find(periodNanos);
    if (found == coreTimers_.end() || !found->second->started) return;
    found->second->started = false;
    EngineLog::debug("stopping core timer for %llu nanos", static_cast<unsigned long long>(periodNanos));
    found->second->timer.stop();
}

void Engine::discardAllCoreTimers() {
    std::vector<IHighResTimerNotification *> released;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
        // Every thread is told first and joined after, so the waits for
        // sleeping threads overlap.
        for (auto &entry : coreTimers_) {
            CoreTimer &record = *entry.second;
            record.ticks->retired.store(true);
            if (record.started) {
                record.started = false;
                EngineLog::debug("stopping core timer for %llu nanos", static_cast<unsigned long long>(entry.first));
            }
            record.timer.requestStop();
            for (const Registration &registration : record.registrants) {
                dropTimerReference(registration.registrant, released);
            }
        }
        coreTimers_.clear();
        retiredCoreTimers_.clear();
    }
    // The references the timers took would otherwise keep their registrants
    // alive for good: nothing unregisters from a timer that no longer exists.
    for (IHighResTimerNotification *registrant : released) registrant->timerRelease();
}

bool Engine::notifyHighResTimerRegistrants(void *coreTimer, uint64_t) {
    // The timer thread: it only counts and queues. It takes no engine lock,
    // since the record's owner may join this thread while holding the
    // core-timer mutex.
    auto *record = static_cast<CoreTimer *>(coreTimer);
    Engine &engine = record->engine;
    CoreTimerTicks &ticks = *record->ticks;
    if (!engine.isRunning() || ticks.retired.load()) return true;
    ticks.fired.fetch_add(1);
    // Nobody to call: the tick is not owed (a registrant waking meanwhile
    // is called from the next one on).
    if (ticks.awakeRegistrants.load() == 0) return true;
    ticks.owed.fetch_add(1);
    if (ticks.pending.exchange(true)) {
        // The previous tick has not run yet: this one runs late.
        engine.coreTimerTicksLate_.fetch_add(1);
        return true;
    }
    queueCoreTimerTick(record->ticks);
    return true;
}

uint64_t Engine::coreTimerTicksBehind(uint64_t periodNanos) {
    std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
    auto found = coreTimers_.find(periodNanos);
    if (found == coreTimers_.end() || periodNanos == 0) return 0;
    const CoreTimer &record = *found->second;
    const CoreTimerTicks &ticks = *record.ticks;
    uint64_t unfired = 0;
    if (record.started && record.timer.isRunning()) {
        // Tick 0 comes at the start itself.
        const int64_t elapsedNs = record.timer.clock().nowNs() - record.timer.startedNs();
        const uint64_t due = elapsedNs >= 0 ? static_cast<uint64_t>(elapsedNs) / periodNanos + 1 : 0;
        const uint64_t fired = ticks.fired.load();
        unfired = due > fired ? due - fired : 0;
    }
    return unfired + ticks.owed.load();
}

void Engine::queueCoreTimerTick(const std::shared_ptr<CoreTimerTicks> &ticks) {
    // A refused task drops the work, which clears the mark.
    ticks->queuedSelf = ticks;
    ticks->engine.engineMainQ_->submitWork("notifyHighResTimerRegistrants", ticks.get());
}

void Engine::runQueuedCoreTimerTick(CoreTimerTicks &ticks) {
    const uint64_t periodNanos = ticks.periodNanos;
    if (!ticks.retired.load()) runCoreTimerTick(periodNanos, &ticks);
    // One tick task at a time per period, each behind whatever was queued
    // meanwhile: a late period catches up without holding the queue.
    uint64_t owed = ticks.owed.load();
    while (owed > 0 && !ticks.owed.compare_exchange_weak(owed, owed - 1)) {
    }
    uint64_t left = owed > 0 ? owed - 1 : 0;
    const uint64_t limit = std::max<uint64_t>(1, kCatchUpNanos / std::max<uint64_t>(1, periodNanos));
    if (left > limit) {
        const uint64_t dropped = left - limit;
        ticks.owed.fetch_sub(dropped);
        coreTimerTicksDropped_.fetch_add(dropped);
        left = limit;
    }
    if (left > 0 && isRunning() && !ticks.retired.load()) {
        engineMainQ_->submitWork("notifyHighResTimerRegistrants", &ticks);
        return;
    }
    // Taken before the mark is cleared: the timer thread may queue anew (and
    // set it) right after. The last holder frees the work when this returns.
    std::shared_ptr<CoreTimerTicks> self = std::move(ticks.queuedSelf);
    ticks.pending.store(false);
    // A tick counted between the decrement and the clearing found the mark
    // still set and queued nothing.
    if (ticks.owed.load() > 0 && isRunning() && !ticks.retired.load() && !ticks.pending.exchange(true)) {
        queueCoreTimerTick(self);
    }
}

void Engine::runCoreTimerTick(uint64_t periodNanos) { runCoreTimerTick(periodNanos, nullptr); }

void Engine::runCoreTimerTick(uint64_t periodNanos, const CoreTimerTicks *expected) {
    // A registrant may register or unregister (itself or another) from its
    // tick calls, so the walk goes over a copy. The copy's registrants stay
    // alive through the timer's own references: one dropped while a walk is
    // under way is released only when the last walk ends.
    thread_local std::vector<Registration> reusable;
    std::vector<Registration> walk;
    walk.swap(reusable);
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
        auto found = coreTimers_.find(periodNanos);
        const bool current = found != coreTimers_.end() &&
                             (expected == nullptr || found->second->ticks.get() == expected);
        if (current && !found->second->awake.empty()) {
            CoreTimer &record = *found->second;
            if (record.walkStale) {
                record.walk.clear();
                for (const auto &awake : record.awake) record.walk.push_back(*awake.second);
                record.walkStale = false;
            }
            walk.assign(record.walk.begin(), record.walk.end());
            coreTimerWalks_ += 1;
        } else {
            walk.clear();
        }
    }
    if (!walk.empty()) {
        // Ends the walk also when a registrant throws.
        struct WalkEnd {
            Engine &engine;
            ~WalkEnd() { engine.endCoreTimerWalk(); }
        } walkEnd{*this};
        for (const Registration &entry : walk) {
            if (entry.boundaries) entry.registrant->onTimerTickBegin(periodNanos, entry.tick + 1);
        }
        for (const Registration &entry : walk) entry.registrant->onTimerTick(periodNanos, entry.tick);
        for (const Registration &entry : walk) {
            if (entry.boundaries) entry.registrant->onTimerTickEnd(periodNanos, entry.tick + 1);
        }
    }
    walk.clear();
    walk.swap(reusable);
}

void Engine::endCoreTimerWalk() {
    std::vector<IHighResTimerNotification *> released;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
        coreTimerWalks_ -= 1;
        if (coreTimerWalks_ == 0) released.swap(deferredTimerReleases_);
    }
    for (IHighResTimerNotification *registrant : released) registrant->timerRelease();
}

std::vector<Engine::GroupPcmPowerLevel> Engine::collectGroupPcmPowerLevels() {
    // Each group whose input or output tracker exists adds {id, in, out};
    // an untracked direction reports 0.
    std::vector<GroupPcmPowerLevel> levels;
    for (const auto &entry : groups_) {
        const Group &group = *entry.second;
        const bool in = group.hasPcmPowerTrackerIn();
        const bool out = group.hasPcmPowerTrackerOut();
        if (!in && !out) continue;
        levels.push_back({group.id(), in ? group.getPcmPowerIn() : 0.0, out ? group.getPcmPowerOut() : 0.0});
    }
    return levels;
}

void Engine::reportGroupPcmPowerLevels() {
    nlohmann::json levels = nlohmann::json::array();
    for (const GroupPcmPowerLevel &level : collectGroupPcmPowerLevels()) {
        levels.push_back({{"id", level.id}, {"in", level.in}, {"out", level.out}});
    }
    if (engineSubscriber_ == nullptr) return;
    const std::string text = levels.dump();
    engineSubscriber_->onEngineGroupByGroupPcmPowerLevels(text.c_str());
}
