// Transmission and reception controls of existing groups: transmit start and
// end, mute, receive tag and volume, rules, reconfiguration and PCM power
// tracking. Every operation posts one task to engineMainQ, which owns the
// group table, the subscriber pointers and each group's txStartReported mark.

#include <exception>
#include <string>
#include <utility>

#include "config/group.h"
#include "config/group_tx_detail.h"
#include "foundation/i_logger.h"
#include "foundation/utils_text.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_group_detail.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/group/group.h"

namespace {

// 100,000,000 ns are 100 ms, so the tracking timer is asked for ten ticks a second. Registering
// and unregistering both pass this constant, so the two calls name the same period.
constexpr uint64_t kPcmPowerPeriodNanos = 100000000;

// Null becomes empty text, as a std::string must not be built from a null pointer. The copy also
// lets a task run after the caller's buffer is gone.
std::string copyText(const char *text) { return text != nullptr ? text : ""; }

std::string txDetailText(const std::string &id, int32_t status) {
    ConfigurationObjects::GroupTxDetail detail;
    detail.id = id;
    detail.status = status;
    return detail.serialize();
}

}  // namespace

// Looks the group up when the task runs, not when it is posted: a group removed in between counts
// as missing, and one added in between is found. The callbacks run on engineMainQ and must not
// keep the reference they get, since the group may be gone by a later task. The name is held as a
// bare pointer and has to outlive the task; the callers here pass string literals.
void Engine::postGroupOperation(const char *name, const std::string &id, std::function<void(Group &)> found,
                                std::function<void()> missing) {
    engineMainQ_->submit(name, [this, name, id, found = std::move(found), missing = std::move(missing)] {
        Group *group = findGroup(id);
        if (group == nullptr) {
            EngineLog::warning("%s/group '%s' not found", name, Utils::logSafe(id).c_str());
            // Without a handler the log line is the only trace: the host gets no event.
            if (missing) missing();
            return;
        }
        found(*group);
    });
}

// Runs inside engineMainQ tasks, so the event goes to the subscriber set at that moment, not at
// the time of the request. Without one no text is built.
void Engine::reportGroupTxEnded(const std::string &id) {
    if (groupSubscriber_ == nullptr) return;
    const std::string detail = txDetailText(id, ConfigurationObjects::GroupTxDetail::kTxEnded);
    groupSubscriber_->onGroupTxEnded(id.c_str(), detail.c_str());
}

void Engine::reportGroupTxNotFound(const std::string &id) {
    if (groupSubscriber_ == nullptr) return;
    const std::string detail = txDetailText(id, ConfigurationObjects::GroupTxDetail::kGroupNotFound);
    groupSubscriber_->onGroupTxFailed(id.c_str(), detail.c_str());
}

void Engine::beginGroupTx(const char *id, int32_t priority, uint32_t flags) {
    const std::string copy = copyText(id);
    postGroupOperation(
        "beginGroupTx", copy,
        [priority, flags](Group &group) {
            EngineLog::debug("beginGroupTx/starting tx on group '%s' with priority %d",
                             Utils::logSafe(group.id()).c_str(), priority);
            group.beginTx(priority, flags);
        },
        [this, copy] { reportGroupTxNotFound(copy); });
}

void Engine::beginGroupTxAdvanced(const char *id, const char *advancedTxParamsJson, bool reBegin) {
    const std::string copy = copyText(id);
    std::string json = copyText(advancedTxParamsJson);
    postGroupOperation(
        "beginGroupTxAdvanced", copy,
        [json = std::move(json), reBegin](Group &group) {
            EngineLog::debug("beginGroupTxAdvanced/starting tx on group '%s'", Utils::logSafe(group.id()).c_str());
            group.beginTxAdvanced(json, reBegin);
        },
        [this, copy] { reportGroupTxNotFound(copy); });
}

