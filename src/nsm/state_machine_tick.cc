// The election tick: how received claims and the passing of time move each
// resource between IDLE, GOING_ACTIVE and ACTIVE.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "foundation/tagged_log.h"
#include "foundation/utils_text.h"
#include "nsm/election_inbox.h"
#include "nsm/state_machine.h"

namespace nsm {

namespace {

inline constexpr char kNsmTag[] = "nsm";
using NsmLog = TaggedLog<kNsmTag>;

// One generator for every machine of the process: draws are serialised.
std::mutex tokenGeneratorMutex;
std::mt19937 &tokenGenerator() {
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

int64_t StateMachine::transitionNs() const {
    int64_t m = std::max(config_.internalMultiplier, 1);
    int64_t product = static_cast<int64_t>(config_.transitionSecsFactor) * config_.intervalSecs;
    return m * std::max<int64_t>(product, 3) * 1000000000LL;
}

uint32_t StateMachine::ownPriority(const ResourceRecord &record) const {
    // Compared with what the peer's token carries: the 8 bits our own token carries.
    if (fixedToken_ >= 0) return (static_cast<uint32_t>(fixedToken_) >> 24) & 0xFF;
    return static_cast<uint32_t>(std::min(record.priority, 255));
}

uint32_t StateMachine::drawToken(const ResourceRecord &record, const TokenRange &range) const {
    if (range.high < range.low) return record.token;
    if (fixedToken_ >= 0) return static_cast<uint32_t>(fixedToken_);
    uint32_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(tokenGeneratorMutex);
        std::uniform_int_distribution<uint32_t> draw(0, static_cast<uint32_t>(range.high - range.low));
        offset = draw(tokenGenerator());
    }
    return (ownPriority(record) << 24) | ((static_cast<uint32_t>(range.low) + offset) & 0xFFFFFF);
}

void StateMachine::runTick() { tick(nullptr, 0); }

void StateMachine::runTickWithMessage(const nlohmann::json &message) { tick(&message, 1); }

void StateMachine::runTickWithMessages(const std::vector<nlohmann::json> &messages) {
    tick(messages.data(), messages.size());
}

void StateMachine::tick(const nlohmann::json *messages, size_t count) {
    std::lock_guard<std::mutex> tickLock(tickMutex_);
    // Whatever tick comes first takes what waits in the inbox: a received
    // message never waits behind a tick that could have applied it.
    drained_.clear();
    inbox_->takeAll(drained_);
    int64_t nowNs = 0;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        if (node_.electionGate.enabled && !participating_.load()) {
            drained_.clear();
            return;
        }
        nowNs = clock_->nowNs();
        // Messages that waited together are applied together: one going-active
        // pause per batch, not one per message, so that the worker keeps up.
        // Those that waited arrived before the ones given.
        auto apply = [this, nowNs](const nlohmann::json &message) {
            if (message.is_object() && message.contains("i") && message.contains("r")) {
                applyMessageLocked(message, nowNs);
            }
        };
        for (const nlohmann::json &message : drained_) apply(message);
        for (size_t i = 0; i < count; ++i) apply(messages[i]);
        scheduleLocked(nowNs);
    }
    drained_.clear();
    runPendingSteps(nowNs);
    finishChanges();
    // An announcement timer that got no thread at a period change.
    if (txTimerRetrying_.load()) updateTxTimer();
    // A node running only the election has no other housekeeping: the count
    // a stranger's flood left is written from here once it stops.
    flushProcessLineThrottle();
}

void StateMachine::applyMessageLocked(const nlohmann::json &message, int64_t nowNs) {
    const nlohmann::json &senderValue = message["i"];
    const nlohmann::json &entries = message["r"];
    if (!senderValue.is_string() || !entries.is_array()) return;
    const std::string &sender = senderValue.get_ref<const std::string &>();
    if (sender == config_.id) return;

    auto departure = message.find("m");
    if (departure != message.end() && departure->is_number_integer() && departure->get<int64_t>() == 1) {
        for (const nlohmann::json &entry : entries) {
            if (!entry.is_object()) continue;
            auto id = entry.find("r");
            if (id == entry.end() || !id->is_string()) continue;
            auto found = table_.find(id->get_ref<const std::string &>());
            if (found == table_.end() || found->second.owner != sender) continue;
            setOwnerLocked(found->second, std::string());
            found->second.deadlineNs = nowNs;
            // Only the owner's departure counts, and it clears the owner: one
            // line per claim, but a stranger alternating claim and departure
            // makes a claim each time, so the line is held back per resource
            // (ids of this node's own, bounded table).
            NsmLog::infoRepeatedAs(found->first.c_str(), "resource \"%s\" peer \"%s\" departed; accelerating re-election",
                                   Utils::logSafe(found->first).c_str(), Utils::logSafe(sender).c_str());
        }
        return;
    }

    // Indexed once: sorted by id, the first complete entry of an id wins.
    index_.clear();
    for (const nlohmann::json &entry : entries) {
        if (!entry.is_object()) continue;
        const nlohmann::json *id = nullptr;
        const nlohmann::json *state = nullptr;
        const nlohmann::json *token = nullptr;
        // One walk over the entry's few members instead of a look-up per key.
        for (auto member = entry.begin(); member != entry.end(); ++member) {
            const std::string &key = member.key();
            if (key.size() != 1) continue;
            if (key[0] == 'r') id = &member.value();
            if (key[0] == 's') state = &member.value();
            if (key[0] == 't') token = &member.value();
        }
        if (id == nullptr || !id->is_string() || state == nullptr || token == nullptr) continue;
        if (!state->is_number_integer() || !token->is_number_integer()) continue;
        index_.push_back({id->get_ref<const std::string &>(), index_.size(), static_cast<int32_t>(state->get<int64_t>()),
                          static_cast<int32_t>(token->get<int64_t>())});
    }
    auto byIdThenPosition = [](const IndexedEntry &a, const IndexedEntry &b) {
        return a.id < b.id || (a.id == b.id && a.position < b.position);
    };
    // Peers send in id order, so the sort is usually skipped; std::sort
    // rather than a stable sort: no temporary buffer per message.
    if (!std::is_sorted(index_.begin(), index_.end(), byIdThenPosition)) {
        std::sort(index_.begin(), index_.end(), byIdThenPosition);
    }

    // Both sides are in byte-wise id order: one merge walk.
    auto entry = index_.begin();
    for (auto &item : table_) {
        ResourceRecord &record = item.second;
        while (entry != index_.end() && entry->id < record.id) ++entry;
        if (entry == index_.end()) break;
        if (entry->id != record.id) continue;
        uint32_t peerToken = static_cast<uint32_t>(entry->token);
        uint32_t peerPriority = (peerToken >> 24) & 0xFF;
        uint32_t mine = ownPriority(record);
        if (entry->state == static_cast<int32_t>(State::ACTIVE)) {
            if (mine > peerPriority) {
                record.deadlineNs = nowNs;
            } else {
                yieldLocked(record, sender);
            }
        } else if (entry->state == static_cast<int32_t>(State::GOING_ACTIVE)) {
            if (mine > peerPriority) {
                record.deadlineNs = nowNs;
            } else if (peerToken > record.token) {
                yieldLocked(record, sender);
            } else if (peerToken == record.token && mine == peerPriority && sender > config_.id) {
                // Equal claims (certain with a fixed token): the larger node id keeps its claim.
                yieldLocked(record, sender);
            } else {
                setOwnerLocked(record, std::string());
            }
        }
    }
}

void StateMachine::yieldLocked(ResourceRecord &record, const std::string &sender) {
    record.deadlineNs = ResourceRecord::kNoDeadline;
    setOwnerLocked(record, sender);
    changeStateLocked(record, State::IDLE, 0, false);
}

void StateMachine::setOwnerLocked(ResourceRecord &record, const std::string &owner) {
    if (record.owner == owner) return;
    record.owner = owner;
    if (node_.statusReport.immediate.enabled && node_.statusReport.immediate.onOwnerChange) {
        requestStatusReportUpdate("ownerChange");
    }
}

void StateMachine::scheduleLocked(int64_t nowNs) {
    int64_t transition = transitionNs();
    int64_t nowMs = nowNs / 1000000;
    steps_.clear();
    for (auto &item : table_) {
        ResourceRecord &record = item.second;
        if (record.state == State::NONE) {
            changeStateLocked(record, State::IDLE, 0, false);
            continue;
        }
        if (record.state == State::IDLE && record.cooldownUntilMs != 0) {
            if (nowMs < record.cooldownUntilMs) continue;
            record.cooldownUntilMs = 0;
            NsmLog::info("resource \"%s\" active health release cooldown elapsed; rejoining election",
                         record.id.c_str());
        }
        if (record.deadlineNs != ResourceRecord::kNoDeadline) {
            if (nowNs < record.deadlineNs) continue;
            if (record.state == State::IDLE || record.state == State::GOING_ACTIVE) {
                steps_.push_back({record.id, record.state});
            }
            continue;
        }
        if (record.state == State::IDLE) {
            record.deadlineNs = nowNs + transition + static_cast<int64_t>(record.stunSecs) * 1000000000LL;
            record.stunSecs = 0;
        }
    }
}

void StateMachine::runPendingSteps(int64_t tickNowNs) {
    int64_t transition = transitionNs();
    for (const PendingStep &step : steps_) {
        if (step.from == State::IDLE) {
            TokenRange range = selectTokenRange(step.id);
            uint32_t token = 0;
            {
                std::lock_guard<std::mutex> lock(resourceMutex_);
                auto found = table_.find(step.id);
                if (found == table_.end()) continue;
                token = drawToken(found->second, range);
            }
            if (config_.goingActiveRandomDelayMs > 0) {
                thread_local std::mt19937 pauseGenerator{std::random_device{}()};
                std::uniform_int_distribution<int64_t> pause(0, config_.goingActiveRandomDelayMs);
                clock_->sleepUntilNs(clock_->nowNs() + pause(pauseGenerator) * 1000000);
            }
            std::lock_guard<std::mutex> lock(resourceMutex_);
            auto found = table_.find(step.id);
            if (found == table_.end() || found->second.state != State::IDLE) continue;
            ResourceRecord &record = found->second;
            record.deadlineNs = tickNowNs + transition;
            NsmLog::debugRepeatedAs(record.id.c_str(), "%s is going active with token range %d-%d",
                                    Utils::logSafe(record.id).c_str(), range.low, range.high);
            changeStateLocked(record, State::GOING_ACTIVE, token, false);
        } else {
            bool allowed = mayGoActive(step.id);
            std::lock_guard<std::mutex> lock(resourceMutex_);
            auto found = table_.find(step.id);
            if (found == table_.end() || found->second.state != State::GOING_ACTIVE) continue;
            ResourceRecord &record = found->second;
            record.deadlineNs = ResourceRecord::kNoDeadline;
            if (allowed) {
                record.stunSecs = 0;
                changeStateLocked(record, State::ACTIVE, 0, false);
            } else {
                NsmLog::warningRepeatedAs(record.id.c_str(), "%s is denied active - going idle and stunning",
                                          Utils::logSafe(record.id).c_str());
                record.stunSecs = static_cast<int32_t>(5 * (transition / 1000000000LL));
                changeStateLocked(record, State::IDLE, 0, false);
            }
        }
    }
    steps_.clear();
}

void StateMachine::finishChanges() {
    bool txUpdate = false;
    std::vector<PendingHook> hooks;
    {
        std::lock_guard<std::mutex> lock(resourceMutex_);
        if (!hooks_.empty()) hooks.swap(hooks_);
        txUpdate = txUpdateWanted_;
        txUpdateWanted_ = false;
    }
    runPendingHooks(hooks);
    if (txUpdate) requestTxTimerScheduleUpdate();
}

void StateMachine::changeStateLocked(ResourceRecord &record, State newState, uint32_t token, bool quiet) {
    State old = record.state;
    if (newState == old) return;
    // A stranger's claims and departures drive these changes: held back per
    // resource and change (this node's own, bounded table).
    const std::string kind = record.id + " " + stateName(old) + " " + stateName(newState);
    NsmLog::infoRepeatedAs(kind.c_str(), "resource \"%s\" state %s -> %s", Utils::logSafe(record.id).c_str(),
                           stateName(old), stateName(newState));
    const std::string *hook = nullptr;
    switch (newState) {
    case State::IDLE:
        record.token = 0;
        hook = &node_.scripts.onIdle;
        break;
    case State::GOING_ACTIVE:
        record.token = token;
        hook = &node_.scripts.onGoingActive;
        break;
    case State::ACTIVE:
        record.owner.clear();
        record.unhealthySinceMs = 0;
        record.cooldownUntilMs = 0;
        hook = &node_.scripts.onActive;
        break;
    default:
        NsmLog::error("resource \"%s\" state %s -> %s is not a valid state transition", record.id.c_str(),
                      stateName(old), stateName(newState));
        record.token = 0;
        break;
    }
    record.state = newState;
    if (stateChangeCallback_) stateChangeCallback_(record.id, old, newState);
    if (quiet) return;
    if (hook != nullptr && !hook->empty()) hooks_.push_back({hook, record.id});
    txUpdateWanted_ = true;
    if (node_.statusReport.immediate.enabled && node_.statusReport.immediate.onStateChange) {
        requestStatusReportUpdate("stateChange");
    }
}

}  // namespace nsm
