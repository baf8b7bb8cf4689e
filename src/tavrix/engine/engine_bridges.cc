// Bridges and the bridging topology. A bridge names 2 to 128 groups; all
// bridges together must form no loop, so that audio never returns to where it
// came from, and every group feeds every group connected to it through any
// chain of bridges directly. Everything here runs on engineMainQ.

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/bridge.h"
#include "tavrix/engine/engine.h"
#include "tavrix/engine/engine_group_detail.h"
#include "tavrix/engine/engine_log.h"
#include "tavrix/engine/i_bridge_notifications.h"
#include "tavrix/group/bridge.h"
#include "tavrix/group/group.h"
#include "tavrix/group/undirected_graph.h"

namespace {

constexpr size_t kMaxBridgeGroups = 128;

std::string upperAscii(const std::string &text) {
    std::string out = text;
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

void Engine::createBridge(const char *json) {
    std::string text = json != nullptr ? json : "";
    if (apiArgumentLogger_) {
        apiArgumentLogger_("void __cdecl Engine::createBridge(const char *)", "Bridge", text.c_str());
    }
    engineMainQ_->submit("createBridge", [this, text] { createBridgeTask(text); });
}

void Engine::deleteBridge(const char *id) {
    std::string copy = id != nullptr ? id : "";
    engineMainQ_->submit("deleteBridge", [this, copy] { deleteBridgeTask(copy); });
}

Bridge *Engine::findBridge(const std::string &id) const {
    auto it = bridges_.find(id);
    return it != bridges_.end() ? it->second : nullptr;
}

void Engine::createBridgeTask(const std::string &json) {
    std::string detailId;
    std::string eventId;
    int32_t status = 0;
    auto fail = [&](int32_t code, const char *line) {
        status = code;
        if (line != nullptr) EngineLog::error("%s", line);
        if (bridgeSubscriber_ != nullptr) {
            const std::string detail = creationDetailText("bridgeCreationDetail", detailId, status);
            bridgeSubscriber_->onBridgeCreateFailed(eventId.c_str(), detail.c_str());
        }
    };
    if (json.empty()) return fail(-1, "createBridge/empty configuration");
    ConfigurationObjects::Bridge configuration;
    if (!configuration.deserialize(json.c_str())) return fail(-5, nullptr);
    eventId = configuration.id;
    if (bridges_.count(configuration.id) != 0) return fail(-3, "createBridge/duplicate bridge");
    detailId = configuration.id;

    const auto &members = configuration.groups;
    if (members.size() < 2) return fail(-6, "createBridge/insufficient groups");
    if (members.size() > kMaxBridgeGroups) return fail(-7, "createBridge/too many groups");
    for (size_t a = 0; a < members.size(); ++a) {
        for (size_t b = a + 1; b < members.size(); ++b) {
            if (upperAscii(members[a]) == upperAscii(members[b])) return fail(-8, "createBridge/duplicate group");
        }
    }

    if (wouldCloseLoop(members)) return fail(-9, "createBridge/local loop detected");

    auto *bridge = new Bridge();
    bridge->addRef();
    int32_t reason = 0;
    if (!bridge->setConfiguration(configuration, reason)) {
        bridge->release();
        return fail(reason, "createBridge/failed configuration");
    }
    bridges_[configuration.id] = bridge;
    indexBridge(*bridge, true);
    status = 1;
    EngineLog::debug("createBridge/created bridge '%s'", configuration.id.c_str());
    if (bridgeSubscriber_ != nullptr) {
        const std::string detail = creationDetailText("bridgeCreationDetail", detailId, status);
        bridgeSubscriber_->onBridgeCreated(configuration.id.c_str(), detail.c_str());
    }
    rebuildBridgingAround(existingGroupIds(members));
}

void Engine::deleteBridgeTask(const std::string &id) {
    auto it = bridges_.find(id);
    if (it == bridges_.end()) {
        EngineLog::debug("deleteBridge/bridge '%s' not found", id.c_str());
        return;
    }
    EngineLog::debug("deleteBridge/deleting bridge '%s'", id.c_str());
    Bridge *bridge = it->second;
    bridges_.erase(it);
    indexBridge(*bridge, false);
    rebuildBridgingAround(existingGroupIds(bridge->configuration().groups));
    bridge->release();
    if (bridgeSubscriber_ != nullptr) bridgeSubscriber_->onBridgeDeleted(id.c_str(), nullptr);
}

void Engine::deleteAllBridgesForStop() {
    while (!bridges_.empty()) {
        const std::string id = bridges_.begin()->first;  // the entry goes away
        deleteBridgeTask(id);
    }
}

void Engine::indexBridge(const Bridge &bridge, bool add) {
    const std::string &bridgeId = bridge.configuration().id;
    for (const std::string &groupId : bridge.configuration().groups) {
        for (auto *index : {&bridgeIdsByGroupId_, &bridgeIdsByUpperGroupId_}) {
            const std::string key = index == &bridgeIdsByGroupId_ ? groupId : upperAscii(groupId);
            if (add) {
                (*index)[key].insert(bridgeId);
                continue;
            }
            auto found = index->find(key);
            if (found == index->end()) continue;
            found->second.erase(bridgeId);
            if (found->second.empty()) index->erase(found);
        }
    }
}

bool Engine::wouldCloseLoop(const std::vector<std::string> &members) const {
    // The bridges form a forest (each bridge a star from its first group), so
    // a new bridge closes a loop exactly when it touches the tree of an
    // existing bridge twice. Only the trees its groups lie in are built and
    // checked, never the whole topology.
    std::unordered_set<std::string> seenGroups;
    std::set<std::string> touchedBridges;
    std::vector<std::string> pending;
    for (const std::string &member : members) pending.push_back(upperAscii(member));
    while (!pending.empty()) {
        const std::string key = std::move(pending.back());
        pending.pop_back();
        if (!seenGroups.insert(key).second) continue;
        auto found = bridgeIdsByUpperGroupId_.find(key);
        if (found == bridgeIdsByUpperGroupId_.end()) continue;
        for (const std::string &bridgeId : found->second) {
            if (!touchedBridges.insert(bridgeId).second) continue;
            for (const std::string &groupId : bridges_.at(bridgeId)->configuration().groups) {
                pending.push_back(upperAscii(groupId));
            }
        }
    }
    std::vector<const std::vector<std::string> *> lists;
    for (const std::string &bridgeId : touchedBridges) lists.push_back(&bridges_.at(bridgeId)->configuration().groups);
    lists.push_back(&members);
    std::unordered_map<std::string, int> vertex;
    for (const auto *list : lists) {
        for (const auto &groupId : *list) vertex.emplace(upperAscii(groupId), static_cast<int>(vertex.size()));
    }
    UndirectedGraph graph(static_cast<int>(vertex.size()));
    for (const auto *list : lists) {
        const int first = vertex[upperAscii(list->front())];
        for (size_t k = 1; k < list->size(); ++k) graph.addEdge(first, vertex[upperAscii((*list)[k])]);
    }
    return graph.hasCycle();
}

std::vector<std::string> Engine::existingGroupIds(const std::vector<std::string> &ids) const {
    std::vector<std::string> existing;
    for (const std::string &id : ids) {
        if (groups_.count(id) != 0) existing.push_back(id);
    }
    return existing;
}

std::vector<Group *> Engine::directBridgePeers(const std::string &groupId) const {
    // Every other existing group of every bridge naming this one, bridges in
    // id order and groups in the bridge's order.
    std::vector<Group *> peers;
    auto found = bridgeIdsByGroupId_.find(groupId);
    if (found == bridgeIdsByGroupId_.end()) return peers;
    Group *self = findGroup(groupId);
    // A set beside the list: a bridge of many groups costs a look-up per
    // member, not a pass over the peers found so far.
    std::unordered_set<Group *> seen{self};
    for (const std::string &bridgeId : found->second) {
        for (const std::string &memberId : bridges_.at(bridgeId)->configuration().groups) {
            Group *peer = findGroup(memberId);
            if (peer != nullptr && seen.insert(peer).second) peers.push_back(peer);
        }
    }
    return peers;
}

std::vector<std::string> Engine::directBridgePeerIds(const std::string &groupId) const {
    std::vector<std::string> ids;
    auto found = bridgeIdsByGroupId_.find(groupId);
    if (found == bridgeIdsByGroupId_.end()) return ids;
    for (const std::string &bridgeId : found->second) {
        for (const std::string &memberId : bridges_.at(bridgeId)->configuration().groups) {
            if (memberId != groupId) ids.push_back(memberId);
        }
    }
    return ids;
}

void Engine::rebuildBridging() {
    std::vector<std::string> all;
    all.reserve(groups_.size());
    for (const auto &entry : groups_) {
        entry.second->resetBridging();
        all.push_back(entry.first);
    }
    bridgingAllReset_ = true;
    if (!bridges_.empty()) linkBridgedGroups(all);
}

void Engine::rebuildBridgingAround(const std::vector<std::string> &seedGroupIds) {
    // A change of one bridge or group can only change the peers of the groups
    // connected to it afterwards; every other group keeps its bridging as it
    // is (a reset would drop its processors and end its reception).
    std::vector<std::string> affected;
    std::unordered_set<std::string> seen;
    std::vector<std::string> pending(seedGroupIds.rbegin(), seedGroupIds.rend());
    while (!pending.empty()) {
        const std::string id = std::move(pending.back());
        pending.pop_back();
        if (groups_.count(id) == 0 || !seen.insert(id).second) continue;
        affected.push_back(id);
        for (Group *peer : directBridgePeers(id)) pending.push_back(peer->id());
    }
    for (const std::string &id : affected) findGroup(id)->resetBridging();
    linkBridgedGroups(affected);
}

void Engine::linkBridgedGroups(const std::vector<std::string> &ids) {
    // Each group feeds every group connected to it through any chain of
    // bridges: its direct peers first, then the peers found one step further
    // out at a time.
    std::unordered_map<Group *, std::vector<Group *>> direct;
    auto directOf = [&](Group *group) -> const std::vector<Group *> & {
        auto found = direct.find(group);
        if (found == direct.end()) found = direct.emplace(group, directBridgePeers(group->id())).first;
        return found->second;
    };
    for (const std::string &id : ids) {
        Group *group = findGroup(id);
        if (group == nullptr) continue;
        std::vector<Group *> peers = directOf(group);
        std::unordered_set<Group *> known(peers.begin(), peers.end());
        known.insert(group);
        for (size_t next = 0; next < peers.size(); ++next) {
            for (Group *further : directOf(peers[next])) {
                if (known.insert(further).second) peers.push_back(further);
            }
        }
        // A group refused (its bridging timer cannot be had) stays without
        // peers; its further peers would be refused the same way.
        for (Group *peer : peers) {
            if (!group->addBridgedGroup(peer)) break;
            bridgingAllReset_ = false;
        }
    }
}