// An end for an unknown group is only logged, unlike a begin, which also reports a failure to the
// host.
void Engine::endGroupTx(const char *id) {
    postGroupOperation("endGroupTx", copyText(id), [this](Group &group) {
        const std::string groupId = group.id();
        EngineLog::debug("endGroupTx/ending tx on group '%s'", Utils::logSafe(groupId).c_str());
        // The end is passed on before the group ends, so that the group's
        // own end report (handled within endTx) finds the mark clear: the
        // host sees one end per start, with this detail, even when the group
        // had stopped transmitting already.
        if (group.txStartReported != 0) {
            // Example: a reported start leaves the mark non-zero; the first end clears it and
            // reports once, and a second end finds 0 and goes straight to endTx.
            group.txStartReported = 0;
            reportGroupTxEnded(groupId);
        }
        // Called whatever the mark says, so an end also reaches a group whose start has not been
        // reported.
        group.endTx(ConfigurationObjects::GroupTxDetail::kTxEnded);
    });
}

// Mute, tag, volume and rules requests pass no missing-group handler: for an unknown id they leave
// a warning in the log and the host hears nothing.
void Engine::muteGroupRx(const char *id) {
    postGroupOperation("muteGroupRx", copyText(id), [](Group &group) {
        EngineLog::debug("muteGroupRx/mute rx on group '%s'", Utils::logSafe(group.id()).c_str());
        group.muteRx();
    });
}

void Engine::unmuteGroupRx(const char *id) {
    postGroupOperation("unmuteGroupRx", copyText(id), [](Group &group) {
        EngineLog::debug("unmuteGroupRx/unmute rx on group '%s'", Utils::logSafe(group.id()).c_str());
        group.unmuteRx();
    });
}

void Engine::muteGroupTx(const char *id) {
    postGroupOperation("muteGroupTx", copyText(id), [](Group &group) {
        EngineLog::debug("muteGroupTx/mute tx on group '%s'", Utils::logSafe(group.id()).c_str());
        group.muteTx();
    });
}

void Engine::unmuteGroupTx(const char *id) {
    postGroupOperation("unmuteGroupTx", copyText(id), [](Group &group) {
        EngineLog::debug("unmuteGroupTx/unmute tx on group '%s'", Utils::logSafe(group.id()).c_str());
        group.unmuteTx();
    });
}

void Engine::setGroupRxTag(const char *id, uint16_t tag) {
    postGroupOperation("setGroupRxTag", copyText(id), [tag](Group &group) {
        EngineLog::debug("setGroupRxTag/set rx tag on group '%s'", Utils::logSafe(group.id()).c_str());
        group.setRxTag(tag);
    });
}

void Engine::setGroupRxVolume(const char *id, int32_t left, int32_t right) {
    postGroupOperation("setGroupRxVolume", copyText(id), [left, right](Group &group) {
        EngineLog::debug("setGroupRxVolume/set rx volume on group '%s' : %d,%d", Utils::logSafe(group.id()).c_str(),
                         left, right);
        group.setRxVolume(left, right);
    });
}

void Engine::setGroupRules(const char *id, const char *rulesJson) {
    std::string json = copyText(rulesJson);
    postGroupOperation("setGroupRules", copyText(id), [json = std::move(json)](Group &group) {
        EngineLog::debug("setGroupRules setting rules on group '%s'", Utils::logSafe(group.id()).c_str());
        group.setRules(json);
    });
}

// Posts its own task instead of using postGroupOperation, because the text is parsed before the
// group is looked up and a missing group shares the status and event path of the other outcomes.
void Engine::reconfigureGroup(const char *id, const char *groupConfigurationJson) {
    std::string copy = copyText(id);
    std::string json = copyText(groupConfigurationJson);
    engineMainQ_->submit("reconfigureGroup", [this, copy = std::move(copy), json = std::move(json)] {
        reconfigureGroupTask(copy, json);
    });
}

