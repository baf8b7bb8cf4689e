// The engine's core timers: one HighResolutionTimer per period, whose ticks
// become tasks on engineMainQ that call every registrant of that period, and
// the engine's own registrant, the PCM power report.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/high_resolution_timer.h"
#include "tavrix/audio/i_high_res_timer_notification.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/i_engine_notifications.h"
#include "tavrix/group/group.h"

namespace {

struct Registration {
    IHighResTimerNotification *registrant;
    uint64_t tick;
};

// Clears the period's pending flag once: when the tick task it travels with
// starts, or when the task is dropped unrun (a stopping queue), so that a
// lost task never silences the timer.
class PendingTickMark {
public:
    explicit PendingTickMark(std::shared_ptr<std::atomic<bool>> flag) : pending_(std::move(flag)) {}
    ~PendingTickMark() { consume(); }
    PendingTickMark(const PendingTickMark &) = delete;
    PendingTickMark &operator=(const PendingTickMark &) = delete;
    void consume() {
        if (!consumed_.exchange(true)) pending_->store(false);
    }

private:
    std::shared_ptr<std::atomic<bool>> pending_;
    std::atomic<bool> consumed_{false};
};

}  // namespace

struct Engine::CoreTimer {
    CoreTimer(Engine &owner, uint64_t period) : engine(owner), periodNanos(period) {}

    Engine &engine;
    const uint64_t periodNanos;
    HighResolutionTimer timer;
    bool started = false;
    // In registration order, each registrant at most once.
    std::vector<Registration> registrants;
    // Set while a tick task of this period waits on engineMainQ; the timer
    // thread queues no other meanwhile. Shared with the task, which may
    // outlive the record.
    std::shared_ptr<std::atomic<bool>> tickPending = std::make_shared<std::atomic<bool>>(false);
};

void Engine::CoreTimerDeleter::operator()(CoreTimer *timer) const {
    // Joins the timer thread before the record it reads goes away.
    timer->timer.stop();
    delete timer;
}

void Engine::registerForHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) {
    if (registrant == nullptr || !isRunning()) return;
    std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
    auto found = coreTimers_.find(periodNanos);
    if (found == coreTimers_.end()) {
        found = coreTimers_
                    .emplace(periodNanos, std::unique_ptr<CoreTimer, CoreTimerDeleter>(new CoreTimer(*this, periodNanos)))
                    .first;
    }
    CoreTimer &record = *found->second;
    for (const Registration &entry : record.registrants) {
        if (entry.registrant == registrant) return;
    }
    registrant->timerAddRef();
    record.registrants.push_back({registrant, 0});
    if (record.registrants.size() != 1) return;
    if (!isRunning()) {
        EngineLog::debug("not starting core timer for %llu nanos - engine is not started",
                         static_cast<unsigned long long>(periodNanos));
        return;
    }
    if (record.started) return;
    for (Registration &entry : record.registrants) entry.tick = 0;
    record.started = true;
    EngineLog::debug("starting core timer for %llu nanos", static_cast<unsigned long long>(periodNanos));
    record.timer.start(&Engine::notifyHighResTimerRegistrants, periodNanos, &record);
}

void Engine::unregisterFromHighResolutionTimer(IHighResTimerNotification *registrant, uint64_t periodNanos) {
    std::vector<IHighResTimerNotification *> released;
    {
        std::lock_guard<std::recursive_mutex> lock(coreTimerMutex_);
        auto found = coreTimers_.find(periodNanos);
        if (found == coreTimers_.end()) return;
        std::vector<Registration> &registrants = found->second->registrants;
        auto entry = std::find_if(registrants.begin(), registrants.end(),
                                  [registrant](const Registration &r) { return r.registrant == registrant; });
        if (entry != registrants.end()) {
            dropTimerReference(entry->registrant, released);
            registrants.erase(entry);
        }
        if (registrants.empty()) {
            stopCoreTimer(periodNanos);
            coreTimers_.erase(found);
        }
    }
    // Outside the lock: the last release may destroy the registrant, and its
    // destructor may unregister elsewhere.
    for (IHighResTimerNotification *r : released) r->timerRelease();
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
        for (auto &entry : coreTimers_) {
            stopCoreTimer(entry.first);
            for (const Registration &registration : entry.second->registrants) {
                dropTimerReference(registration.registrant, released);
            }
        }
        coreTimers_.clear();
    }
    // The references the timers took would otherwise keep their registrants
    // alive for good: nothing unregisters from a timer that no longer exists.
    for (IHighResTimerNotification *registrant : released) registrant->timerRelease();
}

bool Engine::notifyHighResTimerRegistrants(void *coreTimer, uint64_t periodNanos) {
    // The timer thread: it only queues. It takes no engine lock, since the
    // record's owner joins this thread while holding the core-timer mutex.
    auto *record = static_cast<CoreTimer *>(coreTimer);
    Engine &engine = record->engine;
    if (!engine.isRunning()) return true;
    if (record->tickPending->exchange(true)) return true;
    auto mark = std::make_shared<PendingTickMark>(record->tickPending);
    Engine *self = &engine;
    if (!engine.engineMainQ_->submit("notifyHighResTimerRegistrants", [self, periodNanos, mark] {
            mark->consume();
            self->runCoreTimerTick(periodNanos);
        })) {
        record->tickPending->store(false);
    }
    return true;
}

void Engine::runCoreTimerTick(uint64_t periodNanos) {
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
        if (found != coreTimers_.end() && !found->second->registrants.empty()) {
            walk.assign(found->second->registrants.begin(), found->second->registrants.end());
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
        for (const Registration &entry : walk) entry.registrant->onTimerTickBegin(periodNanos, entry.tick + 1);
        for (const Registration &entry : walk) entry.registrant->onTimerTick(periodNanos, entry.tick);
        for (const Registration &entry : walk) entry.registrant->onTimerTickEnd(periodNanos, entry.tick + 1);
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
