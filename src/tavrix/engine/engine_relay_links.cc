// The Engine's shared relay links: one link per distinct cluster
// configuration, shared by every group configured with it, started by the
// first join, stopped after 5000 ms without joined groups and destroyed with
// its last group; a link that fails to start is tried again while joined.
// Everything here runs on engineMainQ.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/group.h"
#include "config/zuvanpoint_cluster.h"
#include "foundation/system_monotonic_clock.h"
#include "foundation/utils_text.h"
#include "foundation/utils_uuid.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/group/group.h"
#include "relay/leaf.h"

namespace {

// Keeps relayLinks_, which owns the links, while groups are handed raw pointers to them. Two
// counts drive a link: useCount moves with attachRelayLink and releaseRelayLinksOfDeletedGroup and
// decides when it is destroyed, joinCount moves with retainLeaf and releaseLeaf and decides when
// it runs. The last release only sets idleDeadlineMs; housekeepRelayLinks does the stopping.
// relayLinkRetries_ is keyed by the link's address, so an entry has to go before its link does.
constexpr uint64_t kLinkIdleMs = 5000;

}  // namespace

// Builds the id from the machine id when that holds exactly 32 hex digits, other characters being
// dropped and letters lowered: 0123456789abcdef0123456789abcdef gives
// {01234567-89ab-cdef-0123-456789abcdef}. An unreadable file or any other digit count falls back
// to a generated UUID.
std::string Engine::makeRelayDeviceId() {
    std::ifstream file("/etc/machine-id");
    std::string line;
    if (file && std::getline(file, line)) {
        std::string hex;
        for (char c : line) {
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (hex.size() == 32) {
            return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                   "-" + hex.substr(20, 12) + "}";
        }
    }
    return Utils::generateUuid();
}

IMonotonicClock *Engine::defaultRelayLinkClock() { return &SystemMonotonicClock::instance(); }

// Null restores the default clock. The clock must count from the same base as the nowMs given to
// housekeepRelayLinks, which is compared with deadlines taken from it.
void Engine::setRelayLinkClock(IMonotonicClock *clock) {
    relayLinkClock_ = clock != nullptr ? clock : defaultRelayLinkClock();
}

// Fills in the cluster's unset values first and only then looks for a link with the same cluster,
// so the comparison sees effective timeouts. On false, reason is set and the group has been given
// no link.
bool Engine::attachRelayLink(Group &group, const ConfigurationObjects::Group &configuration, GroupOrigin origin,
                             std::string &reason) {
    const std::string &id = configuration.id;
    ConfigurationObjects::ZuvanpointCluster cluster;
    // A group's own list wins over its configured cluster; strategy and rollover then come from
    // the policy.
    if (!configuration.zuvanpoints.empty()) {
        cluster.connectionStrategy = policy_.internals.zpClusterStrategy;
        cluster.rolloverSecs = policy_.internals.zpClusterRolloverSecs;
        cluster.zuvanpoints = configuration.zuvanpoints;
    } else {
        cluster = configuration.zuvanpointCluster;
    }
    // Values below 1 count as unset. This has to precede the loop, as entries inherit from the
    // cluster: with entry 0, cluster 0 and policy 5, the cluster becomes 5 and then the entry does
    // too.
    if (cluster.connectionTimeoutSecs < 1) cluster.connectionTimeoutSecs = policy_.internals.zpConnectionTimeoutSecs;
    if (cluster.transactionTimeoutMs < 1) cluster.transactionTimeoutMs = policy_.internals.zpTransactionTimeoutMs;

    const auto &security = policy_.security;
    // A discovered group's id and relay host are outside text.
    const std::string safeId = Utils::logSafe(id);
    for (auto &entry : cluster.zuvanpoints) {
        const std::string safeHost = Utils::logSafe(entry.host.address);
        const char *host = safeHost.c_str();
        const int port = entry.host.port;
        // One missing half replaces both, so a certificate is never paired with a key from another
        // source.
        if (entry.certificate.empty() || entry.certificateKey.empty()) {
            // A discovered asset is outside input: it never gets to present
            // this node's identity to a server it names.
            if (origin == GroupOrigin::host) {
                entry.certificate = security.certificate.certificate;
                entry.certificateKey = security.certificate.key;
                EngineLog::debug("assigning default certificate for %s zuvanpoint connection to '%s:%d'",
                                 safeId.c_str(), host, port);
            }
        }
        if (entry.caCertificates.empty()) {
            // The link takes the policy's, decoded once (policyAuthorities_).
            EngineLog::debug("assigning default CA certificates for %s zuvanpoint connection to '%s:%d'",
                             safeId.c_str(), host, port);
        }
        if (entry.connectionTimeoutSecs < 1) {
            entry.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
            EngineLog::debug("assigning cluster connectionTimeoutSecs of %d for %s zuvanpoint connection to '%s:%d'",
                             entry.connectionTimeoutSecs, safeId.c_str(), host, port);
        }
        if (entry.transactionTimeoutMs < 1) {
            entry.transactionTimeoutMs = cluster.transactionTimeoutMs;
            EngineLog::debug("assigning cluster transactionTimeoutMs of %d for %s zuvanpoint connection to '%s:%d'",
                             entry.transactionTimeoutMs, safeId.c_str(), host, port);
        }
    }

    Leaf *link = nullptr;
    for (const auto &candidate : relayLinks_) {
        if (candidate->hasSameCluster(cluster)) {
            link = candidate.get();
            break;
        }
    }
    if (link != nullptr) {
        EngineLog::debug("createGroup/incrementing use count for unicast leaf");
        ++link->useCount;
    } else {
        std::unique_ptr<Leaf> made;
        if (factories_.makeLeaf) made = factories_.makeLeaf(this, nullptr, relayDeviceId_, identity_.nodeId);
        // Covers both a maker that was not set and one that returned null.
        if (made == nullptr) {
            reason = "this build has no relay link implementation";
            return false;
        }
        EngineLog::debug("createGroup/creating unicast leaf");
        made->setAddressResolutionPolicy(static_cast<int32_t>(policy_.networking.addressResolutionPolicy));
        made->setBufferPoolLimits(policy_.internals.tuning.maxPooledBufferObjects,
                                  policy_.internals.tuning.maxActiveBufferObjects);
        made->setInheritedAuthorities(policyAuthorities_);
        made->setCluster(cluster);
        made->setUdpStreaming(policy_.networking.zpUdpStreaming);
        made->useCount = 1;
        // Taken before the move below empties made; the Leaf itself stays at the same address. It
        // is set up but not started here: retainLeaf does that at the first join.
        link = made.get();
        relayLinks_.push_back(std::move(made));
    }
    group.addLeaf(link, missionId_);
    return true;
}

// Only the step from 0 to 1 acts. Clearing the deadline calls off a pending stop: released at
// 10000, due at 15000, joined again at 12000, the link was never stopped, and start() is called on
// it all the same.
void Engine::retainLeaf(Leaf *leaf) {
    if (leaf == nullptr) return;
    ++leaf->joinCount;
    if (leaf->joinCount == 1) {
        leaf->idleDeadlineMs = 0;
        startRelayLink(leaf);
    }
}

void Engine::startRelayLink(Leaf *leaf) {
    if (leaf->start()) {
        // Logged only after an earlier failure, so the entry must be looked up before it is
        // cancelled.
        if (relayLinkRetries_.count(leaf) != 0) EngineLog::info("{%p} relay link started", static_cast<void *>(leaf));
        cancelRelayLinkRetry(leaf);
        return;
    }
    // The first failure creates the entry and later ones find it, so pauseMs carries over between
    // attempts. No pending timer is overwritten: a retry arrives here after its timer fired, and
    // releaseLeaf cancelled any other.
    RelayLinkRetry &retry = relayLinkRetries_[leaf];
    Leaf::addPauseJitter(retry.pauseMs);
    retry.timerId = timerManager_.setTimer(&Engine::relayLinkRetryTimerCallback, this,
                                           static_cast<uint64_t>(retry.pauseMs), false);
    EngineLog::error("{%p} relay link failed to start - trying again in %d ms", static_cast<void *>(leaf),
                     retry.pauseMs);
    nlohmann::json detail = {{"msToNextConnectionAttempt", retry.pauseMs}, {"reason", 2}};
    const std::string json = nlohmann::json({{"zuvanpointConnectionDetail", detail}}).dump();
    postLeafEvent("onLeafPausingConnectionAttempt", leaf, json.c_str(), false);
}

void Engine::cancelRelayLinkRetry(const Leaf *leaf) {
    auto it = relayLinkRetries_.find(leaf);
    if (it == relayLinkRetries_.end()) return;
    timerManager_.cancelTimer(it->second.timerId);
    relayLinkRetries_.erase(it);
}

void Engine::relayLinkRetryTimerCallback(uint64_t timerId, void *context) {
    auto *engine = static_cast<Engine *>(context);
    // Passes the timer's id and not the link, which may be destroyed before the task runs.
    engine->engineMainQ_->submit("retryRelayLinkStart", [engine, timerId] { engine->retryRelayLinkStart(timerId); });
}

// Searches the living links for the one waiting on this timer. A task queued before its retry was
// cancelled or replaced matches no entry and does nothing.
void Engine::retryRelayLinkStart(uint64_t timerId) {
    for (const auto &link : relayLinks_) {
        auto it = relayLinkRetries_.find(link.get());
        if (it == relayLinkRetries_.end() || it->second.timerId != timerId) continue;
        if (link->joinCount > 0) startRelayLink(link.get());
        return;
    }
}

void Engine::releaseLeaf(Leaf *leaf) {
    if (leaf == nullptr) return;
    --leaf->joinCount;
    if (leaf->joinCount <= 0) {
        cancelRelayLinkRetry(leaf);
        // A surplus release must not leave the count negative, or the next retainLeaf would not
        // reach 1 and start the link.
        leaf->joinCount = 0;
        leaf->idleDeadlineMs = static_cast<uint64_t>(relayLinkClock_->nowMs()) + kLinkIdleMs;
    }
}

void Engine::releaseRelayLinksOfDeletedGroup(Group &group) {
    std::vector<Leaf *> leaves;
    group.collectLeaves(leaves);
    for (Leaf *leaf : leaves) {
        // Compares addresses only, so a leaf not owned here is skipped without being touched. The
        // search is repeated for each leaf because erase invalidates iterators.
        auto it = std::find_if(relayLinks_.begin(), relayLinks_.end(),
                               [leaf](const std::unique_ptr<Leaf> &candidate) { return candidate.get() == leaf; });
        if (it == relayLinks_.end()) continue;
        if (--leaf->useCount > 0) continue;
        EngineLog::debug("deleteGroup/deleting unicast leaf");
        cancelRelayLinkRetry(leaf);
        leaf->stop();
        relayLinks_.erase(it);
    }
}

void Engine::housekeepRelayLinks(uint64_t nowMs, bool roundtripTurn) {
    for (const auto &link : relayLinks_) {
        // Zero means no stop is pending, which also holds for a link already stopped below. A link
        // waiting out its idle time gets neither housekeeping nor roundtrip requests.
        if (link->idleDeadlineMs == 0) {
            link->performHouseKeeping();
            if (roundtripTurn) link->sendRoundtripRequest();
        } else if (nowMs >= link->idleDeadlineMs) {
            EngineLog::debug("housekeeper stopping unicast link");
            link->idleDeadlineMs = 0;
            link->stop();
        }
    }
}

// Stops every link whatever its counts, and blocks the caller for at least 200 ms unless there are
// none. Retry timers are cancelled before the links go; Leaf pointers held elsewhere are dangling
// afterwards.
void Engine::stopSharedRelayLinksForStop() {
    if (relayLinks_.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto &link : relayLinks_) link->stop();
    for (const auto &retry : relayLinkRetries_) timerManager_.cancelTimer(retry.second.timerId);
    relayLinkRetries_.clear();
    relayLinks_.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
