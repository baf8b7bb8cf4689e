// Bridges bound to an NSM resource run only on the daemon whose node owns
// that resource. One election machine per configured node; its registered
// resources follow the enabled, bound bridges of the document, less those in
// a release cooldown. Every local state change asks for a configuration
// check, whose reconciliation runs each bridge through the gate below. An
// owned bridge that does not get healthy gives its resource up for a while.
//
// Everything runs on "bridgeSrvMainQ" except the state-change callback,
// which runs on a machine's thread (sometimes under its resource-table lock)
// and therefore only requests a check.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "bridge/bridge_server.h"
#include "foundation/tagged_log.h"

namespace {

inline constexpr char kNsmServerTag[] = "BridgeServer";
using Log = TaggedLog<kNsmServerTag>;

// A negative setting counts as 0. A plain cast would turn -1 into 18446744073709551615, a grace or
// cooldown that never ends.
uint64_t nonNegative(int32_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

}  // namespace

// ---- start and stop ---------------------------------------------------------

bool BridgeServer::startNsmElection() {
    // The task writes this local by reference, which holds only because submitAndWait returns
    // after the task has run. When it returns false, the same work is done on the calling thread
    // instead.
    bool started = false;
    // On the main queue: the timer's housekeeping may already run there.
    if (!mainQueue_.submitAndWait("startNsmElection", [this, &started] { started = startNsmElectionNow(); })) {
        started = startNsmElectionNow();
    }
    return started;
}

void BridgeServer::stopNsmElection() {
    if (!mainQueue_.submitAndWait("stopNsmElection", [this] { stopNsmElectionNow(); })) {
        stopNsmElectionNow();
    }
}

bool BridgeServer::startNsmElectionNow() {
    // Starting again begins from nothing: the duplicate id check below then sees only nodes of
    // this run. It also empties the wanted resources, so nothing is registered until
    // rebuildNsmRegistrations has read a document.
    stopNsmElectionNow();
    const auto &nodes = configuration_.nsm.nodes;
    if (nodes.empty()) {
        Log::warning("NSM election disabled because nsm.nodes is empty");
        return false;
    }
    // Domains are checked over the whole list before the first machine is made, so a refusal here
    // leaves no election running. A single node may omit its domain. Nodes with an empty id are
    // passed over but still count in nodes.size(): with one such node and one named node, the
    // named node needs a domain.
    std::set<std::string> domains;
    for (const auto &node : nodes) {
        if (node.id.empty()) continue;
        if (nodes.size() > 1 && node.domainId.empty()) {
            Log::error("NSM node '%s' is missing required domainId (multi-node NSM configs must set a unique domain "
                       "on every node)",
                       node.id.c_str());
            return false;
        }
        if (!node.domainId.empty() && !domains.insert(node.domainId).second) {
            Log::error("duplicate NSM domainId '%s' (node '%s') \xE2\x80\x94 domains must be unique",
                       node.domainId.c_str(), node.id.c_str());
            return false;
        }
    }
    // From here on a bad node costs only itself: each failure moves on to the next node, and the
    // start succeeds when at least one node got through.
    for (const auto &node : nodes) {
        if (node.id.empty()) {
            Log::error("skipping NSM node with empty id");
            continue;
        }
        const auto &networking = node.stateMachine.networking;
        if (networking.address.empty() || networking.port <= 0) {
            Log::warning("skipping NSM node '%s' because networking settings are incomplete", node.id.c_str());
            continue;
        }
        if (nsmNodes_.count(node.id) != 0) {
            Log::error("duplicate NSM node id '%s' \xE2\x80\x94 skipping", node.id.c_str());
            continue;
        }
        // The machine stays in this local until it has started, so every continue below destroys
        // it and nsmNodes_ holds started machines only.
        std::unique_ptr<nsm::StateMachine> machine = nsmMachines_(node.id);
        if (machine == nullptr) continue;
        machine->setup(node, processLog(), configuration_.enginePolicy.networking.defaultNic, configuration_.id,
                       nullptr);
        // The callback outlives this loop iteration, so it carries its own copy of the id. It is
        // set before start so that the first state changes are reported too.
        const std::string nodeId = node.id;
        machine->setStateChangeCallback([this, nodeId](const std::string &id, nsm::State from, nsm::State to) {
            onNsmStateChange(nodeId, id, from, to);
        });
        // A copy, so that the changes below leave configuration_ as it was. The id is the
        // service's own when set, else the one in the node's state machine settings, else the node
        // id.
        ConfigurationObjects::NsmConfiguration settings = node.stateMachine;
        if (!configuration_.id.empty()) {
            settings.id = configuration_.id;
        } else if (settings.id.empty()) {
            settings.id = node.id;
        }
        // The entry's registered set must name what the machine takes part in. A static resource
        // would be missing from it, and syncNsmResourceRegistrations would never withdraw it.
        if (!settings.resources.empty()) {
            Log::info("ignoring %zu static NSM resource definitions for embedded node '%s'", settings.resources.size(),
                      node.id.c_str());
            settings.resources.clear();
        }
        if (!machine->configure(&settings)) {
            Log::error("failed to configure NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        if (!machine->validateMtu()) {
            Log::error("NSM election payload exceeds configured MTU for node '%s'", node.id.c_str());
            continue;
        }
        if (!machine->start()) {
            Log::error("failed to start NSM election state machine for node '%s'", node.id.c_str());
            continue;
        }
        Log::info("NSM election started for node '%s' domain='%s' (resources are dynamically registered)",
                  node.id.c_str(), node.domainId.c_str());
        NsmNodeEntry &entry = nsmNodes_[node.id];
        entry.nodeId = node.id;
        entry.domainId = node.domainId;
        entry.machine = std::move(machine);
        entry.priority = node.defaultPriority;
    }
    if (nsmNodes_.empty()) {
        Log::warning("NSM election disabled because no nsm.nodes could be started");
        return false;
    }
    return true;
}

void BridgeServer::stopNsmElectionNow() {
    // Each machine is stopped before it is destroyed. With no nodes left getNsmResourceState
    // reports every resource as unknown, so nsmBridgeGate then refuses each bound bridge. Calling
    // this with nothing started does no harm.
    for (auto &item : nsmNodes_) {
        if (item.second.machine != nullptr) {
            item.second.machine->stop();
            item.second.machine.reset();
        }
    }
    nsmNodes_.clear();
    nsmDesired_.clear();
    nsmCooldowns_.clear();
}

// ---- election state ---------------------------------------------------------

void BridgeServer::onNsmStateChange(const std::string &nodeId, const std::string &resourceId, nsm::State from,
                                    nsm::State to) {
    Log::debug("NSM resource '%s' on node '%s' local state changed from %d to %d", resourceId.c_str(), nodeId.c_str(),
               static_cast<int>(from), static_cast<int>(to));
    // The new state is not passed on. The check reads it again through getNsmResourceState, so a
    // burst of changes may share one check, and a state that is already outdated does no damage.
    requestImmediateConfigurationCheck("nsm-state-change");
}

bool BridgeServer::getNsmResourceState(const std::string &nodeId, const std::string &resourceId, bool &known,
                                       bool &active) {
    // Set before the early returns, because the callers ignore the result and read only these two:
    // a missing node or resource must look unknown and inactive. A state other than NONE and
    // ACTIVE gives known without active.
    known = false;
    active = false;
    auto found = nsmNodes_.find(nodeId);
    if (found == nsmNodes_.end() || found->second.machine == nullptr) return false;
    nsm::State state = nsm::State::NONE;
    if (!found->second.machine->getResourceState(resourceId, state)) return false;
    known = state != nsm::State::NONE;
    active = state == nsm::State::ACTIVE;
    return true;
}

// ---- registrations and cooldowns ---------------------------------------------

void BridgeServer::rebuildNsmRegistrations(const ConfigurationObjects::BridgingConfiguration &document,
                                           const NsmBindings &bindings) {
    // Only records what the document wants; checkNsmCooldowns does the registering. Bridges bound
    // to the same node and resource share one key, since the set compares neither bridge nor
    // domain.
    std::set<NsmResourceKey> desired;
    for (const auto &bridge : document.bridges) {
        if (!bridge.enabled) continue;
        auto found = bindings.find(bridge.id);
        if (found == bindings.end() || found->second.nodeId.empty() || found->second.resourceId.empty()) continue;
        desired.insert({found->second.nodeId, found->second.domainId, found->second.resourceId});
    }
    nsmDesired_ = std::move(desired);
    // A cooldown ends with its resource's place in the document. If the resource is configured
    // again later, it may join the election at once.
    for (auto it = nsmCooldowns_.begin(); it != nsmCooldowns_.end();) {
        it = nsmDesired_.count(it->first) == 0 ? nsmCooldowns_.erase(it) : std::next(it);
    }
}

void BridgeServer::checkNsmCooldowns(uint64_t nowMs) {
    if (nsmNodes_.empty()) return;
    std::map<std::string, std::set<std::string>> wanted;
    for (const NsmResourceKey &key : nsmDesired_) {
        auto cooldown = nsmCooldowns_.find(key);
        if (cooldown != nsmCooldowns_.end()) {
            // The deadline itself is already outside the cooldown: with an end of 70000 the
            // resource is left out at 69999 and wanted again at 70000. Left out of wanted, it is
            // unregistered by the sync below.
            if (cooldown->second > nowMs) continue;  // kept off the election
            Log::info("NSM resource '%s' on node '%s' cooldown elapsed; rejoining election", key.resourceId.c_str(),
                      key.nodeId.c_str());
            nsmCooldowns_.erase(cooldown);
        }
        wanted[key.nodeId].insert(key.resourceId);
    }
    static const std::set<std::string> none;
    // Walks the started nodes, not the wanted map, so that a node whose last resource went away
    // gets the empty set and withdraws its registrations.
    for (const auto &item : nsmNodes_) {
        auto found = wanted.find(item.first);
        syncNsmResourceRegistrations(item.first, found != wanted.end() ? found->second : none);
    }
}

void BridgeServer::syncNsmResourceRegistrations(const std::string &nodeId, const std::set<std::string> &wanted) {
    auto found = nsmNodes_.find(nodeId);
    if (found == nsmNodes_.end() || found->second.machine == nullptr) return;
    NsmNodeEntry &entry = found->second;
    bool changed = false;
    for (const std::string &id : wanted) {
        // Recorded only when the machine accepted it. A refused resource stays out of registered
        // and is therefore tried again at the next sync.
        if (entry.registered.count(id) == 0 && entry.machine->registerResource(id, entry.priority)) {
            entry.registered.insert(id);
            changed = true;
        }
    }
    // Collected as copies first: erasing from registered inside a loop over it would invalidate
    // the iterator, and the id along with it.
    std::vector<std::string> unwanted;
    for (const std::string &id : entry.registered) {
        if (wanted.count(id) == 0) unwanted.push_back(id);
    }
    for (const std::string &id : unwanted) {
        entry.machine->unregisterResource(id);
        entry.registered.erase(id);
        changed = true;
    }
    // The check at start saw no resource at all: each registration makes the
    // state message longer, so it is checked again now. Registrations stay;
    // peers drop messages that do not fit.
    if (changed && !entry.machine->validateMtu()) {
        Log::error("NSM election payload exceeds configured MTU for node '%s'", nodeId.c_str());
    }
}

// ---- the gate -----------------------------------------------------------------

bool BridgeServer::nsmBridgeGate(const ConfigurationObjects::Bridge &bridge, const NsmBinding &binding,
                                 BridgeEntry *record, uint64_t nowMs) {
    // Closing the gate also forgets ownership, so a bridge gets no further loss grace until its
    // resource has been seen active again.
    auto inactive = [record] {
        if (record != nullptr) {
            record->nsmOwned = false;
            record->nsmLossDeadlineMs = 0;
        }
        return false;
    };
    const bool bound = !binding.nodeId.empty() && !binding.resourceId.empty();
    if (bound) {
        // Comes before the election state, so that a resource just given up keeps its bridge
        // stopped whatever the machine still reports. nowMs must come from the clock
        // checkNsmBridgeHealth uses, as that sets the deadline compared here.
        auto cooldown = nsmCooldowns_.find({binding.nodeId, binding.domainId, binding.resourceId});
        if (cooldown != nsmCooldowns_.end() && cooldown->second > nowMs) return inactive();
    }
    if (!bridge.enabled) return inactive();
    if (!bound) {
        // Called only to clear the ownership fields, which may remain from an earlier binding. An
        // enabled bridge without a binding runs without any election.
        inactive();
        return true;
    }
    bool known = false;
    bool active = false;
    getNsmResourceState(binding.nodeId, binding.resourceId, known, active);
    // No grace here: when the node is not running or the resource has no state, even a bridge that
    // owned it stops at once.
    if (!known) return inactive();
    if (active) {
        if (record != nullptr) {
            record->nsmOwned = true;
            record->nsmLossDeadlineMs = 0;
        }
        return true;
    }
    // The loss grace is for a bridge that was running as owner. One that never owned the resource
    // must not start on it while another node may be active.
    if (record == nullptr || !record->nsmOwned || binding.lossGraceMs == 0) return inactive();
    // Set once per loss, so repeated checks do not push it back. With a grace of 5000 and the loss
    // seen at 100000 the deadline is 105000: the gate is open at 104999 and closed at 105000.
    // Becoming active in between resets it to 0.
    if (record->nsmLossDeadlineMs == 0) {
        record->nsmLossDeadlineMs = nowMs + binding.lossGraceMs;
        // Nothing else may reconcile before the deadline (an unchanging file
        // source, a quiet election): look again when it passes.
        if (!mainQueue_.submitDelayed("nsmLossGraceElapsed", binding.lossGraceMs, [this] {
                requestImmediateConfigurationCheck("nsm-loss-grace-elapsed");
            })) {
            Log::error("TaskExecutor enqueue failure for nsmLossGraceElapsed()");
        }
    }
    if (nowMs < record->nsmLossDeadlineMs) return true;
    return inactive();
}

// ---- health -------------------------------------------------------------------

uint64_t BridgeServer::nsmConnectGraceMs(const BridgeEntry *record) {
    const uint64_t base = nonNegative(configuration_.internals.nsmUnhealthyBridgeGraceMs);
    // The longer grace is only for connections that may still succeed. A bridge in error or
    // without groups, or a group that is missing, failed, left or deleted, gets the base.
    if (record == nullptr || record->state == BridgeEntry::kError || record->bridge.groups.empty()) return base;
    uint64_t result = 0;
    for (const std::string &groupId : record->bridge.groups) {
        const GroupEntry *group = findGroup(groupId);
        if (group == nullptr || group->state == GroupEntry::kError || group->state == GroupEntry::kLeft ||
            group->state == GroupEntry::kDeleted) {
            return base;
        }
        if (group->state == GroupEntry::kOk) continue;
        const auto &cluster = group->group.zuvanpointCluster;
        const bool clustered = !cluster.zuvanpoints.empty();
        const uint64_t servers = clustered ? cluster.zuvanpoints.size() : group->group.zuvanpoints.size();
        // Allows time to try each server in turn; one server has nothing to roll over to. Four
        // clustered servers at 15 seconds give 60000 ms, three unclustered ones at the default 10
        // give 30000. The slowest group decides, and the base remains the minimum.
        if (servers > 1) {
            const uint64_t perSecs = clustered && cluster.rolloverSecs > 0 ? cluster.rolloverSecs : 10;
            result = std::max(result, servers * perSecs * 1000);
        }
    }
    return std::max(base, result);
}

void BridgeServer::checkNsmBridgeHealth() {
    if (nsmNodes_.empty()) return;
    const uint64_t now = static_cast<uint64_t>(reportNowMs());
    const uint64_t base = nonNegative(configuration_.internals.nsmUnhealthyBridgeGraceMs);
    const uint64_t cooldownMs = nonNegative(configuration_.internals.nsmResourceReleaseCooldownMs);
    bool released = false;
    for (auto &item : bridges_) {
        BridgeEntry &record = *item.second;
        if (record.nsmNodeId.empty() || record.nsmResourceId.empty()) continue;
        bool known = false;
        bool active = false;
        getNsmResourceState(record.nsmNodeId, record.nsmResourceId, known, active);
        // Unhealthy time counts only while this node owns the resource, so a bridge that has just
        // become owner starts with its full grace.
        if (!known || !active) {
            record.unhealthySinceMs = 0;
            continue;
        }
        bool healthy = record.state == BridgeEntry::kOk;
        for (const std::string &groupId : record.bridge.groups) {
            const GroupEntry *group = findGroup(groupId);
            healthy = healthy && group != nullptr && group->state == GroupEntry::kOk;
        }
        if (healthy) {
            record.unhealthySinceMs = 0;
            continue;
        }
        const uint64_t grace = nsmConnectGraceMs(&record);
        // 0 means not being timed. The first unhealthy pass only notes the time, so a release
        // takes at least one more pass.
        if (record.unhealthySinceMs == 0) {
            record.unhealthySinceMs = now;
            if (base < grace) {
                Log::info("bridge '%s' not yet healthy while owning NSM resource '%s'; allowing %llu ms for ZP cluster "
                          "connect before release",
                          record.id.c_str(), record.nsmResourceId.c_str(), static_cast<unsigned long long>(grace));
            }
            continue;
        }
        // The grace is worked out anew at each pass and can shrink. With a base of 20000 and a
        // cluster grace of 60000, a bridge unhealthy for 30000 ms still waits, but is released as
        // soon as one of its groups fails.
        if (now - record.unhealthySinceMs < grace) continue;
        const NsmResourceKey key{record.nsmNodeId, record.nsmDomainId, record.nsmResourceId};
        auto cooldown = nsmCooldowns_.find(key);
        // Another bridge on the same resource may have released it earlier in this loop; the
        // running cooldown is not extended.
        if (cooldown != nsmCooldowns_.end() && cooldown->second > now) continue;
        nsmCooldowns_[key] = now + cooldownMs;
        record.unhealthySinceMs = 0;
        Log::warning("bridge '%s' unhealthy while owning NSM resource '%s' on node '%s'; releasing ownership for %llu "
                     "ms",
                     record.id.c_str(), record.nsmResourceId.c_str(), record.nsmNodeId.c_str(),
                     static_cast<unsigned long long>(cooldownMs));
        released = true;
    }
    if (released) {
        // Withdraws the registrations now, so that other nodes can take over. The requested check
        // then stops the bridges at the gate.
        checkNsmCooldowns(now);
        requestImmediateConfigurationCheck("bridge-unhealthy-resource-release");
        return;
    }
    // checkNsmCooldowns only removes cooldowns, so a changed size means that at least one elapsed
    // and its bridge may run again.
    const size_t before = nsmCooldowns_.size();
    checkNsmCooldowns(now);
    if (nsmCooldowns_.size() != before) requestImmediateConfigurationCheck("resource-cooldown-elapsed");
}

// ---- report ---------------------------------------------------------------------

void BridgeServer::fillNsmReport(nlohmann::json &report) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto &item : nsmNodes_) {
        nlohmann::json node;
        if (item.second.machine != nullptr && item.second.machine->buildStatusReport(node)) {
            nodes.push_back(std::move(node));
        }
    }
    report["nsm"] = nlohmann::json{{"nodes", std::move(nodes)}};
    nlohmann::json resources = nlohmann::json::array();
    // Lists what the document wants, including resources in a cooldown or on a node that did not
    // start. The owner stays empty when the node has no machine to ask.
    for (const NsmResourceKey &key : nsmDesired_) {
        nlohmann::json resource{{"id", key.resourceId}, {"nsmNodeId", key.nodeId}};
        if (!key.domainId.empty()) resource["domainId"] = key.domainId;
        std::string owner;
        auto found = nsmNodes_.find(key.nodeId);
        if (found != nsmNodes_.end() && found->second.machine != nullptr) {
            found->second.machine->getResourceOwner(key.resourceId, owner);
        }
        resource["owner"] = owner;
        resources.push_back(std::move(resource));
    }
    report["resources"] = std::move(resources);
}