// Sends one event per request when a subscriber is set. The configuration is read first, so
// unreadable text for an unknown id gives -3, not -6; readable text for an unknown id gives -6.
// Otherwise reconfigure gets the status to fill in, and its return value picks the event.
void Engine::reconfigureGroupTask(const std::string &id, const std::string &json) {
    int32_t status = 0;
    bool reconfigured = false;
    // Exceptions stop here, so that a throwing request still reaches the event below; reconfigured
    // is false then, which picks the failure event.
    try {
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(json.c_str())) {
            status = -3;
        } else if (Group *group = findGroup(id); group == nullptr) {
            EngineLog::warning("reconfigureGroup/group '%s' not found", Utils::logSafe(id).c_str());
            status = -6;
        } else {
            EngineLog::debug("reconfigureGroup group '%s'", Utils::logSafe(id).c_str());
            reconfigured = group->reconfigure(configuration, &status);
        }
    } catch (const std::exception &e) {
        EngineLog::error("reconfigureGroup/exception: %s", e.what());
    } catch (...) {
        EngineLog::error("reconfigureGroup/exception");
    }
    if (groupSubscriber_ == nullptr) return;
    // The group id reaches the host as the event's first argument; the
    // detail's own id stays empty.
    const std::string detail = creationDetailText("groupReconfigurationDetail", "", status);
    if (reconfigured) {
        groupSubscriber_->onGroupReconfigured(id.c_str(), detail.c_str());
    } else {
        groupSubscriber_->onGroupReconfigurationFailed(id.c_str(), detail.c_str());
    }
}

// One direction is enough to count. The walk reads the group table, so callers must be on
// engineMainQ.
bool Engine::anyGroupTracksPcmPower() const {
    for (const auto &entry : groups_) {
        if (entry.second->hasPcmPowerTrackerIn() || entry.second->hasPcmPowerTrackerOut()) return true;
    }
    return false;
}

void Engine::beginGroupPcmPowerTracking(const char *id) {
    postGroupOperation("beginGroupPcmPowerTracking", copyText(id), [this](Group &group) {
        EngineLog::debug("beginGroupPcmPowerTracking/starting pcm power tracking on group '%s'",
                         Utils::logSafe(group.id()).c_str());
        // Asked before the trackers are set: afterwards this group could count itself and the
        // timer would not start. With A tracking, a begin on B gives false here and shares A's
        // timer; a repeated begin on A does the same.
        const bool timerNeeded = !anyGroupTracksPcmPower();
        group.setPcmPowerTrackingIn(true);
        group.setPcmPowerTrackingOut(true);
        if (!timerNeeded) return;
        EngineLog::debug("beginGroupPcmPowerTracking/no existing pcm power tracking, starting timer");
        if (registerForHighResolutionTimer(pcmPowerTimerFace(), kPcmPowerPeriodNanos)) return;
        // No report would ever come: the group is the only one tracking, and
        // its trackers go again, so that the next begin starts the timer
        // afresh. A stop racing the task reports itself.
        group.setPcmPowerTrackingIn(false);
        group.setPcmPowerTrackingOut(false);
        if (isRunning()) {
            EngineLog::error("beginGroupPcmPowerTracking/cannot start timer - no pcm power tracking on group '%s'",
                             Utils::logSafe(group.id()).c_str());
        }
    });
}

void Engine::endGroupPcmPowerTracking(const char *id) {
    postGroupOperation("endGroupPcmPowerTracking", copyText(id), [this](Group &group) {
        EngineLog::debug("endGroupPcmPowerTracking/ending pcm power tracking on group '%s'",
                         Utils::logSafe(group.id()).c_str());
        group.setPcmPowerTrackingIn(false);
        group.setPcmPowerTrackingOut(false);
        // Asked after this group's trackers are cleared, the reverse of the begin. With A and B
        // tracking, ending A finds B and keeps the timer; ending B finds none and unregisters it.
        if (anyGroupTracksPcmPower()) return;
        EngineLog::debug("endGroupPcmPowerTracking/no more pcm power tracking, stopping timer");
        unregisterFromHighResolutionTimer(pcmPowerTimerFace(), kPcmPowerPeriodNanos);
    });
}
